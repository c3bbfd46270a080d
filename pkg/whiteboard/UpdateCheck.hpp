#pragma once
// Whether an update text from outside may join a page: standard base64 of a
// Yjs update (version 1) that yjs can read, not larger than the bound. Every
// browser rebuilds the page from its stored updates, and one that yjs cannot
// read stops the page from loading for everybody after it.
#include <cstddef>
#include <expected>
#include <string>

namespace whiteboard {

// Why an update was refused; the word is what the sender is told.
struct UpdateRefusal {
    std::string word;    // "notYjsUpdate" or "updateTooLarge"
    std::string detail;  // for the log
};

// The decoded size of the update on success.
std::expected<size_t, UpdateRefusal> CheckUpdate(const std::string& text, size_t maxBytes);

// The number of bytes standard base64 text stands for.
size_t DecodedSize(const std::string& text);

}  // namespace whiteboard
