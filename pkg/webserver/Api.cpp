#include "pkg/webserver/Api.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dto/ApiJson.hpp"
#include "dto/Utf8.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/ApiText.hpp"
#include "pkg/webserver/Cors.hpp"
#include "pkg/webserver/RequestWorkers.hpp"

namespace webserver {

namespace {

namespace asio = boost::asio;
using OrderedJson = nlohmann::ordered_json;

// ---- reading the first JSON value with a nesting limit -----------------------

// Builds the value like nlohmann's DOM parser, refusing nesting beyond the
// limit so that nothing later (writing Data back, decoding records) recurses
// without bound over hostile input.
class BoundedDomParser {
  public:
    explicit BoundedDomParser(OrderedJson& result) : inner_(result, false) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(OrderedJson::number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(OrderedJson::number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(OrderedJson::number_float_t v, const std::string& s) {
        return inner_.number_float(v, s);
    }
    bool string(std::string& v) { return inner_.string(v); }
    bool binary(OrderedJson::binary_t& v) { return inner_.binary(v); }
    bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
    bool key(std::string& v) { return inner_.key(v); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        error_ = e.what();
        return inner_.parse_error(position, token, e);
    }

    bool tooDeep() const { return tooDeep_; }
    const std::string& error() const { return error_; }

  private:
    bool enter() {
        if (++depth_ > kApiMaxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<OrderedJson> inner_;
    int depth_ = 0;
    bool tooDeep_ = false;
    std::string error_;
};

// The first JSON value of the text; what follows it is not looked at.
std::expected<OrderedJson, std::string> firstJsonValue(std::string_view text) {
    OrderedJson value;
    BoundedDomParser sax(value);
    bool parsed = false;
    try {
        parsed = OrderedJson::sax_parse(text.begin(), text.end(), &sax,
                                        nlohmann::json::input_format_t::json,
                                        /*strict=*/false);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("not JSON: ") + e.what());
    }
    if (sax.tooDeep())
        return std::unexpected("JSON nested deeper than " + std::to_string(kApiMaxJsonDepth));
    if (!parsed) return std::unexpected("not JSON: " + sax.error());
    return value;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Every number becomes a 64-bit float, as in a generic JSON object read by the panel's
// original server: integers beyond 2^53 lose precision on the way to the operation.
void numbersToFloat(OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::number_integer:
            value = static_cast<double>(value.get<int64_t>());
            break;
        case OrderedJson::value_t::number_unsigned:
            value = static_cast<double>(value.get<uint64_t>());
            break;
        case OrderedJson::value_t::object:
        case OrderedJson::value_t::array:
            for (auto& item : value) numbersToFloat(item);
            break;
        default:
            break;
    }
}

// ---- dispatch ------------------------------------------------------------------

using Operation = std::function<ApiReply(const std::string& data, const ApiReqModel& envelope)>;

const std::unordered_map<std::string, Operation>& dispatchTable() {
    static const std::unordered_map<std::string, Operation> table = {
        {"Join", [](const std::string& d, const ApiReqModel&) { return ApiReply(HandleJoin(d)); }},
        {"Login",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(HandleLogin(d, e.RemoteAddress));
         }},
        {"GetToken",
         [](const std::string& d, const ApiReqModel&) { return ApiReply(getToken(d)); }},
        {"MeetList", [](const std::string& d,
                        const ApiReqModel& e) { return ApiReply(MeetList(d, e.PanelUser)); }},
        {"Register",
         [](const std::string& d, const ApiReqModel&) { return ApiReply(HandleRegister(d)); }},
        {"ChatList", [](const std::string& d,
                        const ApiReqModel& e) { return ApiReply(ChatList(d, e.PanelUser)); }},
        {"EditMeet", [](const std::string& d,
                        const ApiReqModel& e) { return ApiReply(HandleEditMeet(d, e.PanelUser)); }},
        {"CreateMeet",
         [](const std::string& d, const ApiReqModel&) { return ApiReply(HandleCreateMeet(d)); }},
        {"DeleteMeet", [](const std::string& d,
                          const ApiReqModel& e) { return ApiReply(deleteMeet(d, e.PanelUser)); }},
        {"ActiveMeets", [](const std::string&,
                           const ApiReqModel& e) { return ApiReply(ActiveMeets(e.PanelUser)); }},
        {"GetMeetInfo",
         [](const std::string& d, const ApiReqModel&) { return ApiReply(GetMeetInfo(d)); }},
        {"EditPaneUser",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(EditPaneUser(d, e.PanelUser));
         }},
        {"panelUserList",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(panelUserList(d, e.PanelUser));
         }},
        {"GetParticipant",
         [](const std::string& d, const ApiReqModel&) { return ApiReply(GetParticipant(d)); }},
        {"RecordFileList",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(recordFileList(d, e.PanelUser));
         }},
        {"ChangePassword",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(changePassword(d, e.PanelUser));
         }},
        {"ConnectionList",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(connectionList(d, e.PanelUser));
         }},
        {"GetMeetFullInfo",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(GetMeetFullInfo(d, e.PanelUser));
         }},
        {"ParticipantList",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(ParticipantList(d, e.PanelUser));
         }},
        {"UserActiveMeets",
         [](const std::string&, const ApiReqModel& e) {
             return ApiReply(UserActiveMeets(e.PanelUser));
         }},
        {"JoinByLatestInfo",
         [](const std::string& d, const ApiReqModel&) { return ApiReply(JoinByLatestInfo(d)); }},
        {"CreateParticipant",
         [](const std::string& d, const ApiReqModel& e) {
             return ApiReply(createParticipant(d, e.PanelUser));
         }},
        {"ClientBuildVersion",
         [](const std::string& d, const ApiReqModel&) {
             return ApiReply(getClientBuildVersion(d));
         }},
    };
    return table;
}

}  // namespace

