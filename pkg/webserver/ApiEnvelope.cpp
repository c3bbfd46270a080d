/*
 * Reads a request body into an envelope, turns its Data into the text that operations decode, and
 * writes their replies as JSON. The body goes through a SAX parser that builds a JSON value while
 * limiting its nesting, and DecodeApiRequest then picks the known keys out of that value. The
 * depth limit is what bounds the later recursive walks, numbersToFloat among them, so Data must
 * come through this parser. Errors travel as returned values: exceptions of the JSON library are
 * caught here.
 */
#include "pkg/webserver/ApiEnvelope.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "dto/ApiJson.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/webserver/ApiCallers.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace webserver {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Builds the value like nlohmann's DOM parser, refusing nesting beyond the
// limit so that nothing later (writing Data back, decoding records) recurses
// without bound over hostile input.
class BoundedDomParser {
  public:
    // The false switches off the inner parser's exceptions, so a syntax error ends the parse with
    // a false result, and parse_error keeps its text.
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
    // The depth is checked before the inner parser hears of the object. A false result stops the
    // parse at once, so nothing is built beyond the limit.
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
        // Objects and arrays share one counter, lowered again when each closes, so it measures
        // nesting and not the number of containers. With a limit of 512, the 512th open level is
        // accepted and the 513th refused.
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
        // Not strict, so parsing ends with the first complete value: {"Type":"Join"} followed by
        // other text still yields the object.
        parsed = OrderedJson::sax_parse(text.begin(), text.end(), &sax,
                                        nlohmann::json::input_format_t::json,
                                        /*strict=*/false);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("not JSON: ") + e.what());
    }
    // Tested before the general failure: a parse stopped by enter() never reaches parse_error, so
    // error() would be empty and the message would give no reason.
    if (sax.tooDeep())
        return std::unexpected("JSON nested deeper than " + std::to_string(kApiMaxJsonDepth));
    if (!parsed) return std::unexpected("not JSON: " + sax.error());
    return value;
}

// Every number becomes a 64-bit float, as in a generic JSON object read by the panel's
// original server: integers beyond 2^53 lose precision on the way to the operation.
void numbersToFloat(OrderedJson& value) {
    // Changes the value in place and recurses into objects and arrays. 7 becomes 7.0 and is also
    // written that way, so the decoders of the operations must accept 7.0 for an integer.
    // 9007199254740993, which is 2^53 + 1, becomes 9007199254740992.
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

}  // namespace

bool ApiReqModel::ApiNeedCheckSecret() const {
    return apiNeedsSecret(Type);
}

const google::protobuf::Message* ApiReply::message() const {
    // get_if gives null when the reply holds the other alternative. The constructors fill exactly
    // one of the two, so a null message() means plain() can be used, which WriteToResponse relies
    // on.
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
    // Every field keeps its default, so Type is empty and matches no operation.
    if (value->is_null()) return envelope;  // null decodes into nothing
    if (!value->is_object()) return std::unexpected(std::string("the envelope is not an object"));

    enum class Key { Secret, PanelUser, Type, Data };
    static constexpr std::pair<std::string_view, Key> kKeys[] = {{"Secret", Key::Secret},
                                                                 {"PanelUser", Key::PanelUser},
                                                                 {"Type", Key::Type},
                                                                 {"Data", Key::Data}};
    auto keyOf = [](const std::string& name, bool exact) -> std::optional<Key> {
        for (const auto& [known, key] : kKeys) {
            if (exact ? known == name : EqualIgnoringCase(known, name)) return key;
        }
        return std::nullopt;
    };

    auto readText = [](const OrderedJson& v, std::string& into,
                       std::string_view name) -> std::expected<void, std::string> {
        // A null leaves the field as it is instead of emptying it: with "secret":"x" and
        // "Secret":null, the first pass stores x and the second keeps it. Data differs, since a
        // null there removes an earlier value.
        if (v.is_null()) return {};
        if (!v.is_string()) return std::unexpected(std::string(name) + " is not a string");
        into = v.get<std::string>();
        return {};
    };
    // Keys that match only ignoring case first, exact keys last so that they win.
    for (const bool exactPass : {false, true}) {
        for (auto it = value->begin(); it != value->end(); ++it) {
            // Each key is handled in just one of the two passes. For
            // {"Type":"Join","type":"Login"} the first pass stores Login from "type" and the
            // second replaces it with Join, whatever their order in the body. Among several
            // inexact spellings, the last in the body wins.
            const bool isExact = keyOf(it.key(), true).has_value();
            if (isExact != exactPass) continue;
            const auto key = keyOf(it.key(), exactPass);
            // Unknown keys are skipped, not refused.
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
                    // The decoded record is dropped, yet a field of the wrong type in it still
                    // fails the whole envelope.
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

std::expected<std::string, std::string> ApiDataText(const ApiReqModel& envelope) {
    if (!envelope.Data) return std::string("null");
    try {
        // A copy, because the numbers are rewritten in place and the envelope is const.
        OrderedJson data = *envelope.Data;
        numbersToFloat(data);
        // Compact output. The strict handler throws on text that is not UTF-8, and the catch below
        // turns that into the returned error.
        return data.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::optional<std::string> WriteToResponse(const ApiReply& reply) {
    if (const auto* message = reply.message()) {
        auto text = dto::ToApiJsonText(*message);
        if (!text) {
            // The reason goes only to the log; the result merely tells that there is no text.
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

ApiAnswer jsonAnswer(const ApiReply& reply) {
    ApiAnswer answer;
    if (auto text = WriteToResponse(reply)) answer.body = std::move(*text);
    return answer;
}

}  // namespace webserver
