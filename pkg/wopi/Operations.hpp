#pragma once
// The three WOPI operations on one document (Host.cpp routes to them).
#include <cstdint>
#include <string>

#include "lib/http/Exchange.hpp"
#include "pkg/wopi/FileId.hpp"

namespace wopi {

// CheckFileInfo: the document's facts as JSON (the JSON null when it cannot be read).
boost::asio::awaitable<void> GetInfo(http::Exchange& exchange, const FileRef& file,
                                     const std::string& accessToken);
// GetFile: the document's bytes.
boost::asio::awaitable<void> GetWopiFileContents(http::Exchange& exchange, const FileRef& file);
// PutFile: replaces the document with the request body, never leaving it cut off.
boost::asio::awaitable<void> SaveWopiFileContents(http::Exchange& exchange, const FileRef& file,
                                                  std::uint64_t maxBytes);

// The JSON of CheckFileInfo for a document of `size` bytes.
std::string generateWopiFileInfo(const std::string& name, std::int64_t size,
                                 const std::string& accessToken);

// An empty 200: the answer to whatever stops without an operation.
boost::asio::awaitable<void> respondEmpty(http::Exchange& exchange);

}  // namespace wopi
