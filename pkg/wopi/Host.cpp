#include "pkg/wopi/Host.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/Query.hpp"
#include "lib/http/Url.hpp"
#include "lib/secret/Secret.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/wopi/Operations.hpp"

namespace wopi {

namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

// The query as logged: the access token is a bearer value in WOPI and stays
// out of the log.
std::string maskedQuery(std::string_view rawQuery) {
    std::string out;
    for (bool first = true;; first = false) {
        const std::size_t amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        if (!first) out += '&';
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && http::decodeQueryComponent(pair.substr(0, eq)) ==
                                                std::optional<std::string>("access_token"))
            out += std::string(pair.substr(0, eq + 1)) + secret::MaskSecret(pair.substr(eq + 1));
        else
            out += pair;
        if (amp == std::string_view::npos) return out;
        rawQuery.remove_prefix(amp + 1);
    }
}

std::string joined(const std::vector<std::string_view>& parts) {
    std::string out = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out + "]";
}

class Host : public http::Handler {
  public:
    explicit Host(HostOptions options) : options_(options) {}

    boost::asio::awaitable<void> serve(http::Exchange& exchange) override {
        LOG("method : ", std::string(exchange.request().method_string()));
        LOG("URL : ", maskedQuery(exchange.rawQuery()));
        // Split as sent, each piece decoded on its own: an escaped "/" stays
        // inside its piece, where the name check refuses it.
        const auto parts = splitPath(exchange.rawPath());
        if (parts.size() < 4) {
            co_await respondEmpty(exchange);
            co_return;
        }
        const auto fileId = http::percentDecode(parts[3]);
        if (!fileId) {
            LOG("error in wopi file token");
            {
                co_await respondEmpty(exchange);
                co_return;
            }
        }
        const auto file = parseFileId(*fileId);
        if (!file) {
            co_await respondEmpty(exchange);
            co_return;
        }
        LOG("wopi file path : ", file->path);

        const auto token = http::queryValue(exchange.rawQuery(), "access_token");
        if (!token || token->empty()) {
            LOG("error in get access_token : wopi request");
            {
                co_await respondEmpty(exchange);
                co_return;
            }
        }
        if (parts.size() == 4) {
            co_await GetInfo(exchange, *file, *token);
            co_return;
        }
        if (parts[4] != "contents") {
            co_await respondEmpty(exchange);
            co_return;
        }
        switch (exchange.method()) {
            case http::bhttp::verb::get: {
                co_await GetWopiFileContents(exchange, *file);
                co_return;
            }
            case http::bhttp::verb::post: {
                co_await SaveWopiFileContents(exchange, *file, options_.maxSaveBytes);
                co_return;
            }
            default: {
                const auto& request = exchange.request();
                const auto host = request.find(http::bhttp::field::host);
                LOG(parts.size(), joined(parts),
                    "Host : ", host == request.end() ? std::string() : std::string(host->value()),
                    "RequestURI : ",
                    exchange.rawPath() +
                        (exchange.hasQuery() ? "?" + maskedQuery(exchange.rawQuery()) : ""));
                {
                    co_await respondEmpty(exchange);
                    co_return;
                }
            }
        }
    }

  private:
    HostOptions options_;
};

}  // namespace

http::HandlerPtr NewHost(HostOptions options) {
    return std::make_shared<Host>(options);
}

}  // namespace wopi
