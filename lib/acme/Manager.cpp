/*
 * Serves TLS handshakes with certificates and answers the HTTP challenges that come with ordering
 * them. prepare() calls certificate(), which checks the name, tries memory and disk, and falls
 * back to obtainShared(). There one Pending entry per host merges concurrent requests into one
 * order, which blocks the single worker thread while the coroutines wait. mutex_ guards the
 * certificate, pending and token maps and stopped_, because the worker and the io_context both use
 * them. Renewal feeds due certificates into the same path. The manager must be owned by a
 * shared_ptr, since its methods call shared_from_this().
 */
#include "lib/acme/Manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "lib/http/Offload.hpp"
#include "lib/http/Url.hpp"
#include "lib/logging/Log.hpp"

namespace acme {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The "+" cannot occur in a name that normalizeHost() accepts, so a host's certificate file cannot
// collide with the account key.
constexpr const char* kAccountKeyFile = "acme_account+key";

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// One order in flight for a host; every handshake that needs it waits here.
struct Manager::Pending {
    std::mutex mutex;
    bool done = false;
    Result result;
    std::vector<std::function<void(Result)>> waiters;

    // Marks the order done and takes the waiters out in one locked step, then calls them with the
    // lock released. Each waiter gets its own copy of the result.
    void finish(Result value) {
        std::vector<std::function<void(Result)>> toWake;
        {
            std::lock_guard lock(mutex);
            done = true;
            result = value;
            toWake.swap(waiters);
        }
        for (auto& wake : toWake) wake(value);
    }

    // Suspends the calling coroutine until finish() has a result. The initiation captures this, so
    // the caller must keep the Pending alive meanwhile, as obtainShared() does with its local
    // shared_ptr.
    asio::awaitable<Result> wait() {
        // Named initiation and result: GCC 12 mishandles temporaries in `co_return co_await`.
        auto initiation = [this](auto handler) {
            // std::function needs a copyable callable, but the coroutine's completion handler is
            // move-only, so it lives behind a shared_ptr.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto wake = [shared](Result value) {
                // finish() runs on the worker thread. Posting to the handler's own executor
                // resumes the coroutine where it belongs and not on the worker.
                auto home = asio::get_associated_executor(*shared);
                asio::post(home, [shared, value = std::move(value)]() mutable {
                    std::move (*shared)(std::move(value));
                });
            };
            // Testing done and adding the waiter under one lock closes the gap in which finish()
            // could run between the two and leave this waiter asleep forever.
            std::unique_lock lock(mutex);
            if (done) {
                Result value = result;
                lock.unlock();
                wake(std::move(value));
                return;
            }
            waiters.push_back(std::move(wake));
        };
        Result value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
            initiation, asio::use_awaitable);
        co_return value;
    }
};

// Produces the one spelling used as map key and cache file name: "Example.COM." becomes
// "example.com". One trailing dot is dropped before the 253 character limit applies. Labels hold 1
// to 63 characters, so "a..b" fails at its second dot, where label is 0, and "a.." fails after the
// loop.
std::string normalizeHost(std::string_view name) {
    std::string host(name);
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || host.size() > 253) return {};
    // A DNS name only: it also names a cache file, so nothing else may pass.
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return {};
            label = 0;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return {};
        if (++label > 63) return {};
    }
    if (label == 0) return {};
    return host;
}

Manager::Manager(asio::io_context& context, ManagerOptions options)
    : context_(context), options_(std::move(options)), renewTimer_(context) {
    // An entry that does not normalize stays as written. It cannot equal a normalized host, but it
    // keeps the list non-empty; an empty list would make allowed() accept any name.
    for (auto& host : options_.hosts) {
        std::string normalized = normalizeHost(host);
        if (!normalized.empty()) host = normalized;
    }
}

Manager::~Manager() {
    // Orders still queued are dropped, and join() waits for one that is running. This has to
    // happen in the destructor body: client_, mutex_ and the maps are declared after worker_ and
    // would be destroyed before the pool's own destructor joined the thread.
    worker_.stop();
    worker_.join();
}

std::expected<void, std::string> Manager::allowed(const std::string& host) const {
    if (options_.hosts.empty()) return {};
    if (std::find(options_.hosts.begin(), options_.hosts.end(), host) != options_.hosts.end())
        return {};
    return std::unexpected("acme/autocert: host \"" + host + "\" not configured in HostWhitelist");
}

std::optional<std::string> Manager::keyAuthorization(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

// A cache file is taken into memory once it parses and covers the host. Expiry is not judged here:
// an expired certificate is returned too, and certificate() compares the dates. The lock is not
// held during the file read, so other threads need not wait for the disk.
std::shared_ptr<const Bundle> Manager::cached(const std::string& host) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = certificates_.find(host); it != certificates_.end()) return it->second;
    }
    auto text = readFile(options_.cacheDir / host);
    if (!text) return nullptr;
    auto bundle = parseBundle(*text);
    if (!bundle || !certificateNames(**bundle, host)) {
        LOG("acme: ignoring unusable cached certificate for", host + ":",
            bundle ? "name mismatch" : bundle.error());
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    certificates_[host] = *bundle;
    return *bundle;
}

