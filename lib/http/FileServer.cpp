/*
 * Answers requests for files below a root directory, with conditional requests, byte ranges,
 * optional gzip and directory listings. FileServer::serve cleans the path and opens it through
 * openUnder; a regular file goes to serveFile, which settles type, date, encoding and ETag, and
 * then to serveContent, which picks the status and the ranges. sendResponse and sendRegion move
 * the bytes into the Exchange. Lookup failures travel as errno values to respondFileError, which
 * turns them into a status. The open root and the gzip cache are shared between requests.
 */
#include "lib/http/FileServer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "lib/http/Conditional.hpp"
#include "lib/http/ContentType.hpp"
#include "lib/http/Fd.hpp"
#include "lib/http/Url.hpp"

namespace http {

namespace {

// Both the piece size for streamed files and the largest file region sent together with its
// header.
constexpr std::size_t kChunk = 64 * 1024;

// One opened file. `info` comes from fstat on the descriptor itself, so both describe the same
// file even if the path is replaced meanwhile.
struct OpenFile {
    Fd fd;
    struct stat info {};
    std::string cacheKey;  // names the file in the gzip cache
};

// The separator check keeps siblings out: under "/srv/www", the path "/srv/www/a" is within, but
// "/srv/www2" is not. The root "/" needs its own case, because "/etc" has no second slash after
// it.
bool isWithin(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root ||
           (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The slow, general lookup: resolves every link by path and checks that the
// result is under the resolved root. Needed for absolute links that point back
// inside the root, which a lookup confined beneath the root refuses.
std::expected<OpenFile, int> openByRealPath(const std::filesystem::path& root,
                                            const std::string& name) {
    char resolvedRoot[PATH_MAX];
    if (::realpath(root.c_str(), resolvedRoot) == nullptr) return std::unexpected(errno);
    // `name` starts with "/", so the texts are simply joined; the path operator "/" would drop the
    // root before an absolute name.
    std::string full = root.string() + name;
    char resolved[PATH_MAX];
    if (::realpath(full.c_str(), resolved) == nullptr)
        return std::unexpected(errno == ENOTDIR ? ENOENT : errno);
    // A file outside the root is reported like a missing one, so the answer does not tell that it
    // exists.
    if (!isWithin(resolved, resolvedRoot)) return std::unexpected(ENOENT);
    OpenFile file;
    // The resolved path has no links left. O_NOFOLLOW refuses a last component that has become a
    // link since, and the resulting ELOOP counts as not found.
    file.fd = Fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd.get() < 0) return std::unexpected(errno == ELOOP ? ENOENT : errno);
    if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(errno);
    file.cacheKey = resolved;
    return file;
}

// Returns a descriptor, or -1 with errno set, as open() does. RESOLVE_BENEATH makes the kernel
// refuse steps that lead above `rootFd`, absolute links included, with EXDEV.
int openBeneath(int rootFd, const char* relative) {
    // Zeroed as a whole, since openat2 rejects a nonzero mode when no file is to be created.
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, rootFd, relative, &how, sizeof how));
}

}  // namespace

// The root directory held open, so that a lookup is one openat2() confined
// beneath it instead of a realpath() walk (a system call per path component)
// of the root and of the file on every request. The root is looked at again
// at most once a second, so that a replaced folder is picked up.
class RootDirectory {
  public:
    explicit RootDirectory(std::filesystem::path path) : path_(std::move(path)) {}

    // The open root (shared: a request may outlive a swap), or an errno value.
    std::expected<std::shared_ptr<const Fd>, int> get() {
        auto now = std::chrono::steady_clock::now();
        // Held during the system calls too, so that one request refreshes the root while others
        // wait for its result.
        std::lock_guard lock(mutex_);
        // After a failure fd_ is null, so the next call looks again at once instead of waiting out
        // the second.
        if (fd_ && now - checkedAt_ < std::chrono::seconds(1)) return fd_;
        checkedAt_ = now;
        struct stat info {};
        if (::stat(path_.c_str(), &info) != 0) {
            int error = errno;
            fd_.reset();
            return std::unexpected(error);
        }
        // The same device and inode mean the same directory, so the open descriptor is still
        // right.
        if (fd_ && info.st_dev == device_ && info.st_ino == inode_) return fd_;
        Fd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) {
            int error = errno;
            fd_.reset();
            return std::unexpected(error);
        }
        // The identity is taken from the descriptor and not from the stat above, because the path
        // may have been replaced between the two calls.
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return std::unexpected(errno);
        device_ = opened.st_dev;
        inode_ = opened.st_ino;
        // Requests that still hold the old pointer keep the old directory open until they let go
        // of it.
        fd_ = std::make_shared<const Fd>(std::move(fd));
        return fd_;
    }

  private:
    const std::filesystem::path path_;
    std::mutex mutex_;
    std::shared_ptr<const Fd> fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::chrono::steady_clock::time_point checkedAt_;
};

