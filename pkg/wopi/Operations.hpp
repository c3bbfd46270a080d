#pragma once
// The WOPI file operations on one document (Host.cpp routes to them, once
// the access token has been checked).
#include <cstdint>
#include <string>

#include "lib/http/Exchange.hpp"
#include "pkg/wopi/FileId.hpp"
#include "pkg/wopi/Holder.hpp"
#include "pkg/wopi/LockTable.hpp"

namespace wopi {

// CheckFileInfo: the document's facts and what the holder may do, as JSON;
// 404 when the document cannot be read.
boost::asio::awaitable<void> GetInfo(http::Exchange& exchange, const FileRef& file,
                                     const Holder& holder);
// GetFile: the document's bytes; 404 when it cannot be read.
boost::asio::awaitable<void> GetWopiFileContents(http::Exchange& exchange, const FileRef& file);
// PutFile: replaces an existing document with the request body (with a length
// or chunked, at most `maxBytes`), never leaving it cut off; 409 with the
// current lock when another session holds the document's lock. The caller
// has checked write access.
boost::asio::awaitable<void> SaveWopiFileContents(http::Exchange& exchange, const FileRef& file,
                                                  std::uint64_t maxBytes, LockTable& locks);

// The JSON of CheckFileInfo for a document of `size` bytes.
std::string generateWopiFileInfo(const std::string& name, std::int64_t size, const Holder& holder);

// An empty 200: the answer to a path that names no document.
boost::asio::awaitable<void> respondEmpty(http::Exchange& exchange);
// A reply without a body, with X-WOPI-Lock when `lock` is given.
boost::asio::awaitable<void> respondStatus(http::Exchange& exchange,
                                           boost::beast::http::status status,
                                           const std::string* lock = nullptr);

}  // namespace wopi
