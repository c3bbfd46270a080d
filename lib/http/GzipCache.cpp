/*
 * Compresses files with gzip on a thread pool and keeps the results in memory up to a byte budget.
 * A request first looks for its key in the cache; on a miss a worker reads and compresses the
 * file, and the resumed coroutine stores the result. One mutex guards the list, the two maps that
 * point into it and the counters, and it is never held while a coroutine waits.
 */
#include "lib/http/GzipCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "lib/http/Offload.hpp"

namespace http {

std::string gzipCompress(std::string_view data) {
    z_stream stream{};
    // Window bits 15 + 16 select the largest window and a gzip wrapper instead of a zlib one.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out;
    // Room for the worst case lets one deflate call with Z_FINISH reach Z_STREAM_END; any other
    // status counts as failure.
    out.resize(deflateBound(&stream, data.size()) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&stream, Z_FINISH);
    std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return {};
    out.resize(produced);
    return out;
}

namespace {

// Reads the whole file and checks it still is what was stat'ed. Takes
// ownership of `fd`.
std::string readWhole(int fd, std::uint64_t size, std::int64_t mtimeNs, bool& ok) {
    ok = false;
    if (fd < 0) return {};
    std::string data;
    data.resize(size);
    std::size_t done = 0;
    while (done < size) {
        // pread leaves the file offset alone, which a duplicated descriptor shares with the
        // caller's. An error or an early end of file leaves `done` short of `size`, so the result
        // is rejected below.
        ssize_t n = ::pread(fd, data.data() + done, size - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    struct stat after {};
    // Catches a file that grew or was rewritten meanwhile. Times are compared in nanoseconds: 5 s
    // and 7 ns give 5000000007.
    bool same = ::fstat(fd, &after) == 0 && static_cast<std::uint64_t>(after.st_size) == size &&
                std::int64_t(after.st_mtim.tv_sec) * 1000000000 + after.st_mtim.tv_nsec == mtimeNs;
    ::close(fd);
    ok = done == size && same;
    return data;
}

}  // namespace

std::size_t GzipCache::KeyHash::operator()(const Key& key) const {
    return std::hash<std::string>()(key.path) ^ (std::hash<std::uint64_t>()(key.size) << 1) ^
           (std::hash<std::int64_t>()(key.mtime) << 2);
}

GzipCache::GzipCache(std::size_t budget, std::size_t maxFileSize, std::size_t threads)
    : budget_(budget), maxFileSize_(maxFileSize), pool_(threads) {}

GzipCache::~GzipCache() {
    pool_.stop();
    pool_.join();
}

std::shared_ptr<const std::string> GzipCache::lookup(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Marks the entry as most recently used. splice keeps list iterators valid, so neither map
    // needs an update.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
}

void GzipCache::insert(const Key& key, std::shared_ptr<const std::string> value) {
    std::lock_guard lock(mutex_);
    ++compressions_;
    if (value->size() > budget_) return;
    // Requests that missed together each compress the file; later results are dropped here, so
    // their bytes are not counted twice.
    if (index_.contains(key)) return;
    // A new version of a path replaces the old one at once.
    if (auto old = byPath_.find(key.path); old != byPath_.end()) {
        bytes_ -= old->second->second->size();
        index_.erase(old->second->first);
        lru_.erase(old->second);
        byPath_.erase(old);
    }
    lru_.emplace_front(key, std::move(value));
    index_[key] = lru_.begin();
    byPath_[key.path] = lru_.begin();
    bytes_ += lru_.front().second->size();
    // Evicts from the least recently used end. With a budget of 100, 60 bytes cached and 50 added
    // make 110, so the old entry goes and 50 remain. The new entry survives, because a value above
    // the budget was turned away earlier.
    while (bytes_ > budget_ && !lru_.empty()) {
        auto& last = lru_.back();
        bytes_ -= last.second->size();
        index_.erase(last.first);
        byPath_.erase(last.first.path);
        lru_.pop_back();
    }
}

boost::asio::awaitable<std::shared_ptr<const std::string>> GzipCache::get(std::string path, int fd,
                                                                          std::uint64_t size,
                                                                          std::int64_t mtimeNs) {
    if (size > maxFileSize_) co_return nullptr;
    Key key{std::move(path), size, mtimeNs};
    if (auto hit = lookup(key)) co_return hit;
    // The worker reads the file the caller opened (never the name again, which
    // might lead elsewhere by now), through a descriptor of its own.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    auto work = [key, copy]() -> std::shared_ptr<const std::string> {
        bool ok = false;
        std::string plain = readWhole(copy, key.size, key.mtime, ok);
        if (!ok) return nullptr;
        std::string gz = gzipCompress(plain);
        if (gz.empty()) return nullptr;
        return std::make_shared<const std::string>(std::move(gz));
    };
    std::shared_ptr<const std::string> compressed =
        co_await offload(pool_.get_executor(), std::move(work));
    if (compressed) insert(key, compressed);
    co_return compressed;
}

std::size_t GzipCache::compressions() const {
    std::lock_guard lock(mutex_);
    return compressions_;
}

std::size_t GzipCache::cachedBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace http
