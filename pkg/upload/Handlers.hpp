#pragma once
// The five upload endpoints. Each adds the CORS headers and answers OPTIONS
// with an empty 200 before anything is read. Blocking steps (the meeting
// store, the database, the file system) run on the API's request workers,
// conversions on the conversion queue, never on the network threads.
#include <boost/asio/awaitable.hpp>

#include "lib/http/Exchange.hpp"
#include "lib/http/Router.hpp"

namespace upload {

// "/api/upload": a presentation file becomes board pages of a live meeting.
boost::asio::awaitable<void> Upload(http::Exchange& exchange);
// "/api/uploadOffice": an office document for co-editing.
boost::asio::awaitable<void> UploadOffice(http::Exchange& exchange);
// "/api/uploadPwa": a whiteboard attachment, stored and addressed.
boost::asio::awaitable<void> UploadPwa(http::Exchange& exchange);
// "/api/FileServer" and "/api/OfficeFileServer": an external file server
// registers a finished file with its meeting.
boost::asio::awaitable<void> FileServer(http::Exchange& exchange);
boost::asio::awaitable<void> OfficeFileServer(http::Exchange& exchange);

// Registers the five paths.
void Mount(http::Router& router);

}  // namespace upload
