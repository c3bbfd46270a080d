#pragma once
// A client's information as the protocol's ClientInfo message, for
// publications, join and leave pushes and presence.
#include "lib/realtime/Types.hpp"
#include "lib/realtime/client.pb.h"

namespace realtime {

inline void FillClientInfo(protocol::ClientInfo& out, const ClientInfo& info) {
    out.set_user(info.user);
    out.set_client(info.client);
    out.set_conn_info(info.connInfo);
    out.set_chan_info(info.chanInfo);
}

}  // namespace realtime