// ---- envelope ------------------------------------------------------------------

bool ApiReqModel::ApiNeedCheckSecret() const {
    const auto& names = Config::Get().Post_method_need_api_secret;
    return std::find(names.begin(), names.end(), Type) != names.end();
}

const google::protobuf::Message* ApiReply::message() const {
    if (const auto* m = std::get_if<std::shared_ptr<google::protobuf::Message>>(&value_))
        return m->get();
    return nullptr;
}

const nlohmann::ordered_json* ApiReply::plain() const {
    return std::get_if<nlohmann::ordered_json>(&value_);
}

std::expected<ApiReqModel, std::string> DecodeApiRequest(std::string_view body) {
    auto value = firstJsonValue(body);
    if (!value) return std::unexpected(value.error());
    ApiReqModel envelope;
    if (value->is_null()) return envelope;  // null decodes into nothing
    if (!value->is_object()) return std::unexpected(std::string("the envelope is not an object"));

    enum class Key { Secret, PanelUser, Type, Data };
    static constexpr std::pair<std::string_view, Key> kKeys[] = {{"Secret", Key::Secret},
                                                                 {"PanelUser", Key::PanelUser},
                                                                 {"Type", Key::Type},
                                                                 {"Data", Key::Data}};
    auto keyOf = [](const std::string& name, bool exact) -> std::optional<Key> {
        for (const auto& [known, key] : kKeys) {
            if (exact ? known == name : equalIgnoringCase(known, name)) return key;
        }
        return std::nullopt;
    };

    auto readText = [](const OrderedJson& v, std::string& into,
                       std::string_view name) -> std::expected<void, std::string> {
        if (v.is_null()) return {};
        if (!v.is_string()) return std::unexpected(std::string(name) + " is not a string");
        into = v.get<std::string>();
        return {};
    };
    // Keys that match only ignoring case first, exact keys last so that they win.
    for (const bool exactPass : {false, true}) {
        for (auto it = value->begin(); it != value->end(); ++it) {
            const bool isExact = keyOf(it.key(), true).has_value();
            if (isExact != exactPass) continue;
            const auto key = keyOf(it.key(), exactPass);
            if (!key) continue;
            const OrderedJson& v = it.value();
            switch (*key) {
                case Key::Secret:
                    if (auto r = readText(v, envelope.Secret, "Secret"); !r)
                        return std::unexpected(r.error());
                    break;
                case Key::Type:
                    if (auto r = readText(v, envelope.Type, "Type"); !r)
                        return std::unexpected(r.error());
                    break;
                case Key::PanelUser: {
                    // Read for its types only: the caller is always resolved from Secret.
                    main::PanelUser ignored;
                    if (auto r = dto::FromApiJson(v, ignored); !r)
                        return std::unexpected(r.error().message);
                    break;
                }
                case Key::Data:
                    if (v.is_null()) {
                        envelope.Data.reset();
                    } else if (v.is_object()) {
                        envelope.Data = v;
                    } else {
                        return std::unexpected(std::string("Data is neither an object nor null"));
                    }
                    break;
            }
        }
    }
    return envelope;
}

