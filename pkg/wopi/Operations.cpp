/*
 * Carries out the document operations once the request has been admitted: facts, contents and
 * saving. Blocking file calls run on the request workers through onWorkers, while the coroutine
 * reads and writes the connection between them. A save goes to a temporary file beside the
 * document, filled chunk by chunk and renamed over it at the end, so readers see the old contents
 * or the new and never a mixture. Descriptors and buffers are shared pointers, so that work on
 * another thread keeps them alive. Errors travel as errno values, with 0 for success.
 */
#include "pkg/wopi/Operations.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/http/Fd.hpp"
#include "lib/http/Offload.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/webserver/RequestWorkers.hpp"
#include "pkg/wopi/ErrnoText.hpp"

namespace wopi {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Also bounds the memory one transfer uses, whatever the size of the document.
constexpr std::size_t kChunk = 64 * 1024;

using http::Fd;

// The document opened for reading with its size, or the errno value.
struct Opened {
    // Null exactly when opening failed, and `error` then holds the reason.
    std::shared_ptr<Fd> fd;
    std::int64_t size = 0;
    int error = 0;
};

Opened openDocument(const std::string& path) {
    Opened opened;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, so a link in the folder
    // cannot lead a read elsewhere.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    // fstat asks the open descriptor, not the path, so the size belongs to the very file that will
    // be read even if the name is replaced meanwhile.
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        opened.error = errno;
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        // EISDIR stands for anything that is not a regular file, as no call has failed and errno
        // holds nothing useful.
        opened.error = EISDIR;
        return opened;
    }
    opened.size = info.st_size;
    opened.fd = std::make_shared<Fd>(std::move(fd));
    return opened;
}

// Moves blocking work off the connection's thread; awaiting the result gives what the work
// returns.
template <class Work>
auto onWorkers(Work work) {
    return http::offload(webserver::RequestWorkers().get_executor(), std::move(work));
}

// Writes all of `data`; the errno value on failure, 0 on success.
int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // After a partial write, only the remainder is sent on the next round.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A new file beside `path` for the saved contents, renamed over it once
// complete: a save cut off mid-way leaves the document as it was.
struct Staged {
    std::string path;
    std::shared_ptr<Fd> fd;
    int error = 0;
};

Staged stageBeside(const std::string& path) {
    Staged staged;
    const std::size_t slash = path.rfind('/');
    // The same folder keeps the rename within one file system, where it replaces the document in
    // one step. For ./up/office/12/a.odt the pattern is ./up/office/12/.a.odt.XXXXXX; mkostemp
    // overwrites the X's in place, so the string then holds the real name.
    std::string pattern = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) {
        staged.error = errno;
        return staged;
    }
    // Keep the mode of the document it replaces; a new document is readable by all.
    struct stat info {};
    // mkostemp creates the file readable by its owner only, so without this step each save would
    // narrow the document's mode.
    const mode_t mode = ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0644;
    ::fchmod(fd.get(), mode);
    staged.path = std::move(pattern);
    staged.fd = std::make_shared<Fd>(std::move(fd));
    return staged;
}