namespace {

// Opens `name` (a cleaned, "/"-rooted path) under `root`. Returns an errno value
// on failure; links that resolve outside the root give ENOENT.
std::expected<OpenFile, int> openUnder(RootDirectory& rootDir, const std::filesystem::path& root,
                                       const std::string& name) {
    // c_str() would end at the NUL, and a shorter name than the one asked for would be opened.
    if (name.find('\0') != std::string::npos) return std::unexpected(ENOENT);
    auto rootFd = rootDir.get();
    if (!rootFd) return std::unexpected(rootFd.error());
    // "/a/b" becomes "a/b", relative to the root descriptor, and "/" becomes ".", the root itself.
    const char* relative = name.size() > 1 ? name.c_str() + 1 : ".";
    OpenFile file;
    file.fd = Fd(openBeneath((*rootFd)->get(), relative));
    if (file.fd.get() < 0) {
        // Saved before other calls can change errno. EAGAIN below means that the kernel could not
        // settle a ".." step because something was renamed at the same time.
        int error = errno;
        // EXDEV: a link leads out of the root or is absolute; only the general
        // lookup can tell whether it comes back inside. ENOSYS: an old kernel.
        if (error == EXDEV || error == ENOSYS || error == EAGAIN) return openByRealPath(root, name);
        // A file used as a directory, as in "/a.txt/b", and a loop of links both count as not
        // found.
        if (error == ENOTDIR || error == ELOOP) error = ENOENT;
        return std::unexpected(error);
    }
    if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(errno);
    // The file's name under the resolved root: links inside the root may give a
    // file two keys, which costs a second compression and nothing else.
    file.cacheKey = root.string() + name;
    return file;
}

// Whether the open `file` is `hidden` (a "/"-rooted path under `root`) or lies
// below it. Decided by where the file really is, so that a link elsewhere in
// the tree that leads there is refused like the path itself. Unknown counts
// as hidden.
bool isHiddenFile(const OpenFile& file, const std::filesystem::path& root,
                  const std::vector<std::string>& hidden) {
    char real[PATH_MAX];
    // This link gives the path of the open file itself, whatever name or links led to it.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    // readlink does not add a NUL, so one byte is held back for it.
    const ssize_t length = ::readlink(self.c_str(), real, sizeof real - 1);
    if (length <= 0) return true;
    real[length] = '\0';
    char resolved[PATH_MAX];
    if (::realpath(root.c_str(), resolved) == nullptr) return true;
    // Copied because the loop below writes into `resolved` again.
    const std::string realRoot = resolved;
    for (const auto& path : hidden) {
        // A root of "/" becomes an empty prefix, so that a hidden "/data" is compared as "/data"
        // and not as "//data".
        if (isWithin(real, (realRoot == "/" ? "" : realRoot) + path)) return true;
        // The hidden folder may itself be a link.
        const std::string hiddenPath = root.string() + path;
        // A hidden path that cannot be resolved is passed over here; the comparison above has
        // already covered it by name.
        if (::realpath(hiddenPath.c_str(), resolved) != nullptr && isWithin(real, resolved))
            return true;
    }
    return false;
}

std::optional<SysSeconds> modifiedTime(const struct stat& info) {
    if (info.st_mtim.tv_sec <= 0) return std::nullopt;  // unknown
    // The fraction is dropped because HTTP dates have whole seconds.
    return SysSeconds(std::chrono::seconds(info.st_mtim.tv_sec));
}

std::int64_t mtimeNs(const struct stat& info) {
    // Widened before the multiplication, so that it is done in 64 bits: 2 seconds and 5
    // nanoseconds give 2000000005.
    return std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// "/a/b/" gives "b". For "/" the loop stops at the last character, and the result is empty.
std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "x.tar.gz" gives ".gz". In "/a.d/readme" the last dot stands before the last slash, so there is
// no extension.
std::string extensionOf(std::string_view name) {
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return std::string(name.substr(dot));
}

// Walks the comma-separated list up to the first "gzip" item. "br, gzip;q=0.5" skips "br" and
// accepts gzip; weights are not compared with those of other codings, and "*" is not taken to mean
// gzip.
bool acceptsGzip(const RequestHeader& request) {
    auto it = request.find(bhttp::field::accept_encoding);
    if (it == request.end()) return false;
    std::string_view value = it->value();
    while (!value.empty()) {
        auto comma = value.find(',');
        // Without a comma the count is npos and substr takes the rest, so the last item needs no
        // case of its own.
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        auto semicolon = item.find(';');
        std::string_view token = item.substr(0, semicolon);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (!beast::iequals(token, "gzip")) continue;
        // An explicit q=0 refuses the coding.
        if (semicolon != std::string_view::npos) {
            std::string params(item.substr(semicolon + 1));
            params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
            if (params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000")
                return false;
        }
        return true;
    }
    return false;
}

// The location is relative, so the client resolves it against the URL it asked for, and a stripped
// prefix need not be put back. The query is carried along.
asio::awaitable<void> localRedirect(Exchange& exchange, std::string location) {
    if (!exchange.rawQuery().empty()) location += "?" + exchange.rawQuery();
    StringResponse response(bhttp::status::moved_permanently, 11);
    response.set(bhttp::field::location, location);
    response.prepare_payload();
    co_await exchange.write(response);
}

// Where the bytes of a response come from: a file or memory.
struct Content {
    // Borrowed: the OpenFile of the caller closes it and must live until the response is sent. It
    // is ignored when `memory` is set.
    int fd = -1;
    std::shared_ptr<const std::string> memory;
    std::uint64_t size = 0;
};

// Writes one region as body pieces between beginBody and endBody. The region must lie within the
// content, since offsets into memory are not checked here.
asio::awaitable<beast::error_code> sendRegion(Exchange& exchange, const Content& content,
                                              std::uint64_t offset, std::uint64_t length) {
    if (content.memory) {
        co_return co_await exchange.writeBody(
            asio::buffer(content.memory->data() + offset, static_cast<std::size_t>(length)));
    }
    // A region of 1000 bytes gets a buffer of 1000 bytes, not the full 64 KiB.
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length)));
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length));
        ssize_t n = ::pread(content.fd, chunk.data(), want, static_cast<off_t>(offset));
        // A read of 0 bytes means that the file ended before the region did. That sets no errno,
        // so EIO stands for it.
        if (n <= 0)
            co_return beast::error_code(n < 0 ? errno : EIO, boost::system::generic_category());
        if (auto ec = co_await exchange.writeBody(
                asio::buffer(chunk.data(), static_cast<std::size_t>(n)));
            ec)
            co_return ec;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    co_return beast::error_code{};
}