std::expected<main::PanelUser, std::string> GetApiUserByGuid(const ApiReqModel& envelope) {
    const std::string secret = TrimSpace(envelope.Secret);
    if (!secret.empty()) {
        const std::string& apiSecret = Config::Get().Api_secret;
        // An unset API secret must never admit anybody.
        if (!apiSecret.empty() && EqualConstantTime(secret, apiSecret)) return IntegrationCaller();
        auto account = sqldb::GetPanelUserByGuid(secret);
        if (!account) return std::unexpected(std::string("notFound"));
        return *account;
    }
    if (envelope.ApiNeedCheckSecret()) return std::unexpected(std::string("guid"));
    return AnonymousCaller();
}

std::expected<std::string, std::string> ApiDataText(const ApiReqModel& envelope) {
    if (!envelope.Data) return std::string("null");
    try {
        OrderedJson data = *envelope.Data;
        numbersToFloat(data);
        return data.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<ApiReply, std::string> ParseApiRequest(const ApiReqModel& envelope) {
    auto data = ApiDataText(envelope);
    if (!data) return std::unexpected(data.error());
    const auto& table = dispatchTable();
    const auto it = table.find(envelope.Type);
    if (it == table.end()) return ApiReply(ApiBadResponse::BadRequest());
    return it->second(*data, envelope);
}

std::optional<std::string> WriteToResponse(const ApiReply& reply) {
    if (const auto* message = reply.message()) {
        auto text = dto::ToApiJsonText(*message);
        if (!text) {
            LOG_ERROR("api reply cannot be written:", text.error().message);
            return std::nullopt;
        }
        return std::move(*text);
    }
    try {
        return reply.plain()->dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const std::exception& e) {
        LOG_ERROR("api reply cannot be written:", e.what());
        return std::nullopt;
    }
}

namespace {

ApiAnswer jsonAnswer(const ApiReply& reply) {
    ApiAnswer answer;
    if (auto text = WriteToResponse(reply)) answer.body = std::move(*text);
    return answer;
}

}  // namespace

ApiAnswer HandleApiRequest(ApiReqModel& envelope) {
    auto caller = GetApiUserByGuid(envelope);
    if (!caller) return jsonAnswer(ApiBadResponse::SecretNotValid());
    envelope.PanelUser = std::move(*caller);

    auto reply = ParseApiRequest(envelope);
    if (!reply) return ApiAnswer{400, reply.error(), true};
    return jsonAnswer(*reply);
}

ApiAnswer HandleApiBody(std::string_view body) {
    auto decoded = DecodeApiRequest(body);
    if (!decoded) return jsonAnswer(ApiBadResponse::BadRequest());
    return HandleApiRequest(*decoded);
}

namespace {

// How the caller of GetMeetInfo is known without the database: the API
// secret, or no secret at all. An access key is looked up by the workers.
enum class QuickCaller { integration, anonymous, refused, needsWorkers };

QuickCaller quickCaller(std::string_view secretText, std::string_view type) {
    const std::string secret = TrimSpace(secretText);
    if (!secret.empty()) {
        const std::string& apiSecret = Config::Get().Api_secret;
        if (apiSecret.empty() || !EqualConstantTime(secret, apiSecret))
            return QuickCaller::needsWorkers;
        return QuickCaller::integration;
    }
    const auto& names = Config::Get().Post_method_need_api_secret;
    if (std::find(names.begin(), names.end(), type) != names.end()) return QuickCaller::refused;
    return QuickCaller::anonymous;
}

std::optional<ApiAnswer> liveMeetInfoAnswer(int32_t id) {
    auto reply = GetMeetInfoIfLive(id);
    if (!reply) return std::nullopt;
    ApiAnswer answer;
    if (auto text = WriteMeetInfoReply(*reply)) answer.body = std::move(*text);
    return answer;
}

// The strict reader behind ScanMeetInfoEnvelope: every method gives up
// (nothing, false) at the first byte outside the accepted shape.
class MeetInfoScanner {
  public:
    explicit MeetInfoScanner(std::string_view text) : text_(text) {}

    std::optional<ScannedMeetInfo> envelope() {
        if (!take('{')) return std::nullopt;
        ScannedMeetInfo scanned;
        bool seenType = false, seenSecret = false, seenData = false;
        do {
            const auto key = plainString();
            if (!key || !take(':')) return std::nullopt;
            if (*key == "Type" && !seenType) {
                seenType = true;
                const auto value = plainString();
                if (!value) return std::nullopt;
                scanned.Type = *value;
            } else if (*key == "Secret" && !seenSecret) {
                seenSecret = true;
                const auto value = plainString();
                if (!value) return std::nullopt;
                scanned.Secret = *value;
            } else if (*key == "Data" && !seenData) {
                seenData = true;
                if (!take('{')) return std::nullopt;
                const auto idKey = plainString();
                if (idKey != "ID" || !take(':')) return std::nullopt;
                const auto id = integer();
                if (!id || !take('}')) return std::nullopt;
                scanned.ID = *id;
            } else {
                return std::nullopt;
            }
        } while (take(','));
        // What follows the value is not read, as by the general reader.
        if (!take('}') || !seenType || !seenData) return std::nullopt;
        return scanned;
    }

  private:
    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    bool take(char c) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // A string of printable ASCII without escapes, which is its own value.
    std::optional<std::string_view> plainString() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') return text_.substr(start, at_++ - start);
            if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
        }
        return std::nullopt;
    }

    // A JSON integer (no fraction, no exponent) in the range of int32.
    std::optional<int32_t> integer() {
        skipSpace();
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const std::size_t digits = at_;
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else {
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        }
        const std::size_t count = at_ - digits;
        if (count == 0 || count > 10) return std::nullopt;
        // A digit after a leading zero, a fraction or an exponent: not this shape.
        if (at_ < text_.size() && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' ||
                                   text_[at_] == 'e' || text_[at_] == 'E'))
            return std::nullopt;
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, value);
        if (error != std::errc() || end != text_.data() + at_) return std::nullopt;
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        return static_cast<int32_t>(value);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<ScannedMeetInfo> ScanMeetInfoEnvelope(std::string_view body) {
    return MeetInfoScanner(body).envelope();
}

std::optional<ApiAnswer> AnswerWithoutWaiting(ApiReqModel& envelope) {
    if (envelope.Type != "GetMeetInfo") return std::nullopt;
    switch (quickCaller(envelope.Secret, envelope.Type)) {
        case QuickCaller::needsWorkers:
            return std::nullopt;
        case QuickCaller::refused:
            return jsonAnswer(ApiBadResponse::SecretNotValid());
        case QuickCaller::integration:
            envelope.PanelUser = IntegrationCaller();
            break;
        case QuickCaller::anonymous:
            envelope.PanelUser = AnonymousCaller();
            break;
    }
    const auto id = MeetInfoRequestId(envelope);
    if (!id) return std::nullopt;
    return liveMeetInfoAnswer(*id);
}

std::optional<ApiAnswer> AnswerBodyWithoutWaiting(std::string_view body) {
    const auto scanned = ScanMeetInfoEnvelope(body);
    if (!scanned || scanned->Type != "GetMeetInfo") return std::nullopt;
    switch (quickCaller(scanned->Secret, scanned->Type)) {
        case QuickCaller::needsWorkers:
            return std::nullopt;
        case QuickCaller::refused:
            return jsonAnswer(ApiBadResponse::SecretNotValid());
        default:
            break;
    }
    return liveMeetInfoAnswer(scanned->ID);
}

std::optional<int32_t> MeetInfoRequestId(const ApiReqModel& envelope) {
    if (envelope.Data && envelope.Data->size() == 1) {
        // Exactly {"ID": integer}: the key matches exactly, so no other key can
        // win over it, and an integer in range survives the trip through
        // floating point unchanged.
        const auto it = envelope.Data->find("ID");
        if (it != envelope.Data->end()) {
            if (it->is_number_integer() && !it->is_number_unsigned()) {
                const auto value = it->get<std::int64_t>();
                if (value >= std::numeric_limits<int32_t>::min() &&
                    value <= std::numeric_limits<int32_t>::max())
                    return static_cast<int32_t>(value);
            } else if (it->is_number_unsigned()) {
                const auto value = it->get<std::uint64_t>();
                if (value <= static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max()))
                    return static_cast<int32_t>(value);
            }
        }
    }
    auto data = ApiDataText(envelope);
    if (!data) return std::nullopt;
    main::MeetInfoRequest request;
    if (!dto::FromApiJsonText(*data, request)) return std::nullopt;
    return request.id();
}

