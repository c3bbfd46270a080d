/*
 * Writes a sender and a post time into outgoing protobuf messages and reads them back out of the
 * server's broadcasts, so that a delivery can be timed without a table of sent messages. Chat
 * carries the stamp as plain text; a board update carries it padded and in base64. Both decoders
 * parse into one shared arena, check the kind of message and then the text, and reset the arena
 * before they return.
 */
#include "bench/meeting/Envelope.hpp"

#include <charconv>

#include <boost/beast/core/detail/base64.hpp>

#include <google/protobuf/arena.h>

#include "dto/messaging.pb.h"

namespace benchmeeting {

namespace {

// Marks a text as this load's own. The encoders write it and the decoders require it, so both
// sides have to change together.
constexpr std::string_view kPrefix = "bench ";

// Every delivery is decoded (tens of thousands a second): the records live on
// an arena that is reset after each one, so decoding allocates nothing once warm.
google::protobuf::Arena& arena() {
    // Created on first use and never deleted. Both decoders share it, so what one call parsed is
    // gone after its Reset.
    static google::protobuf::Arena* instance = [] {
        google::protobuf::ArenaOptions options;
        options.start_block_size = 4096;
        options.max_block_size = 65536;
        return new google::protobuf::Arena(options);
    }();
    return *instance;
}

// Reads a number at the start of the text and removes its digits, so "7 1500000" gives 7 and
// leaves " 1500000". On a missing or overflowing number it returns false and leaves both arguments
// unchanged.
template <typename T>
bool readNumber(std::string_view& text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

}  // namespace

// Sender 7 at 1500000 microseconds gives the text "bench 7 1500000".
std::string EncodeChat(const ChatStamp& stamp) {
    main::MessageRequest request;
    auto* chat = request.mutable_chatmessage();
    chat->set_type(main::new_);
    chat->mutable_chat()->set_text(std::string(kPrefix) + std::to_string(stamp.sender) + " " +
                                   std::to_string(stamp.postedMicros));
    return request.SerializeAsString();
}

std::optional<ChatStamp> DecodeChat(std::string_view envelope) {
    auto& pool = arena();
    std::optional<ChatStamp> stamp;
    {
        // The arena owns the message, so it must not be deleted here.
        auto* response = google::protobuf::Arena::CreateMessage<main::MessageResponse>(&pool);
        if (response->ParseFromArray(envelope.data(), static_cast<int>(envelope.size())) &&
            response->has_chatmessage() && response->chatmessage().type() == main::new_) {
            const main::Chat& chat = response->chatmessage().chat();
            std::string_view text = chat.text();
            ChatStamp read;
            if (!chat.is_private() && text.starts_with(kPrefix)) {
                text.remove_prefix(kPrefix.size());
                if (readNumber(text, read.sender) && text.starts_with(' ')) {
                    text.remove_prefix(1);
                    // The number must end the text; anything after it means the message is not
                    // from this load.
                    if (readNumber(text, read.postedMicros) && text.empty()) stamp = read;
                }
            }
        }
    }
    // Frees the parsed message and ends the life of views into it. The stamp survives because it
    // holds plain numbers.
    pool.Reset();
    return stamp;
}

namespace {

std::string base64(std::string_view raw) {
    namespace b64 = boost::beast::detail::base64;
    // Beast writes into a buffer of the caller's, sized by an upper bound and then cut to the
    // length really written.
    std::string out(b64::encoded_size(raw.size()), '\0');
    out.resize(b64::encode(out.data(), raw.data(), raw.size()));
    return out;
}

std::string unbase64(std::string_view text) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::decoded_size(text.size()), '\0');
    // The bound ignores padding: 268 characters allow for 201 bytes, but may hold only 200.
    out.resize(b64::decode(out.data(), text.data(), text.size()).first);
    return out;
}

}  // namespace

// For sender 7 at 1500000 the stamp "bench 7 1500000 " takes 16 bytes, so with `bytes` 200 it gets
// 184 times 'x' and becomes 268 base64 characters. A stamp longer than `bytes` is not cut.
std::string EncodeBoardUpdate(const ChatStamp& stamp, size_t bytes) {
    std::string raw = std::string(kPrefix) + std::to_string(stamp.sender) + " " +
                      std::to_string(stamp.postedMicros) + " ";
    if (raw.size() < bytes) raw.append(bytes - raw.size(), 'x');
    main::MessageRequest request;
    auto* board = request.mutable_professionalwhiteboard();
    board->set_type(main::update);
    board->set_doc_id("1");
    board->set_file_id(0);
    board->set_update(base64(raw));
    return request.SerializeAsString();
}

std::optional<ChatStamp> DecodeBoardUpdate(std::string_view envelope) {
    auto& pool = arena();
    std::optional<ChatStamp> stamp;
    {
        auto* response = google::protobuf::Arena::CreateMessage<main::MessageResponse>(&pool);
        if (response->ParseFromArray(envelope.data(), static_cast<int>(envelope.size())) &&
            response->has_professionalwhiteboard() &&
            response->professionalwhiteboard().type() == main::update) {
            const std::string raw = unbase64(response->professionalwhiteboard().update());
            std::string_view text = raw;
            ChatStamp read;
            if (text.starts_with(kPrefix)) {
                text.remove_prefix(kPrefix.size());
                if (readNumber(text, read.sender) && text.starts_with(' ')) {
                    text.remove_prefix(1);
                    // Unlike in chat, a space must follow the time, since padding may come after
                    // it. The padding itself is not checked.
                    if (readNumber(text, read.postedMicros) && text.starts_with(' ')) stamp = read;
                }
            }
        }
    }
    pool.Reset();
    return stamp;
}

}  // namespace benchmeeting