asio::awaitable<std::expected<std::shared_ptr<const Bundle>, std::string>> Manager::certificate(
    std::string name) {
    std::string host = normalizeHost(name);
    if (name.empty()) co_return std::unexpected(std::string("acme/autocert: missing server name"));
    if (host.empty())
        co_return std::unexpected("acme/autocert: server name \"" + name + "\" is not a DNS name");
    // Checking the allow-list first means that a refused name causes neither a disk read nor an
    // order.
    if (auto permitted = allowed(host); !permitted) co_return std::unexpected(permitted.error());
    auto bundle = cached(host);
    // A certificate close to expiry is still served until notAfter; an expired or absent one makes
    // the caller wait for an order.
    if (bundle && bundle->notAfter > std::chrono::system_clock::now()) co_return bundle;
    co_return co_await obtainShared(host);
}

asio::awaitable<std::expected<void, std::string>> Manager::prepare(SSL* ssl,
                                                                   std::string serverName) {
    auto bundle = co_await certificate(std::move(serverName));
    if (!bundle) co_return std::unexpected(bundle.error());
    const auto& chain = (*bundle)->chain;
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    // Entry 0 is the host's own certificate, so a chain of three pushes entries 1 and 2. The stack
    // borrows pointers that the bundle owns, and front() below needs a non-empty chain.
    for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(intermediates, chain[i].get());
    int ok = SSL_use_cert_and_key(ssl, chain.front().get(), (*bundle)->key.get(), intermediates, 1);
    sk_X509_free(intermediates);  // SSL took its own references
    if (ok != 1) co_return std::unexpected("install certificate: " + openSslError());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<Manager::Result> Manager::obtainShared(std::string host) {
    std::shared_ptr<Pending> pending;
    bool starter = false;
    {
        std::lock_guard lock(mutex_);
        // operator[] inserts an empty slot for a new host. The caller that finds it empty becomes
        // the starter; later callers share its Pending and only wait.
        auto& slot = pending_[host];
        if (!slot) {
            slot = std::make_shared<Pending>();
            starter = true;
        }
        pending = slot;
    }
    if (starter) {
        auto self = shared_from_this();
        // The job holds its own references to the manager and the Pending, so it does not depend
        // on the coroutine that posted it. With one worker thread, orders for different hosts
        // queue up.
        asio::post(worker_, [self, host, pending] {
            Result result = self->obtainBlocking(host);
            {
                // The entry is removed and the certificate published under one lock, so no other
                // thread sees the order gone but its certificate not yet there. A failure leaves
                // an older certificate in place, and the next request starts a new order.
                std::lock_guard lock(self->mutex_);
                self->pending_.erase(host);
                if (result) self->certificates_[host] = *result;
            }
            pending->finish(std::move(result));
            // The last reference must not be dropped here: the destructor joins this thread.
            auto& context = self->context_;
            asio::post(context, [self = std::move(self)] {});
        });
    }
    co_return co_await pending->wait();
}

std::expected<void, std::string> Manager::storeFile(const std::string& name,
                                                    const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(options_.cacheDir, ec);
    if (ec) return std::unexpected("create " + options_.cacheDir.string() + ": " + ec.message());
    ::chmod(options_.cacheDir.c_str(), 0700);
    auto path = options_.cacheDir / name;
    // The text goes to a temporary file in the same directory, is flushed, and is then renamed
    // over the target. rename() replaces the file in one step, so cached() reads the old or the
    // new content and not a half-written one.
    auto temporary = options_.cacheDir / (name + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("write " + temporary.string() + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    bool ok = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected("write " + path.string() + ": " + std::strerror(errno));
    }
    return {};
}

// The client is created on the first order and then kept. If the account key cannot be loaded,
// generated or stored, client_ stays null and the next order tries again.
Manager::Result Manager::obtainBlocking(const std::string& host) {
    if (!client_) {
        Key accountKey;
        if (auto pem = readFile(options_.cacheDir / kAccountKeyFile)) {
            auto key = keyFromPem(*pem);
            // A key file that does not parse stops the order and is not overwritten with a new
            // key.
            if (!key) return std::unexpected("acme: cached account key: " + key.error());
            accountKey = std::move(*key);
        } else {
            auto key = generateKey();
            if (!key) return std::unexpected("acme: " + key.error());
            auto pemText = keyToPem(key->get());
            if (!pemText) return std::unexpected("acme: " + pemText.error());
            // The key is stored before its first use, so that a restart finds the same account
            // key.
            if (auto stored = storeFile(kAccountKeyFile, *pemText); !stored)
                return std::unexpected("acme: " + stored.error());
            accountKey = std::move(*key);
        }
        client_ = std::make_unique<Client>(ClientOptions{options_.directoryUrl, options_.caFile},
                                           std::move(accountKey));
    }
    // The first callback publishes a token for challengeHandler() to answer with, the second
    // withdraws it. Both lock mutex_, so obtain() must be called without holding it.
    ChallengeResponder responder{
        [this](const std::string& token, const std::string& keyAuthorization) {
            std::lock_guard lock(mutex_);
            tokens_[token] = keyAuthorization;
        },
        [this](const std::string& token) {
            std::lock_guard lock(mutex_);
            tokens_.erase(token);
        }};
    LOG("acme: obtaining a certificate for", host);
    auto pem = client_->obtain({host}, responder);
    if (!pem) {
        LOG("acme: certificate for", host, "failed:", pem.error());
        return std::unexpected("acme: " + pem.error());
    }
    auto bundle = parseBundle(*pem);
    if (!bundle) return std::unexpected("acme: issued certificate: " + bundle.error());
    // A failed write is only logged: the certificate is still returned and served from memory, but
    // a restart would not find it on disk.
    if (auto stored = storeFile(host, *pem); !stored)
        LOG("acme: cannot cache certificate:", stored.error());
    LOG("acme: certificate for", host, "issued");
    return *bundle;
}

// Looks at certificates held in memory; one that exists on disk alone is considered after a
// handshake has loaded it. With renewBefore at 30 days, a certificate with 29 days left is due and
// one with 31 is not.
void Manager::renewDue() {
    std::vector<std::string> due;
    {
        std::lock_guard lock(mutex_);
        auto horizon = std::chrono::system_clock::now() + options_.renewBefore;
        for (const auto& [host, bundle] : certificates_)
            if (bundle->notAfter < horizon && !pending_.contains(host)) due.push_back(host);
    }
    // The orders start after the lock is released, because obtainShared() takes mutex_ itself and
    // the mutex is not recursive. After a failure the certificate is still due, so the next timer
    // check tries again.
    for (const auto& host : due) {
        asio::co_spawn(
            context_,
            [self = shared_from_this(), host]() -> asio::awaitable<void> {
                auto renewed = co_await self->obtainShared(host);
                if (!renewed)
                    LOG("acme: renewal for", host, "failed; keeping the current certificate");
            },
            asio::detached);
    }
}

// Waits one interval, checks, and arms itself again, so the first check comes one interval after
// the start. The weak reference keeps a waiting timer from holding the manager alive.
void Manager::armRenewal() {
    renewTimer_.expires_after(options_.renewCheckInterval);
    renewTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        {
            // Cancelling cannot recall a wait whose handler is already queued as successful; the
            // flag catches that case.
            std::lock_guard lock(self->mutex_);
            if (self->stopped_) return;
        }
        self->renewDue();
        self->armRenewal();
    });
}

