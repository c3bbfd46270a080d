/*
 * Exercises the certificate manager with certificates made on the spot and an authority address
 * that nobody answers, so no test depends on a real ACME server. The helper builds a key and
 * certificate in PEM form; tests parse it directly or write it into a cache folder under the
 * host's name, where the manager looks for it. The fixture owns that folder and the io_context,
 * and turns the asynchronous lookup into a blocking call. The last test puts the challenge handler
 * behind a loopback server and checks its answers over HTTP.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "../http/TestClient.hpp"
#include "lib/acme/Manager.hpp"

namespace {

namespace fs = std::filesystem;

// A self-signed certificate for `host`, valid for `days`, as "key PEM + cert PEM".
std::string selfSigned(const std::string& host, int days, EVP_PKEY* signWith = nullptr) {
    // The certificate always carries and is signed by this fresh key. Passing signWith changes
    // only the key written in front of it, which yields a bundle whose two halves do not match.
    auto key = acme::generateKey().value();
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Starting a minute in the past keeps the certificate valid at once, even if clocks differ by
    // a few seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    // A negative count gives an expired certificate: -1 puts the end 86400 seconds before now.
    X509_gmtime_adj(X509_getm_notAfter(cert), long(days) * 24 * 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + host).c_str());
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so the original extension is still ours to free.
    X509_EXTENSION_free(san);
    X509_sign(cert, key.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer refers to memory inside the BIO, so the text must be copied out before BIO_free.
    long size = BIO_get_mem_data(bio, &data);
    std::string certPem(data, static_cast<size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    return acme::keyToPem(signWith ? signWith : key.get()).value() + certPem;
}

TEST(Bundle, ParsesAndChecksTheKey) {
    auto bundle = acme::parseBundle(selfSigned("a.convoke.test", 30)).value();
    EXPECT_TRUE(acme::certificateNames(*bundle, "a.convoke.test"));
    EXPECT_FALSE(acme::certificateNames(*bundle, "b.convoke.test"));
    // One day of slack below the 30 requested keeps the comparison independent of the time the
    // test takes.
    EXPECT_GT(bundle->notAfter, std::chrono::system_clock::now() + std::chrono::hours(24 * 29));
    auto stranger = acme::generateKey().value();
    // The key parses and so does the certificate, but they do not belong together, so the bundle
    // is refused. The next check leaves the certificate out altogether.
    EXPECT_FALSE(acme::parseBundle(selfSigned("a.convoke.test", 30, stranger.get())));
    EXPECT_FALSE(acme::parseBundle(acme::keyToPem(stranger.get()).value()));
}

// An empty result means the name is refused. Upper case is folded and a single trailing dot
// dropped, while empty labels, slashes, spaces and '+' are rejected. Since cache files are named
// after hosts, this also stops a host from naming the account key file or a path outside the
// folder.
TEST(NormalizeHost, OnlyPlainDnsNamesPass) {
    const std::pair<const char*, const char*> cases[] = {
        {"Meet.Example.TEST.", "meet.example.test"},
        {"a-b_c.test", "a-b_c.test"},
        {"localhost", "localhost"},
        {"", ""},
        {"..", ""},
        {"a..b", ""},
        {"../etc/passwd", ""},
        {"a/b", ""},
        {"a b", ""},
        {".a", ""},
        {"acme_account+key", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(acme::normalizeHost(in), out) << in;
}

class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps parallel runs apart. Tests within one process share the path, so it
        // is cleared before as well as after each one.
        dir_ = fs::temp_directory_path() / ("convoke-acme-unit-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::shared_ptr<acme::Manager> manager(std::vector<std::string> hosts) {
        acme::ManagerOptions options;
        options.cacheDir = dir_;
        options.hosts = std::move(hosts);
        options.directoryUrl = "http://127.0.0.1:1/dir";  // nothing answers there
        return std::make_shared<acme::Manager>(context_, options);
    }

    // Runs the lookup to its end on the calling thread. The coroutine holds references to the
    // locals here, which stay valid because the function does not return until the result is
    // filled in.
    std::expected<std::shared_ptr<const acme::Bundle>, std::string> certificate(acme::Manager& m,
                                                                                std::string host) {
        std::optional<std::expected<std::shared_ptr<const acme::Bundle>, std::string>> out;
        boost::asio::co_spawn(
            context_, [&]() -> boost::asio::awaitable<void> { out = co_await m.certificate(host); },
            boost::asio::detached);
        // An io_context that ran out of work stays stopped, and run_one would then return at once
        // without doing anything. Restarting it lets one test make several lookups.
        context_.restart();
        while (!out) context_.run_one();
        return *out;
    }

    fs::path dir_;
    boost::asio::io_context context_;
};

TEST_F(ManagerTest, ServesCachedCertificatesAndRefusesNamesOutsideTheList) {
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the manager reads it.
    std::ofstream(dir_ / "a.convoke.test") << selfSigned("a.convoke.test", 30);
    auto m = manager({"A.convoke.test", "b.convoke.test"});
    // The list says "A.convoke.test" and the request ends in a dot; both must reduce to the name
    // of the cached file.
    auto cached = certificate(*m, "a.convoke.test.");
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_TRUE(acme::certificateNames(**cached, "a.convoke.test"));

    auto refused = certificate(*m, "evil.convoke.test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "acme/autocert: host \"evil.convoke.test\" not configured in HostWhitelist");
    EXPECT_EQ(certificate(*m, "").error(), "acme/autocert: missing server name");
    EXPECT_FALSE(certificate(*m, "../a.convoke.test"));

    // Allowed but not cached, and the authority is unreachable: an error, no certificate.
    auto unreachable = certificate(*m, "b.convoke.test");
    ASSERT_FALSE(unreachable);
    EXPECT_NE(unreachable.error().find("acme:"), std::string::npos) << unreachable.error();
    // The account key was created and kept private even though the order failed.
    ASSERT_TRUE(fs::exists(dir_ / "acme_account+key"));
    // Masking with others_read leaves none only if that bit is clear.
    EXPECT_EQ(fs::status(dir_ / "acme_account+key").permissions() & fs::perms::others_read,
              fs::perms::none);
}

TEST_F(ManagerTest, ExpiredOrForeignCacheEntriesAreNotServed) {
    std::ofstream(dir_ / "a.convoke.test") << selfSigned("other.convoke.test", 30);
    auto m = manager({});
    EXPECT_FALSE(
        certificate(*m, "a.convoke.test"));  // names another host: re-ordered (and fails here)
    std::ofstream(dir_ / "c.convoke.test") << selfSigned("c.convoke.test", -1);
    EXPECT_FALSE(certificate(*m, "c.convoke.test"));  // expired
}

TEST_F(ManagerTest, ChallengeListenerRedirectsGetAndHeadOnly) {
    auto m = manager({});
    auto router = std::make_shared<http::Router>();
    // Mounted at the root, the handler receives the ordinary paths as well as the challenge ones.
    router->handle("/", m->challengeHandler());
    testing_http::LoopbackServer server(router);
    using testing_http::fetch;
    using testing_http::header;
    namespace bhttp = boost::beast::http;

    // The port is dropped from the Host header because the redirect goes to the default HTTPS
    // port. Path and query are kept.
    auto get =
        fetch(server.port(), {bhttp::verb::get, "/room/1?x=y", {{"Host", "meet.test:80"}}, {}});
    EXPECT_EQ(get.result_int(), 302);
    EXPECT_EQ(header(get, "Location"), "https://meet.test/room/1?x=y");
    // The colons inside an IPv6 address must not be taken for the port separator: "[::1]:8080"
    // becomes "[::1]".
    auto head = fetch(server.port(), {bhttp::verb::head, "/", {{"Host", "[::1]:8080"}}, {}});
    EXPECT_EQ(head.result_int(), 302);
    EXPECT_EQ(header(head, "Location"), "https://[::1]/");
    auto post = fetch(server.port(), {bhttp::verb::post, "/api", {{"Host", "meet.test"}}, "{}"});
    EXPECT_EQ(post.result_int(), 400);
    EXPECT_EQ(post.body(), "Use HTTPS");
    // An unknown token gets a 404 rather than a redirect.
    auto token =
        fetch(server.port(), {bhttp::verb::get, "/.well-known/acme-challenge/nope", {}, {}});
    EXPECT_EQ(token.result_int(), 404);
}

}  // namespace
