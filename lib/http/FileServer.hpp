#pragma once
// Static files from a directory: redirects for "index.html" and trailing
// slashes, index.html or a listing for directories (unless turned off), content type by extension
// or sniffing, conditional requests, byte ranges, and optionally gzip on the
// fly (ranges then apply to the compressed bytes). Nothing outside the root is
// ever served: ".." cannot climb above it and symbolic links that lead out of
// it count as missing.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/GzipCache.hpp"
#include "lib/http/Handler.hpp"

namespace http {

struct FileServerOptions {
    std::filesystem::path root;
    // Answer anything but GET with 405 (the front end); otherwise every method
    // is served like GET (HEAD without the body).
    bool getOnly = false;
    // Compress with gzip when the client accepts it (needs `gzipCache`).
    std::shared_ptr<GzipCache> gzipCache;
    // Removed from the request path before the lookup ("/upload").
    std::string stripPrefix;
    // Paths under the root (e.g. "/logger") that are answered 404, with
    // everything below them and every link that leads there, and left out of
    // listings.
    std::vector<std::string> hidden;
    // Off: a directory is answered 404 like a missing file (with or without a
    // trailing "/", index.html or not) and files are served by their full path
    // only, where a listing would give away names that are all that protects them.
    bool directories = true;
};

class RootDirectory;

class FileServer final : public Handler {
  public:
    explicit FileServer(FileServerOptions options);
    asio::awaitable<void> serve(Exchange& exchange) override;

  private:
    FileServerOptions options_;
    std::shared_ptr<RootDirectory> rootDirectory_;
};

// Serves one file for every request under its pattern (entry pages), with
// conditional and range support.
HandlerPtr makeSingleFileHandler(std::filesystem::path file);

// Writes a 404/403/500 text for an errno value of a failed file lookup.
asio::awaitable<void> respondFileError(Exchange& exchange, int error);

}  // namespace http