// fsync comes before the rename: otherwise a crash could leave the document's name on contents
// that never reached the disk. On failure the temporary file is removed here, so the caller must
// not discard it again, and errno is saved before unlink can change it.
int commitStaged(Staged& staged, const std::string& path) {
    if (::fsync(staged.fd->get()) != 0 || ::rename(staged.path.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(staged.path.c_str());
        return error;
    }
    return 0;
}

// Digits only, over the whole text: "", "-1", "12a" and a number beyond 64 bits all give nothing.
std::optional<std::uint64_t> parseLength(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

// Answers both a path that names no document and a successful save; prepare_payload declares the
// length as 0.
asio::awaitable<void> respondEmpty(http::Exchange& exchange) {
    http::StringResponse response(bhttp::status::ok, 11);
    response.prepare_payload();
    co_await exchange.write(response);
}

asio::awaitable<void> respondStatus(http::Exchange& exchange, bhttp::status status,
                                    const std::string* lock) {
    http::StringResponse response(status, 11);
    // A null pointer leaves the header out, while a pointer to an empty string sends it empty,
    // which tells the office server that no lock is held.
    if (lock) response.set("X-WOPI-Lock", *lock);
    response.prepare_payload();
    co_await exchange.write(response);
}

// Describes the document and what its holder may do. The flags have to agree with what Host
// accepts: claiming support for an operation that operationOf turns away would have the office
// server offer something that ends in 501.
std::string generateWopiFileInfo(const std::string& name, std::int64_t size, const Holder& holder) {
    nlohmann::ordered_json json;
    json["BaseFileName"] = name;
    json["Size"] = size;
    json["OwnerId"] = "root";
    json["UserId"] = holder.userId;
    json["UserFriendlyName"] = holder.name;
    json["UserCanWrite"] = holder.canWrite;
    // Tells the office server not to offer saving under another name, as PUT_RELATIVE is not among
    // the host's operations.
    json["UserCanNotWriteRelative"] = true;
    // What the office servers look at before they lock, save or offer a
    // rename: locks and saves yes, nothing else.
    json["SupportsLocks"] = true;
    json["SupportsGetLock"] = true;
    json["SupportsExtendedLockLength"] = true;
    json["SupportsUpdate"] = true;
    json["SupportsRename"] = false;
    json["SupportsDeleteFile"] = false;
    json["UserCanRename"] = false;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> GetInfo(http::Exchange& exchange, const FileRef& file, const Holder& holder) {
    LOG("get file request meetID: ", file.meetId, " fileID : ", file.name,
        "filePath : ", file.path);
    // Work for the pool is a named object: GCC 12 destroys temporaries that
    // live across a co_await twice.
    auto open = [path = file.path] { return openDocument(path); };
    const Opened opened = co_await onWorkers(std::move(open));
    if (!opened.fd) {
        LOG("error in get file info", errnoText(opened.error));
        co_await respondStatus(exchange, bhttp::status::not_found);
        co_return;
    }
    http::StringResponse response(bhttp::status::ok, 11);
    response.set(bhttp::field::content_type, "application/json");
    response.body() = generateWopiFileInfo(file.name, opened.size, holder);
    response.prepare_payload();
    co_await exchange.write(response);
}

asio::awaitable<void> GetWopiFileContents(http::Exchange& exchange, const FileRef& file) {
    LOG("get file Contents request : ", file.name, file.path);
    auto open = [path = file.path] { return openDocument(path); };
    const Opened opened = co_await onWorkers(std::move(open));
    if (!opened.fd) {
        LOG("error in get file contents : ", errnoText(opened.error));
        co_await respondStatus(exchange, bhttp::status::not_found);
        co_return;
    }
    http::ResponseHeader header;
    header.result(bhttp::status::ok);
    header.set(bhttp::field::content_type, "application/octet-stream");
    // The length is promised before any content is read, so the loop below must send exactly this
    // many bytes or give up the connection.
    header.set(bhttp::field::content_length, std::to_string(opened.size));
    if (co_await exchange.beginBody(header)) co_return;
    // One buffer serves the whole transfer, because each chunk is read and then sent before the
    // next read starts.
    auto buffer = std::make_shared<std::array<char, kChunk>>();
    // An empty document skips the loop and goes straight to endBody. A save that finishes
    // meanwhile does not disturb the transfer: the rename gives the name to a new file, while this
    // descriptor still reads the old one.
    for (std::int64_t offset = 0; offset < opened.size;) {
        auto read = [fd = opened.fd, buffer, offset] {
            ssize_t got;
            // pread takes the offset explicitly, so nothing depends on the descriptor's own
            // position.
            do got = ::pread(fd->get(), buffer->data(), buffer->size(), offset);
            while (got < 0 && errno == EINTR);
            // The error is returned as a negative number because errno belongs to the worker
            // thread and could not be read after the switch back.
            return got < 0 ? -static_cast<ssize_t>(errno) : got;
        };
        const ssize_t n = co_await onWorkers(std::move(read));
        if (n <= 0) {
            // The document shrank or failed under us: the promised length
            // cannot be kept, so the connection ends here.
            LOG("error in get file contents : ",
                n < 0 ? errnoText(static_cast<int>(-n)) : std::string("file shrank"));
            exchange.markResponded(false);
            co_return;
        }
        // A file that grew is cut at the promised length. With a size of 100000, the second chunk
        // starts at 65536 and sends at most 34464 bytes, even if the read returned more.
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::int64_t>(n, opened.size - offset));
        if (co_await exchange.writeBody(asio::buffer(buffer->data(), piece))) co_return;
        offset += piece;
    }
    co_await exchange.endBody();
}

// The checks run from cheap to costly: the document exists, its lock allows the save, and the
// declared length fits. Only then is a temporary file made and the body read. From there on, each
// way out must either commit that file or discard it, or it stays behind in the meeting's folder.
asio::awaitable<void> SaveWopiFileContents(http::Exchange& exchange, const FileRef& file,
                                           std::uint64_t maxBytes, LockTable& locks) {
    LOG("get file save request : ", file.name, file.path);
    // Only a document the meeting has is saved: a save never makes a file.
    auto exists = [path = file.path] { return openDocument(path).error; };
    if (const int missing = co_await onWorkers(std::move(exists)); missing != 0) {
        LOG("error in save file contents : ", errnoText(missing));
        co_await respondStatus(exchange, bhttp::status::not_found);
        co_return;
    }
    const auto& request = exchange.request();
    const auto lockField = request.find("X-WOPI-Lock");
    // A missing header becomes an empty id, which mayWrite accepts only for a document without a
    // lock.
    const std::string lock =
        lockField == request.end() ? std::string() : std::string(lockField->value());
    if (const auto allowed = locks.mayWrite(file.path, lock, LockTable::Clock::now());
        !allowed.ok) {
        LOG("error in save file contents : the document is locked by another session");
        co_await respondStatus(exchange, bhttp::status::conflict, &allowed.current);
        co_return;
    }
    const auto declared = request.find(bhttp::field::content_length);
    if (declared != request.end()) {
        LOG("Content-Length : ", std::string(declared->value()));
        const auto length = parseLength(declared->value());
        // Refuses an oversized save before any of its body is read. A length that does not parse
        // is passed over here, since the count in the loop applies anyway.
        if (length && *length > maxBytes) {
            LOG("error in save file contents : ", *length, "bytes over the limit of", maxBytes);
            std::string refusal = "413 Request Entity Too Large";
            co_await exchange.respondText(bhttp::status::payload_too_large, std::move(refusal));
            co_return;
        }
    }

    // Chunked bodies too: the limit is counted as the bytes arrive.
    auto stage = [path = file.path] { return stageBeside(path); };
    Staged staged = co_await onWorkers(std::move(stage));
    auto discard = [path = staged.path] { return ::unlink(path.c_str()); };
    // A failed staging does not return at once: it counts as a write error, so the body is still
    // read to its end and the 500 follows. `staged.fd` is null then, which is why discarding
    // checks it.
    int writeError = staged.error;
    std::uint64_t received = 0;
    auto buffer = std::make_shared<std::array<char, kChunk>>();
    for (;;) {
        const auto got = co_await exchange.readBodySome(asio::buffer(*buffer));
        if (!got) {
            if (staged.fd) co_await onWorkers(discard);
            std::string refusal = "can't read body";
            co_await exchange.respondText(bhttp::status::bad_request, std::move(refusal));
            co_return;
        }
        if (*got == 0) break;
        received += *got;
        // A body of exactly maxBytes is accepted; the first chunk that goes past it ends the save
        // before that chunk is written.
        if (received > maxBytes) {
            LOG("error in save file contents : the body is over the limit of", maxBytes, "bytes");
            if (staged.fd) co_await onWorkers(discard);
            std::string refusal = "413 Request Entity Too Large";
            co_await exchange.respondText(bhttp::status::payload_too_large, std::move(refusal));
            co_return;
        }
        if (writeError != 0) continue;  // the body is still read, to answer in order
        // The next read into the buffer waits until this write is done, so the chunk cannot be
        // overwritten while the worker uses it.
        auto write = [fd = staged.fd, buffer, n = *got] {
            return writeAll(fd->get(), buffer->data(), n);
        };
        writeError = co_await onWorkers(std::move(write));
    }
    // Holding `staged` by reference works because this coroutine waits for the commit, and its
    // frame keeps the object until then.
    auto commit = [&staged, path = file.path] { return commitStaged(staged, path); };
    // Only a complete, fully written body is committed. After an earlier write error the temporary
    // file is discarded instead, and the document keeps its former contents.
    if (writeError == 0)
        writeError = co_await onWorkers(std::move(commit));
    else if (staged.fd)
        co_await onWorkers(discard);
    if (writeError != 0) {
        // The office server keeps the edits and tries again; a 200 would lose them.
        LOG("error in save file contents2 : ", errnoText(writeError));
        co_await respondStatus(exchange, bhttp::status::internal_server_error);
        co_return;
    }
    co_await respondEmpty(exchange);
}

}  // namespace wopi
