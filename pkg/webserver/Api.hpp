#pragma once
// The administration API: one endpoint ("/api") that takes a JSON envelope
// naming an operation in Type, its arguments in Data and a credential in
// Secret, resolves the caller from the credential, runs the operation and
// writes its reply in API JSON.
//
//   ApiEnvelope.hpp          reading the envelope, writing the reply
//   ApiCallers.hpp           who is calling, from the credential
//   ApiDispatch.hpp          the operations by name, run for a resolved caller
//   ApiMeetInfoFastPath.hpp  GetMeetInfo of a live meeting, on the network thread
//   ApiOperations.hpp        the operations themselves
//
// Resolving a caller and most operations read or write the database, which
// must never hold a network thread: they run on the API worker pool. Only
// GetMeetInfo of a live meeting, which needs neither, is answered at once.
#include <boost/asio/awaitable.hpp>

#include "lib/http/Exchange.hpp"
#include "lib/http/Handler.hpp"
#include "pkg/webserver/ApiCallers.hpp"
#include "pkg/webserver/ApiDispatch.hpp"
#include "pkg/webserver/ApiEnvelope.hpp"
#include "pkg/webserver/ApiMeetInfoFastPath.hpp"
#include "pkg/webserver/ApiPlain.hpp"

namespace webserver {

// The HTTP handler of "/api": any method; OPTIONS is answered at once and
// empty, without reading the body.
boost::asio::awaitable<void> API(http::Exchange& exchange);
http::HandlerPtr ApiHandler();

}  // namespace webserver