namespace {

// JSON string contents as the general writer writes them: UTF-8 kept, quote,
// backslash and control characters escaped. False for text that is not UTF-8
// (which the general writer refuses).
bool appendJsonString(std::string& out, std::string_view text) {
    if (!dto::IsValidUtf8(text)) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return true;
}

}  // namespace

std::optional<std::string> WriteMeetInfoReply(const main::MeetInfoResponse& reply) {
    if (!reply.message().empty() || reply.has_info()) return WriteToResponse(ApiReply(reply));
    // Fields in declaration order, each left out at its zero value.
    std::string out;
    out.reserve(96 + reply.title().size());
    out += '{';
    auto key = [&out](std::string_view name) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += name;
        out += "\":";
    };
    if (!reply.status().empty()) {
        key("Status");
        if (!appendJsonString(out, reply.status())) return WriteToResponse(ApiReply(reply));
    }
    if (reply.id() != 0) {
        key("ID");
        out += std::to_string(reply.id());
    }
    if (reply.userneedpass()) {
        key("UserNeedPass");
        out += "true";
    }
    if (reply.adminneedpass()) {
        key("AdminNeedPass");
        out += "true";
    }
    if (!reply.title().empty()) {
        key("Title");
        if (!appendJsonString(out, reply.title())) return WriteToResponse(ApiReply(reply));
    }
    out += '}';
    return out;
}