void Manager::startRenewal() {
    asio::post(context_, [self = shared_from_this()] { self->armRenewal(); });
}

void Manager::stop() {
    {
        // The flag is set before the cancel is posted and is not reset, so a later startRenewal()
        // would end at its first wake-up.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    asio::post(context_, [self = shared_from_this()] { self->renewTimer_.cancel(); });
}

http::HandlerPtr Manager::challengeHandler() {
    // The handler may outlive the manager. Challenge requests then get a 404, while the redirect
    // below does not need the manager at all.
    std::weak_ptr<Manager> weak = weak_from_this();
    return http::makeHandler([weak](http::Exchange& exchange) -> asio::awaitable<void> {
        constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
        const std::string& path = exchange.path();
        if (path.starts_with(kPrefix)) {
            auto self = weak.lock();
            auto answer = self ? self->keyAuthorization(path.substr(kPrefix.size())) : std::nullopt;
            if (!answer) {
                co_await exchange.respondText(bhttp::status::not_found,
                                              "acme/autocert: certificate cache miss");
                co_return;
            }
            http::StringResponse response(bhttp::status::ok, 11);
            response.set(bhttp::field::content_type, "text/plain");
            response.body() = *answer;
            response.prepare_payload();
            co_await exchange.write(response);
            co_return;
        }
        if (exchange.method() != bhttp::verb::get && exchange.method() != bhttp::verb::head) {
            co_await exchange.respondText(bhttp::status::bad_request, "Use HTTPS");
            co_return;
        }
        std::string host;
        if (auto it = exchange.request().find(bhttp::field::host); it != exchange.request().end())
            host = it->value();
        // Drop the port: the HTTPS listener has its own.
        if (!host.empty() && host.front() == '[') {
            // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:80"
            // gives "[::1]", while "example.com:80" is cut at its last colon.
            host = host.substr(0, host.find(']') + 1);
        } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
            host.erase(colon);
        }
        std::string target = "https://" + host + exchange.rawPath();
        if (exchange.hasQuery()) target += "?" + exchange.rawQuery();
        http::StringResponse response(bhttp::status::found, 11);
        response.set(bhttp::field::location, target);
        if (exchange.method() == bhttp::verb::get) {
            response.set(bhttp::field::content_type, "text/html; charset=utf-8");
            // The target contains text sent by the client, so it is escaped before it enters the
            // HTML.
            response.body() = "<a href=\"" + http::htmlEscape(target) + "\">Found</a>.\n\n";
        }
        response.prepare_payload();
        co_await exchange.write(response);
    });
}

}  // namespace acme