// Sends a whole response of one region: cached (gzip) bytes and small file
// regions go out with the header in one write, since a write of their own
// costs a system call and a packet each; larger file regions stream in chunks.
asio::awaitable<void> sendResponse(Exchange& exchange, ResponseHeader& header,
                                   const Content& content, std::uint64_t offset,
                                   std::uint64_t length) {
    if (content.memory || length <= kChunk) {
        std::unique_ptr<char[]> read;
        const char* data = nullptr;
        if (content.memory) {
            data = content.memory->data() + offset;
        } else {
            // Left uninitialised, since the bytes are either all filled by the loop or not sent.
            read = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(length));
            std::size_t done = 0;
            // pread may return less than asked for, so it is repeated. An empty file skips the
            // loop and is sent with an empty body.
            while (done < length) {
                ssize_t n =
                    ::pread(content.fd, read.get() + done, static_cast<std::size_t>(length) - done,
                            static_cast<off_t>(offset + done));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (done < length) {
                // Nothing is sent yet: the file shrank or failed under us.
                co_await respondFileError(exchange, EIO);
                co_return;
            }
            data = read.get();
        }
        // Takes the fields out of `header`, which must not be used afterwards. With `more` false
        // and a Content-Length set, Exchange::write can send header and body in one go.
        bhttp::response<bhttp::buffer_body> response(std::move(header));
        response.body().data = const_cast<char*>(data);
        response.body().size = static_cast<std::size_t>(length);
        response.body().more = false;
        co_await exchange.write(response);
        co_return;
    }
    // A set error code converts to true, so each step runs only if the one before succeeded.
    if (co_await exchange.beginBody(header)) co_return;
    if (co_await sendRegion(exchange, content, offset, length)) co_return;
    co_await exchange.endBody();
}