namespace {

// Runs HandleApiRequest on the API workers and resumes the caller on its own
// executor. Deliberately not a coroutine and handed only a pointer (the
// envelope lives in the awaiting frame until it resumes): GCC 12 destroys
// objects passed by value into a coroutine, or made as temporaries in a
// co_await expression, twice.
asio::awaitable<ApiAnswer> handleOnWorkers(ApiReqModel* envelope) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(ApiAnswer)>(
        [envelope](auto handler) {
            asio::post(RequestWorkers(), [envelope, handler = std::move(handler)]() mutable {
                ApiAnswer answer = HandleApiRequest(*envelope);
                auto home = asio::get_associated_executor(handler);
                asio::post(home,
                           [handler = std::move(handler), answer = std::move(answer)]() mutable {
                               std::move(handler)(std::move(answer));
                           });
            });
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> API(http::Exchange& exchange) {
    SetupCORS(exchange);
    if (exchange.method() == http::bhttp::verb::options) {
        http::StringResponse empty{http::bhttp::status::ok, exchange.request().version()};
        empty.prepare_payload();
        co_await exchange.write(empty);
        co_return;
    }

    ApiAnswer answer;
    auto body = co_await exchange.readBody(kApiBodyLimit);
    if (!body) {
        // A broken stream is closed by the server; an oversized body is a bad request.
        if (body.error() != http::bhttp::error::body_limit) co_return;
        answer.body = *WriteToResponse(ApiBadResponse::BadRequest());
    } else {
        // Reading the envelope is bounded work for this thread; what may wait
        // for the database or the store lock goes to the workers. The usual
        // GetMeetInfo body is read without building a JSON value first.
        if (auto scanned = AnswerBodyWithoutWaiting(*body)) {
            answer = std::move(*scanned);
        } else if (auto decoded = DecodeApiRequest(*body); !decoded) {
            answer.body = *WriteToResponse(ApiBadResponse::BadRequest());
        } else if (auto quick = AnswerWithoutWaiting(*decoded)) {
            answer = std::move(*quick);
        } else {
            ApiReqModel envelope = std::move(*decoded);
            envelope.RemoteAddress = exchange.remote().address().to_string();
            answer = co_await handleOnWorkers(&envelope);
        }
    }

    http::StringResponse response{static_cast<http::bhttp::status>(answer.status),
                                  exchange.request().version()};
    if (answer.plainText) {
        response.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    } else if (!answer.body.empty()) {
        response.set(http::bhttp::field::content_type, "application/json");
    }
    response.body() = std::move(answer.body);
    response.prepare_payload();
    co_await exchange.write(response);
}

http::HandlerPtr ApiHandler() {
    return http::makeHandler(API);
}

}  // namespace webserver
