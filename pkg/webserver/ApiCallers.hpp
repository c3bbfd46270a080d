#pragma once
// Who is calling the administration API. The credential (the envelope's
// Secret, white space trimmed) names the integration caller when it is the
// configured API secret, a panel account when it is that account's access
// key, and the anonymous caller when it is empty, unless the operation is one
// of the configured Post_method_need_api_secret names.
#include <expected>
#include <string>
#include <string_view>

#include "dto/model.pb.h"
#include "pkg/webserver/ApiEnvelope.hpp"

namespace webserver {

// True when the operation named `type` refuses the anonymous caller.
bool apiNeedsSecret(std::string_view type);

// What a credential names, as far as that is known without the database.
struct ApiCredential {
    enum class Kind {
        integration,  // the API secret
        anonymous,    // no secret, for an operation that does not need one
        refused,      // no secret, for an operation that needs one
        accessKey,    // anything else: only the database knows whose it is
    };
    Kind kind = Kind::anonymous;
    std::string secret;  // trimmed
};
ApiCredential readCredential(std::string_view secret, std::string_view type);

// The caller: the integration caller for the API secret, the panel account
// whose access key is the secret, or the anonymous caller for an empty secret
// when the operation does not need one. Errors "notFound" and "guid".
std::expected<main::PanelUser, std::string> GetApiUserByGuid(const ApiReqModel& envelope);

}  // namespace webserver
