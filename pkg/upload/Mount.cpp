/*
 * Connects the upload endpoints to the router: makeHandler turns each coroutine function into the
 * handler object registered for its path.
 */
#include "lib/http/Handler.hpp"
#include "pkg/upload/Handlers.hpp"

namespace upload {

void Mount(http::Router& router) {
    router.handle("/api/upload", http::makeHandler(Upload));
    router.handle("/api/uploadOffice", http::makeHandler(UploadOffice));
    router.handle("/api/uploadPwa", http::makeHandler(UploadPwa));
    router.handle("/api/FileServer", http::makeHandler(FileServer));
    router.handle("/api/OfficeFileServer", http::makeHandler(OfficeFileServer));
}

}  // namespace upload
