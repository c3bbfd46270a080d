#pragma once
// Gzip bytes of served files, compressed once per (path, size, modification
// time) on a worker pool and kept in a byte-bounded LRU cache. A changed file
// has a new key and is compressed again; the client sees the same bytes either way.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace http {

// Compresses `data` as a gzip member (zlib level 6). Empty on failure.
std::string gzipCompress(std::string_view data);

class GzipCache {
  public:
    // `budget`: bytes of compressed data kept; files larger than `maxFileSize`
    // are not compressed (they are sent as they are).
    GzipCache(std::size_t budget, std::size_t maxFileSize, std::size_t threads = 1);
    ~GzipCache();

    // The compressed file, or null when it cannot be compressed (too large,
    // unreadable, changed while read): the caller then sends the plain file.
    // `path` names the file in the cache; the bytes are read from `fd`, the
    // caller's open file (not taken over).
    boost::asio::awaitable<std::shared_ptr<const std::string>> get(std::string path, int fd,
                                                                   std::uint64_t size,
                                                                   std::int64_t mtimeNs);

    // Counters for tests and diagnostics.
    std::size_t compressions() const;
    std::size_t cachedBytes() const;

  private:
    struct Key {
        std::string path;
        std::uint64_t size;
        std::int64_t mtime;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    using Lru = std::list<std::pair<Key, std::shared_ptr<const std::string>>>;

    std::shared_ptr<const std::string> lookup(const Key& key);
    void insert(const Key& key, std::shared_ptr<const std::string> value);

    std::size_t budget_;
    std::size_t maxFileSize_;
    boost::asio::thread_pool pool_;
    mutable std::mutex mutex_;
    Lru lru_;
    std::unordered_map<Key, Lru::iterator, KeyHash> index_;
    std::unordered_map<std::string, Lru::iterator> byPath_;
    std::size_t bytes_ = 0;
    std::size_t compressions_ = 0;
};

}  // namespace http
