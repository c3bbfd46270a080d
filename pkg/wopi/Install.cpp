#include "pkg/wopi/Install.hpp"

#include "lib/httpclient/Client.hpp"
#include "pkg/wopi/OfficeFiles.hpp"
#include "pkg/wopi/SelectFile.hpp"

namespace wopi {

void Install(meeting::Extensions& hooks) {
    hooks.SelectFile = SelectFile;
    hooks.GetOfficeFile = GetOfficeFile;
    SetJsonPost([client = httpclient::Client()](const std::string& url, const std::string& body) {
        const auto reply = client.Post(url, body, "application/json");
        return reply && reply->status == "200 OK";
    });
}

}  // namespace wopi