std::string randomBoundary() {
    // One generator per thread, so that no lock is needed.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", generator());
    // Four numbers of 16 hex digits make 64 characters; 60 stay within the 70 that a multipart
    // boundary may have.
    return out.substr(0, 60);
}

// Sends content with preconditions and ranges applied. `header` already carries
// Content-Type, Last-Modified, ETag and any encoding headers.
asio::awaitable<void> serveContent(Exchange& exchange, ResponseHeader header,
                                   const Content& content, std::optional<SysSeconds> modified,
                                   std::string_view etag) {
    const auto& request = exchange.request();
    auto precondition = checkPreconditions(request, modified, etag);
    if (precondition.outcome == Precondition::Outcome::failed) {
        header.result(bhttp::status::precondition_failed);
        // The answer has no body, so the fields that describe one go and the length becomes 0.
        header.erase(bhttp::field::content_type);
        header.erase(bhttp::field::content_encoding);
        header.set(bhttp::field::content_length, "0");
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    if (precondition.outcome == Precondition::Outcome::notModified) {
        header.result(bhttp::status::not_modified);
        header.erase(bhttp::field::content_type);
        header.erase(bhttp::field::content_length);
        header.erase(bhttp::field::content_encoding);
        // The ETag is enough to identify the client's copy; the date stays only where there is no
        // tag.
        if (!etag.empty()) header.erase(bhttp::field::last_modified);
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    const std::uint64_t size = content.size;
    // The range text comes out of the precondition check, not straight from the request. Below, an
    // empty list stands for the whole content.
    auto ranges = parseRanges(precondition.range, size);
    if (!ranges) {
        bool noOverlap = ranges.error() == RangeError::noOverlap;
        StringResponse response(bhttp::status::range_not_satisfiable, 11);
        if (noOverlap) response.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
        response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        response.set("X-Content-Type-Options", "nosniff");
        response.body() = noOverlap ? "invalid range: failed to overlap" : "invalid range";
        response.prepare_payload();
        co_await exchange.write(response);
        co_return;
    }
    // Ranges 0-599 and 400-999 of 1000 bytes add up to 1200, more than the content itself, so they
    // are dropped.
    std::uint64_t total = 0;
    for (const auto& range : *ranges) total += range.length;
    if (total > size) ranges->clear();  // overlapping ranges: send everything instead

    header.set(bhttp::field::accept_ranges, "bytes");
    const bool head = request.method() == bhttp::verb::head;

    // One range needs no multipart framing: its bytes are the body, and Content-Range says where
    // they belong.
    if (ranges->size() == 1) {
        const auto& range = ranges->front();
        header.result(bhttp::status::partial_content);
        header.set(bhttp::field::content_range, range.contentRange(size));
        header.set(bhttp::field::content_length, std::to_string(range.length));
        if (head) {
            co_await exchange.writeHeaderOnly(header);
            co_return;
        }
        co_await sendResponse(exchange, header, content, range.start, range.length);
        co_return;
    }
    if (ranges->size() > 1) {
        std::string boundary = randomBoundary();
        // Kept for the parts, because the response's own Content-Type is replaced by the multipart
        // one below.
        std::string partType;
        if (auto it = header.find(bhttp::field::content_type); it != header.end())
            partType = it->value();
        // The part heads are built before anything is sent, since Content-Length has to count them
        // as well.
        std::vector<std::string> partHeads;
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < ranges->size(); ++i) {
            // The line break before a boundary belongs to the delimiter, so the first part goes
            // without it. Inside this loop `head` is the text and hides the flag for the HEAD
            // method.
            std::string head = (i == 0 ? "" : "\r\n") + std::string("--") + boundary + "\r\n" +
                               "Content-Range: " + (*ranges)[i].contentRange(size) + "\r\n";
            if (!partType.empty()) head += "Content-Type: " + partType + "\r\n";
            head += "\r\n";
            length += head.size() + (*ranges)[i].length;
            partHeads.push_back(std::move(head));
        }
        std::string closing = "\r\n--" + boundary + "--\r\n";
        length += closing.size();
        header.result(bhttp::status::partial_content);
        header.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
        // This sum must match the pieces written below byte for byte, so a change to either has to
        // be made in both.
        header.set(bhttp::field::content_length, std::to_string(length));
        if (head) {
            co_await exchange.writeHeaderOnly(header);
            co_return;
        }
        if (co_await exchange.beginBody(header)) co_return;
        for (std::size_t i = 0; i < ranges->size(); ++i) {
            if (co_await exchange.writeBody(asio::buffer(partHeads[i]))) co_return;
            if (co_await sendRegion(exchange, content, (*ranges)[i].start, (*ranges)[i].length))
                co_return;
        }
        if (co_await exchange.writeBody(asio::buffer(closing))) co_return;
        co_await exchange.endBody();
        co_return;
    }
    header.result(bhttp::status::ok);
    header.set(bhttp::field::content_length, std::to_string(size));
    if (head) {
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    co_await sendResponse(exchange, header, content, 0, size);
}

// A known extension decides without reading the file. A failed read counts as no bytes, and
// sniffing still gives a type.
std::string contentTypeFor(const std::string& name, int fd) {
    std::string type = typeByExtension(extensionOf(name));
    if (!type.empty()) return type;
    char first[512];
    ssize_t n = ::pread(fd, first, sizeof first, 0);
    return sniffContentType(std::string_view(first, n > 0 ? static_cast<std::size_t>(n) : 0));
}

std::string etagFor(const struct stat& info, bool gzip) {
    // A time of 1000 seconds and a size of 255 give "3e8-ff", and "3e8-ff-gzip" for the compressed
    // form, so the two are not taken for the same bytes.
    return fmt::format("\"{:x}-{:x}{}\"", info.st_mtim.tv_sec, info.st_size, gzip ? "-gzip" : "");
}

// Serves a regular file (optionally compressed).
asio::awaitable<void> serveFile(Exchange& exchange, OpenFile& file, const std::string& name,
                                const std::shared_ptr<GzipCache>& gzipCache) {
    ResponseHeader header;
    header.set(bhttp::field::content_type, contentTypeFor(name, file.fd.get()));
    auto modified = modifiedTime(file.info);
    if (modified) header.set(bhttp::field::last_modified, formatHttpDate(*modified));
    Content content{file.fd.get(), nullptr, static_cast<std::uint64_t>(file.info.st_size)};
    bool gzipped = false;
    if (gzipCache) {
        // Set whether or not this client accepts gzip, because caches must know that the answer
        // depends on that request field.
        header.set(bhttp::field::vary, "Accept-Encoding");
        if (acceptsGzip(exchange.request())) {
            const int fd = file.fd.get();
            const std::int64_t mtime = mtimeNs(file.info);
            auto compressed = co_await gzipCache->get(file.cacheKey, fd, content.size, mtime);
            // Without a compressed copy the file is served as it is.
            if (compressed) {
                // The shared pointer keeps the bytes alive while they are sent. Size and ranges
                // now refer to the compressed form.
                content = Content{-1, compressed, compressed->size()};
                header.set(bhttp::field::content_encoding, "gzip");
                gzipped = true;
            }
        }
    }
    // Made only now, because the tag depends on whether the compressed form was chosen.
    std::string etag = etagFor(file.info, gzipped);
    header.set(bhttp::field::etag, etag);
    co_await serveContent(exchange, std::move(header), content, modified, etag);
}

struct DirEntry {
    std::string name;
    bool directory = false;
};

std::expected<std::vector<DirEntry>, int> readDirectory(int fd) {
    // closedir closes the descriptor it was given, so it gets a copy and `fd` stays with its
    // owner. Both share one read position, so a second call on the same `fd` would not start at
    // the beginning.
    int copy = ::dup(fd);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        int error = errno;
        ::close(copy);
        return std::unexpected(error);
    }
    std::vector<DirEntry> entries;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool directory = entry->d_type == DT_DIR;
        // The type of a link says nothing about its target. fstatat follows it, so a link to a
        // folder is listed as a folder; a dangling link fails here and is listed as a file.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, 0) == 0) directory = S_ISDIR(info.st_mode);
        }
        entries.push_back({std::move(name), directory});
    }
    ::closedir(dir);
    // readdir gives no useful order, so the names are sorted by their bytes.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

asio::awaitable<void> serveListing(Exchange& exchange, OpenFile& dir, const std::string& name,
                                   const std::vector<std::string>& hidden) {
    auto modified = modifiedTime(dir.info);
    ResponseHeader header;
    auto precondition = checkPreconditions(exchange.request(), modified, "");
    if (precondition.outcome == Precondition::Outcome::notModified) {
        header.result(bhttp::status::not_modified);
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    auto entries = readDirectory(dir.fd.get());
    if (!entries) {
        co_await exchange.respondText(bhttp::status::internal_server_error,
                                      "Error reading directory");
        co_return;
    }
    StringResponse response(bhttp::status::ok, 11);
    if (modified) response.set(bhttp::field::last_modified, formatHttpDate(*modified));
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    std::string& body = response.body();
    body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : *entries) {
        // The same "/"-rooted form as the hidden paths, so that they can be compared directly.
        // Entries below a hidden folder need no check, as serve refuses that folder itself.
        const std::string path = name == "/" ? "/" + entry.name : name + "/" + entry.name;
        if (std::find(hidden.begin(), hidden.end(), path) != hidden.end()) continue;
        std::string shown = entry.name + (entry.directory ? "/" : "");
        // Escaped first for the URL and then, below, for the HTML attribute; the shown text needs
        // only the second.
        std::string href = escapePath(shown);
        // A colon in the first segment would read as a URL scheme.
        if (shown.find(':') != std::string::npos) href = "./" + href;
        body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(shown) + "</a>\n";
    }
    body += "</pre>\n";
    response.prepare_payload();
    if (exchange.method() == bhttp::verb::head) {
        // Only the header is sent, with the Content-Length worked out from the full body, so HEAD
        // reports the size that GET would give.
        ResponseHeader only = response.base();
        co_await exchange.writeHeaderOnly(only);
        co_return;
    }
    co_await exchange.write(response);
}

}  // namespace

asio::awaitable<void> respondFileError(Exchange& exchange, int error) {
    // A name that is too long or runs into a loop of links cannot lead to a file, so it is
    // answered like a missing one.
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP)
        co_await exchange.respondText(bhttp::status::not_found, "404 Not Found");
    else if (error == EACCES || error == EPERM)
        co_await exchange.respondText(bhttp::status::forbidden, "403 Forbidden");
    else
        co_await exchange.respondText(bhttp::status::internal_server_error,
                                      "500 Internal Server Error");
}

// The root is read from options_, because the parameter has been moved from. options_ must
// therefore be declared before rootDirectory_.
FileServer::FileServer(FileServerOptions options)
    : options_(std::move(options)),
      rootDirectory_(std::make_shared<RootDirectory>(options_.root)) {}

asio::awaitable<void> FileServer::serve(Exchange& exchange) {
    if (options_.getOnly && exchange.method() != bhttp::verb::get) {
        StringResponse response(bhttp::status::method_not_allowed, 11);
        response.set(bhttp::field::allow, "GET");
        response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        response.set("X-Content-Type-Options", "nosniff");
        response.body() = "405 Method Not Allowed\n\nmethod should be GET";
        response.prepare_payload();
        co_await exchange.write(response);
        co_return;
    }
    // Keeps a trailing slash as the client sent it. The redirects below look at this text, while
    // lookups use the cleaned `name`.
    std::string requestPath = exchange.path();
    if (!options_.stripPrefix.empty()) {
        if (!requestPath.starts_with(options_.stripPrefix)) {
            co_await respondFileError(exchange, ENOENT);
            co_return;
        }
        requestPath.erase(0, options_.stripPrefix.size());
    }
    // Stripping "/static/" from "/static/a.css" leaves "a.css", so the slash is put back. This
    // also makes the later calls of back() valid.
    if (requestPath.empty() || requestPath.front() != '/') requestPath.insert(0, "/");
    const std::string name = cleanPath(requestPath);
    // The added slash keeps "/data2" visible when "/data" is hidden. This refuses by name before a
    // file is opened; links are caught after opening.
    const bool hiddenName = std::any_of(
        options_.hidden.begin(), options_.hidden.end(),
        [&name](const auto& path) { return name == path || name.starts_with(path + "/"); });
    if (hiddenName) {
        co_await respondFileError(exchange, ENOENT);
        co_return;
    }
    // "/docs/index.html" is sent to "/docs/", so that the page has one address. The index is
    // served below without a redirect, so this cannot loop.
    if (options_.directories && requestPath.ends_with("/index.html")) {
        co_await localRedirect(exchange, "./");
        co_return;
    }
    // The requested path and the index file both pass through here, so the check for hidden files
    // covers both.
    auto open = [this](const std::string& path) -> std::expected<OpenFile, int> {
        auto opened = openUnder(*rootDirectory_, options_.root, path);
        if (opened && !options_.hidden.empty() &&
            isHiddenFile(*opened, options_.root, options_.hidden))
            return std::unexpected(ENOENT);
        return opened;
    };
    auto file = open(name);
    if (!file) {
        co_await respondFileError(exchange, file.error());
        co_return;
    }
    const bool directory = S_ISDIR(file->info.st_mode);
    if (directory && !options_.directories) {
        co_await respondFileError(exchange, ENOENT);
        co_return;
    }
    // Relative links in a page resolve against the folder only when its URL ends in a slash.
    // "/docs" is sent to "docs/", which the client resolves to "/docs/".
    if (directory && requestPath.back() != '/') {
        co_await localRedirect(exchange, escapePath(baseName(requestPath)) + "/");
        co_return;
    }
    // "/a.txt/" is sent to "../a.txt", which resolves to "/a.txt".
    if (!directory && requestPath.back() == '/') {
        co_await localRedirect(exchange, "../" + escapePath(baseName(requestPath)));
        co_return;
    }
    if (directory) {
        // For the root the name is left out, which gives "/index.html" and not "//index.html".
        std::string indexName = (name == "/" ? "" : name) + "/index.html";
        auto index = open(indexName);
        // An index that is missing, cannot be opened or is not a regular file leads to the
        // listing, not to an error.
        if (index && S_ISREG(index->info.st_mode)) {
            co_await serveFile(exchange, *index, indexName, options_.gzipCache);
            co_return;
        }
        co_await serveListing(exchange, *file, name, options_.hidden);
        co_return;
    }
    // Devices, pipes and sockets have no fixed size to announce and cannot be read by offset like
    // a file.
    if (!S_ISREG(file->info.st_mode)) {
        co_await respondFileError(exchange, ENOENT);
        co_return;
    }
    co_await serveFile(exchange, *file, name, options_.gzipCache);
}

HandlerPtr makeSingleFileHandler(std::filesystem::path path) {
    // The file is opened anew for each request, so a replaced file is picked up. The path is fixed
    // by the caller and not taken from the request, so no root confines it and links are followed.
    return makeHandler([path = std::move(path)](Exchange& exchange) -> asio::awaitable<void> {
        OpenFile file;
        file.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // The test stops at the first call that fails, so errno belongs to that call.
        if (file.fd.get() < 0 || ::fstat(file.fd.get(), &file.info) != 0) {
            co_await respondFileError(exchange, errno);
            co_return;
        }
        if (!S_ISREG(file.info.st_mode)) {
            co_await respondFileError(exchange, ENOENT);
            co_return;
        }
        // Without a cache the file goes out uncompressed, and the empty cacheKey is not used.
        co_await serveFile(exchange, file, path.string(), nullptr);
    });
}

}  // namespace http
