// The node with in-process transports: command handling, handler order,
// delivery order under concurrent subscribe and publish, and the ways a
// connection ends.
#include <gtest/gtest.h>
#include <algorithm>

#include <condition_variable>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/logging/LogCapture.hpp"
#include "lib/realtime/Node.hpp"
#include "lib/realtime/WriteQueue.hpp"

namespace realtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Polls on the calling thread: the condition is tested before the clock, so one that already holds
// returns without a sleep, and a failing one is retried about every 2 ms until the deadline. The
// condition runs while the node's threads work, so what it reads should be atomic or locked.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Records what the session writes (JSON framing); when stalled, frames pile
// up in a real write queue as behind a client that does not read.
class FakeTransport : public Transport {
  public:
    // One argument sets two things: a limit of 0 means frames are parsed and recorded, while a
    // limit above 0 sends them to the queue and is also that queue's bound.
    explicit FakeTransport(bool emulation = false, size_t stalledLimit = 0)
        : emulation_(emulation), stalled_(stalledLimit > 0), queue_(stalledLimit) {}

    std::string_view Name() const override {
        return emulation_ ? kTransportHttpStream : kTransportWebSocket;
    }
    ProtocolType Protocol() const override { return ProtocolType::json; }
    bool Emulation() const override { return emulation_; }
    // The closed check comes first, so nothing is recorded or queued after Close. A frame that is
    // not valid JSON makes the parse throw instead of being stored.
    WriteStatus Write(Frame frame) override {
        std::lock_guard lock(mutex_);
        if (closed_) return WriteStatus::closed;
        if (stalled_) {
            bool wake = false;
            // The wake flag is dropped because no writer thread waits on this queue. The status of
            // Push goes back to the session, which is how a full queue becomes visible to it.
            return queue_.Push(std::move(frame), wake);
        }
        replies_.push_back(json::parse(*frame));
        return WriteStatus::ok;
    }
    // The first disconnect is kept when Close is called again, so a test sees the reason that
    // ended the connection. The flush flag is that of the latest call.
    void Close(const Disconnect& disconnect, bool flush) override {
        std::lock_guard lock(mutex_);
        if (!closed_) closed_ = disconnect;
        flushed_ = flush;
    }
    uint64_t BytesQueued() const override { return queue_.Pushed(); }
    uint64_t BytesSent() const override { return queue_.Taken(); }
    void ResumeReading() override { ++resumed; }

    // Atomic because the node may raise it from another thread while a test reads it.
    std::atomic<int> resumed{0};

    // A stalled client starts reading: what waited goes out.
    void Drain() {
        // What is taken is thrown away and not added to the replies, so Replies() stays empty on a
        // stalled transport even after draining. Tests on such a transport look at the byte counts
        // and at Closed() instead.
        std::lock_guard lock(mutex_);
        (void)queue_.Take();
    }

    // Returns a copy made under the lock, so a test can walk the frames while the session goes on
    // writing. Two calls may therefore see different lengths.
    std::vector<json> Replies() const {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::optional<Disconnect> Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Finds the first frame with this id. Frames without an id, such as pushes and pings, count as
    // id 0, so 0 must not be used as a command id in these tests.
    std::optional<json> Reply(uint32_t id) const {
        for (const auto& r : Replies())
            if (r.value("id", 0u) == id) return r;
        return std::nullopt;
    }
    bool Flushed() const {
        std::lock_guard lock(mutex_);
        return flushed_;
    }

  private:
    mutable std::mutex mutex_;
    bool emulation_;
    bool stalled_;
    WriteQueue queue_;
    std::vector<json> replies_;
    // Serves as both the flag and the reason: empty means the connection is open.
    std::optional<Disconnect> closed_;
    bool flushed_ = false;
};

class NodeTest : public ::testing::Test {
  protected:
    // The defaults are set before adjust runs, so a test can replace any of them, callbacks
    // included. A failed assertion in here leaves this function but not the test that called it.
    void start(std::function<void(NodeOptions&)> adjust = {}) {
        NodeOptions options;
        options.handlerThreads = 3;
        options.tickInterval = 10ms;
        options.pingInterval = 0ms;
        // The token becomes the user id, so connect(transport, "u1") gives a client whose UserID()
        // is "u1".
        options.onConnecting =
            [](const ConnectEvent& event) -> std::expected<ConnectReply, Rejection> {
            ConnectReply reply;
            reply.credentials.userId = event.token;
            return reply;
        };
        // The fixture's handlers are read when a client connects, not when the node starts, so
        // they must be filled in before connect(). A test that replaces onConnect loses them.
        options.onConnect = [this](const std::shared_ptr<Client>& client) {
            client->SetHandlers(handlers);
        };
        if (adjust) adjust(options);
        node = std::make_unique<Node>(std::move(options));
        ASSERT_TRUE(node->Run());
    }
    // The node is null when a test ends before start() has built it.
    void TearDown() override {
        if (node) node->Shutdown();
    }

    // Uses id 1 and waits for its reply, so further commands in a test begin at id 2. It needs a
    // transport that records replies: with a stalled one the wait would time out, which is why
    // those tests call NewClient and HandleMessage themselves.
    std::shared_ptr<Client> connect(const std::shared_ptr<FakeTransport>& transport,
                                    const std::string& user) {
        auto client = node->NewClient(transport);
        // The nested braces build objects from key and value pairs: for "u1" the text is
        // {"connect":{"token":"u1"},"id":1}.
        client->HandleMessage(json{{"id", 1}, {"connect", {{"token", user}}}}.dump());
        EXPECT_TRUE(eventually([&] { return transport->Reply(1).has_value(); }));
        return client;
    }

    // The data travels to the client in the subscribe result, where the ordering test compares it
    // as parsed JSON, so its spacing does not matter.
    static SubscribeOptions defaultOptions() {
        SubscribeOptions options;
        options.enableRecovery = true;
        options.data = R"({"msg": "welcome"})";
        return options;
    }

    ClientHandlers handlers;
    std::unique_ptr<Node> node;
};

TEST_F(NodeTest, ConnectRunsTheHandlersOffTheCallerAndIdentifiesTheClient) {
    std::thread::id handlerThread;
    std::shared_ptr<Client> connected;
    // Replaces the fixture's onConnect, so no handlers are installed on this client; none are
    // needed, as it sends nothing after the connect.
    start([&](NodeOptions& options) {
        options.onConnect = [&](const std::shared_ptr<Client>& client) {
            handlerThread = std::this_thread::get_id();
            connected = client;
        };
    });
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    ASSERT_TRUE(eventually([&] { return connected != nullptr; }));
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_EQ(connected, client);
    EXPECT_EQ(client->UserID(), "u1");
    EXPECT_EQ(client->TransportName(), "websocket");
    EXPECT_EQ(client->ProtocolName(), "json");
    EXPECT_EQ((*transport->Reply(1))["connect"]["client"], client->ID());
}

TEST_F(NodeTest, WhatTheConnectingHandlerKeepsForTheAppIsNeverSent) {
    std::string kept;
    start([&](NodeOptions& options) {
        options.onConnecting =
            [](const ConnectEvent& event) -> std::expected<ConnectReply, Rejection> {
            ConnectReply reply;
            reply.credentials.userId = "seat-1";
            // The state is read back with any_cast<std::string>, which throws unless exactly a
            // std::string was stored.
            reply.appState = std::string("found by " + event.token);
            return reply;
        };
        options.onConnect = [&](const std::shared_ptr<Client>& client) {
            kept = std::any_cast<std::string>(client->AppState());
        };
    });
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "secret-key");
    ASSERT_TRUE(eventually([&] { return !kept.empty(); }));
    EXPECT_EQ(kept, "found by secret-key");
    // The user id differs from the token on purpose. Were they equal, the token could legitimately
    // show up in a reply and the search below would prove nothing.
    EXPECT_EQ(client->UserID(), "seat-1");
    for (const auto& reply : transport->Replies())
        EXPECT_EQ(reply.dump().find("secret-key"), std::string::npos);
}

TEST_F(NodeTest, AnythingBeforeConnectIsABadRequest) {
    start();
    auto transport = std::make_shared<FakeTransport>();
    auto client = node->NewClient(transport);
    // A well-formed command, so the close with 3501 comes from its place before the connect and
    // not from its syntax.
    client->HandleMessage(R"({"id":1,"subscribe":{"channel":"c"}})");
    ASSERT_TRUE(eventually([&] { return transport->Closed().has_value(); }));
    EXPECT_EQ(transport->Closed()->code, 3501u);
    // Closing the transport and leaving the node's count are separate steps, hence a second wait.
    EXPECT_TRUE(eventually([&] { return node->NumClients() == 0; }));
}

TEST_F(NodeTest, RefusedConnectAnswersTheErrorOrClosesWithTheCode) {
    start([](NodeOptions& options) {
        // A Rejection carries either a disconnect or an error. The token "close" picks the
        // disconnect, which ends the connection with its code; other tokens pick the error, which
        // is sent as the reply to the connect.
        options.onConnecting =
            [](const ConnectEvent& event) -> std::expected<ConnectReply, Rejection> {
            if (event.token == "close") return std::unexpected(Rejection(DisconnectInvalidToken()));
            return std::unexpected(Rejection(ErrorUnauthorized()));
        };
    });
    auto answered = std::make_shared<FakeTransport>();
    // The returned client is a temporary that goes at the end of this statement, so the session
    // must be kept alive by the node until it has answered.
    node->NewClient(answered)->HandleMessage(R"({"id":1,"connect":{"token":"x"}})");
    ASSERT_TRUE(eventually([&] { return answered->Reply(1).has_value(); }));
    EXPECT_EQ((*answered->Reply(1))["error"]["code"], 101);

    auto closed = std::make_shared<FakeTransport>();
    node->NewClient(closed)->HandleMessage(R"({"id":1,"connect":{"token":"close"}})");
    ASSERT_TRUE(eventually([&] { return closed->Closed().has_value(); }));
    EXPECT_EQ(*closed->Closed(), DisconnectInvalidToken());
}

TEST_F(NodeTest, EventsOfAClientRunInOrderAndTheAnswerPrecedesLaterMessages) {
    std::atomic<bool> subscribedWhenPublishing{false};
    // Assigned after connect() returns and before the first command is sent, so both handlers find
    // it set when they run.
    std::weak_ptr<Client> weak;
    handlers.onSubscribe = [&](const SubscribeEvent&, SubscribeCallback cb) {
        std::this_thread::sleep_for(50ms);  // a slow handler holds only this client
        // The answer is given before Send, and the message must then reach the transport after the
        // subscribe result. Swapping the two calls would change the order expected below.
        cb(defaultOptions());
        if (auto client = weak.lock()) (void)client->Send(R"({"after":"subscribe"})");
    };
    handlers.onPublish = [&](const PublishEvent& event, PublishCallback cb) {
        if (auto client = weak.lock())
            subscribedWhenPublishing = client->IsSubscribed(event.channel);
        cb(PublishReply{});
    };
    start();
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    weak = client;
    // Two commands in one message, separated by a newline. The publish is thus already waiting
    // while the subscribe handler sleeps, and it would overtake the subscribe if the events of a
    // client did not run one after another.
    client->HandleMessage(R"({"id":2,"subscribe":{"channel":"c"}})"
                          "\n"
                          R"({"id":3,"publish":{"channel":"c","data":{"x":1}}})");
    ASSERT_TRUE(eventually([&] { return transport->Reply(3).has_value(); }));
    EXPECT_TRUE(subscribedWhenPublishing);

    std::vector<std::string> order;
    // Turns the frames into labels in the order they were written. The connect reply matches none
    // of the tests and is left out.
    for (const auto& r : transport->Replies()) {
        if (r.contains("subscribe")) order.push_back("subscribe-result");
        if (r.contains("push") && r["push"].contains("message")) order.push_back("message");
        if (r.contains("push") && r["push"].contains("pub")) order.push_back("publication");
        if (r.contains("publish")) order.push_back("publish-result");
    }
    // The publisher is subscribed to the channel itself, so it receives its own publication, and
    // it does so before the result of its publish.
    EXPECT_EQ(order, (std::vector<std::string>{"subscribe-result", "message", "publication",
                                               "publish-result"}));
    EXPECT_EQ((*transport->Reply(2))["subscribe"]["data"], json::parse(R"({"msg":"welcome"})"));
}

TEST_F(NodeTest, PublicationLeftUnansweredIsNeitherAcknowledgedNorForwarded) {
    std::atomic<int> seen{0};
    handlers.onSubscribe = [](const SubscribeEvent&, SubscribeCallback cb) {
        cb(SubscribeOptions{});
    };
    // The callback is neither called nor kept. The session must drop the publication and still go
    // on to the next command.
    handlers.onPublish = [&](const PublishEvent& event, PublishCallback) {
        EXPECT_EQ(event.data, R"({"x":1})");
        ++seen;
    };
    start();
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    // The ping comes last as a marker: commands are handled in order, so once id 4 is answered the
    // publish with id 3 has been dealt with, and its missing reply is final rather than late.
    client->HandleMessage(R"({"id":2,"subscribe":{"channel":"c"}})"
                          "\n"
                          R"({"id":3,"publish":{"channel":"c","data":{"x":1}}})"
                          "\n"
                          R"({"id":4,"ping":{}})");
    ASSERT_TRUE(eventually([&] { return transport->Reply(4).has_value(); }));
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(transport->Reply(3));
    for (const auto& r : transport->Replies())
        EXPECT_FALSE(r.contains("push") && r["push"].contains("pub"));
}

TEST_F(NodeTest, MissingHandlersAndRefusalsAreAnswered) {
    handlers.onSubscribe = [](const SubscribeEvent& e, SubscribeCallback cb) {
        if (e.channel == "closed")
            cb(std::unexpected(ErrorPermissionDenied()));
        else
            cb(SubscribeOptions{});
    };
    start();
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    // Waiting for id 7 covers the earlier replies as well, since they are answered in order; the
    // dereferences below rely on that.
    client->HandleMessage(R"({"id":2,"subscribe":{"channel":"closed"}})"
                          "\n"
                          R"({"id":3,"publish":{"channel":"c","data":1}})"
                          "\n"
                          R"({"id":4,"subscribe":{"channel":"open"}})"
                          "\n"
                          R"({"id":5,"subscribe":{"channel":"open"}})"
                          "\n"
                          R"({"id":6,"presence":{"channel":"open"}})"
                          "\n"
                          R"({"id":7,"rpc":{"method":"m"}})");
    ASSERT_TRUE(eventually([&] { return transport->Reply(7).has_value(); }));
    // Id 2 is refused by the handler (103), id 5 asks for a channel already held (105), and ids 3,
    // 6 and 7 need handlers that were not set (108). Id 4 is absent because it succeeds.
    const struct {
        uint32_t id;
        int code;
    } expected[] = {{2, 103}, {3, 108}, {5, 105}, {6, 108}, {7, 108}};
    for (const auto& e : expected)
        EXPECT_EQ((*transport->Reply(e.id))["error"]["code"], e.code) << e.id;
    EXPECT_FALSE(transport->Reply(4)->contains("error"));
    EXPECT_FALSE(client->IsSubscribed("closed"));
    EXPECT_TRUE(client->IsSubscribed("open"));
}

// Publications racing with subscribes: every subscriber gets each publication
// after its subscribe position exactly once, in order.
TEST_F(NodeTest, SubscribingWhilePublishingLosesAndRepeatsNothing) {
    handlers.onSubscribe = [](const SubscribeEvent&, SubscribeCallback cb) {
        cb(defaultOptions());
    };
    start();
    constexpr uint64_t kPublications = 1500;
    constexpr int kClients = 6;
    std::vector<std::shared_ptr<FakeTransport>> transports;
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        transports.push_back(std::make_shared<FakeTransport>());
        clients.push_back(connect(transports.back(), "u" + std::to_string(i)));
    }
    std::thread publisher([&] {
        // Publications with history carry an offset. This thread is the sole publisher on the
        // channel, so the offsets run from 1 to 1500 in the order of the loop.
        PublishOptions history;
        history.historySize = 10;
        history.historyTtl = 60s;
        // A failed assertion here ends this lambda, and so the thread, but not the test body,
        // which still reaches join().
        for (uint64_t i = 1; i <= kPublications; ++i)
            ASSERT_TRUE(node->Publish("race", json{{"i", i}}.dump(), history));
    });
    for (int i = 0; i < kClients; ++i) {
        // The pauses are 0, 300, 600 microseconds and so on up to 1500, so the six subscribes
        // spread over at least 4.5 ms and meet the publisher at different offsets.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
        clients[i]->HandleMessage(R"({"id":2,"subscribe":{"channel":"race"}})");
    }
    publisher.join();
    for (int i = 0; i < kClients; ++i) {
        auto& transport = *transports[i];
        // The publisher being done does not mean that delivery is, so wait until the last frame
        // written is the publication with offset 1500.
        ASSERT_TRUE(eventually([&] {
            auto replies = transport.Replies();
            return !replies.empty() && replies.back().contains("push") &&
                   replies.back()["push"]["pub"].value("offset", 0u) == kPublications;
        })) << i;
        uint64_t position = 0;
        std::vector<uint64_t> delivered;
        for (const auto& r : transport.Replies()) {
            // The offset in the subscribe result is the position from which live delivery starts.
            // A result without one counts as 0, the position before the first publication.
            if (r.value("id", 0u) == 2) position = r["subscribe"].value("offset", 0u);
            if (r.contains("push")) delivered.push_back(r["push"]["pub"]["offset"]);
        }
        // A client that subscribed at position 400 must have 1100 pushes, with offsets 401 to
        // 1500. The count alone would miss a gap made up for by a repeat, so the loop below
        // compares offset by offset.
        ASSERT_EQ(delivered.size(), kPublications - position) << i;
        for (size_t k = 0; k < delivered.size(); ++k)
            ASSERT_EQ(delivered[k], position + 1 + k) << i;
    }
}

// Leaving from the front, the middle and the end of a channel's subscriber
// list: every remaining client still gets each publication, once.
TEST_F(NodeTest, UnsubscribingAnyClientKeepsTheOthersDelivered) {
    handlers.onSubscribe = [](const SubscribeEvent&, SubscribeCallback cb) {
        cb(defaultOptions());
    };
    start();
    std::vector<std::shared_ptr<FakeTransport>> transports;
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        transports.push_back(std::make_shared<FakeTransport>());
        clients.push_back(connect(transports.back(), "u" + std::to_string(i)));
        clients.back()->HandleMessage(R"({"id":2,"subscribe":{"channel":"room"}})");
        // Waiting for each subscribe before starting the next makes the clients join in index
        // order, so 0 is the front of the list, 2 the middle and 4 the end.
        ASSERT_TRUE(eventually([&] { return transports.back()->Reply(2).has_value(); }));
    }
    const auto pushes = [&](int i) {
        int count = 0;
        for (const auto& r : transports[i]->Replies())
            count += r.contains("push") && r["push"].contains("pub");
        return count;
    };
    std::vector<bool> subscribed(5, true);
    int published = 0;
    // The unsubscribe is confirmed before the publish, so a publication reaching the leaving
    // client would be an error and not a race.
    for (const int leaving : {2, 0, 4}) {
        clients[leaving]->HandleMessage(R"({"id":3,"unsubscribe":{"channel":"room"}})");
        ASSERT_TRUE(eventually([&] { return transports[leaving]->Reply(3).has_value(); }));
        subscribed[leaving] = false;
        ASSERT_TRUE(node->Publish("room", R"({"n":1})"));
        ++published;
        for (int i = 0; i < 5; ++i) {
            if (!subscribed[i]) continue;
            // The counts are compared for equality, so a publication delivered twice in an earlier
            // round leaves a client ahead of the total and makes this wait time out.
            ASSERT_TRUE(eventually([&] { return pushes(i) == published; })) << "client " << i;
        }
    }
    // Clients 1 and 3 remain.
    EXPECT_EQ(node->NumSubscribers("room"), 2u);
    EXPECT_EQ(pushes(2), 0);  // left before the first publication
    // Client 4 left in the third round, after receiving the publications of the first two.
    EXPECT_EQ(pushes(4), 2);
}

TEST_F(NodeTest, ForceDisconnectIsTerminalAndEndsTheSession) {
    std::optional<Disconnect> reported;
    // onDisconnect runs on a thread of the node, so the test reads what it reported under this
    // lock.
    std::mutex m;
    handlers.onDisconnect = [&](const Disconnect& d) {
        std::lock_guard lock(m);
        reported = d;
    };
    handlers.onSubscribe = [](const SubscribeEvent&, SubscribeCallback cb) {
        SubscribeOptions options;
        options.emitPresence = true;
        cb(options);
    };
    start();
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    client->HandleMessage(R"({"id":2,"subscribe":{"channel":"c"}})");
    // Presence is entered after the subscription is marked, before the reply.
    ASSERT_TRUE(
        eventually([&] { return client->IsSubscribed("c") && node->Presence("c")->size() == 1u; }));

    client->Disconnect();
    // Checked without waiting: Disconnect() has closed the transport by the time it returns. The
    // report to onDisconnect comes later, hence the wait further down.
    EXPECT_EQ(*transport->Closed(), (Disconnect{3503, "force disconnect"}));
    EXPECT_FALSE(Disconnect(*transport->Closed()).Reconnect());
    EXPECT_TRUE(transport->Flushed());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return reported.has_value();
    }));
    EXPECT_EQ(reported->code, 3503u);
    const auto sent = client->Send("late");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "client closed");
    // Also without a wait: once onDisconnect has reported, the presence entry and the subscription
    // must already be gone, so a handler sees the channel without this client.
    EXPECT_EQ(node->Presence("c")->size(), 0u);
    EXPECT_EQ(node->NumSubscribers("c"), 0u);
    EXPECT_TRUE(eventually([&] { return node->NumClients() == 0; }));
}

TEST_F(NodeTest, OnAStreamTheDisconnectTravelsAsAPush) {
    start();
    // The argument turns emulation on, which makes this transport an HTTP stream instead of a
    // WebSocket.
    auto transport = std::make_shared<FakeTransport>(true);
    auto client = connect(transport, "u1");
    EXPECT_FALSE((*transport->Reply(1))["connect"]["session"].get<std::string>().empty());
    EXPECT_EQ((*transport->Reply(1))["connect"]["node"], node->ID());
    EXPECT_EQ(node->FindSession(client->SessionID()), client);
    client->Disconnect();
    // The push is the last frame and is there as soon as Disconnect() returns, so it was written
    // before the transport closed; a closed transport would have refused it.
    const auto last = transport->Replies().back();
    EXPECT_EQ(last["push"]["disconnect"],
              json::parse(R"({"code":3503,"reason":"force disconnect"})"));
    // The test still holds the client, so a null result shows that the node has forgotten the
    // session, not merely that the object was destroyed.
    EXPECT_TRUE(eventually([&] { return node->FindSession(client->SessionID()) == nullptr; }));
}

// Publications beyond the burst (with a rate too slow to refill during the
// test) end the connection with the terminal "publish rate exceeded"; what
// came before reached the handler, nothing after it.
TEST_F(NodeTest, APublishFloodIsCutOffWithItsOwnCode) {
    std::atomic<int> published{0};
    handlers.onSubscribe = [](const SubscribeEvent&, SubscribeCallback cb) {
        cb(SubscribeOptions{});
    };
    handlers.onPublish = [&](const PublishEvent&, PublishCallback) { ++published; };
    // A rate of 0.001 a second needs 1000 seconds for one more token, so just the burst of 5 is
    // available during the test.
    start([](NodeOptions& options) { options.clientPublishLimit = {0.001, 5}; });
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    // The subscribe and the 50 publishes, ids 3 to 52, go out as one message. Ids 3 to 7 use up
    // the burst and id 8 ends the connection, with the rest still waiting.
    std::string flood = R"({"id":2,"subscribe":{"channel":"c"}})";
    for (int i = 0; i < 50; ++i)
        flood += "\n" +
                 json{{"id", 3 + i}, {"publish", {{"channel", "c"}, {"data", {{"n", i}}}}}}.dump();
    client->HandleMessage(flood);
    ASSERT_TRUE(eventually([&] { return transport->Closed().has_value(); }));
    EXPECT_EQ(*transport->Closed(), (Disconnect{4500, "publish rate exceeded"}));
    EXPECT_FALSE(transport->Closed()->Reconnect());
    EXPECT_TRUE(eventually([&] { return node->NumClients() == 0; }));
    // Compared after the client has left the node, when a publish handled too late would already
    // have been counted.
    EXPECT_EQ(published, 5);

    // Another connection has a bucket of its own.
    auto other = std::make_shared<FakeTransport>();
    auto second = connect(other, "u2");
    second->HandleMessage(R"({"id":2,"subscribe":{"channel":"c"}})"
                          "\n"
                          R"({"id":3,"publish":{"channel":"c","data":1}})");
    ASSERT_TRUE(eventually([&] { return published == 6; }));
    EXPECT_FALSE(other->Closed().has_value());
}

// Subscribes that reach the handler are limited per connection: beyond the
// burst they are answered "too many requests" and the handler does not run.
// Refusals that cost the application nothing (already subscribed) do not count.
TEST_F(NodeTest, SubscribesBeyondTheRateAreRefusedWithoutRunningTheHandler) {
    std::atomic<int> seen{0};
    handlers.onSubscribe = [&](const SubscribeEvent&, SubscribeCallback cb) {
        ++seen;
        cb(SubscribeOptions{});
    };
    // Three tokens and practically no refill: ids 2, 5 and 7 take them, while id 3 is refused as
    // already subscribed and takes none.
    start([](NodeOptions& options) { options.clientSubscribeLimit = {0.001, 3}; });
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    std::string cycles = R"({"id":2,"subscribe":{"channel":"c"}})"
                         "\n"
                         R"({"id":3,"subscribe":{"channel":"c"}})";
    uint32_t id = 4;
    // Ten pairs of unsubscribe and subscribe: even ids from 4 to 22 leave, odd ids from 5 to 23
    // join again. Without the unsubscribes the joins would end in error 105 before reaching the
    // limit.
    for (int i = 0; i < 10; ++i) {
        cycles += "\n" + json{{"id", id++}, {"unsubscribe", {{"channel", "c"}}}}.dump();
        cycles += "\n" + json{{"id", id++}, {"subscribe", {{"channel", "c"}}}}.dump();
    }
    client->HandleMessage(cycles);
    ASSERT_TRUE(eventually([&] { return transport->Reply(id - 1).has_value(); }));
    EXPECT_EQ((*transport->Reply(3))["error"]["code"], 105);
    int accepted = 0, refused = 0;
    // Looks at the odd ids alone, which are the repeated subscribes. Ids 5 and 7 are accepted and
    // ids 9 to 23 refused, so 2 and 8; with id 2 the handler has run 3 times.
    for (uint32_t k = 5; k < id; k += 2) {
        const auto reply = *transport->Reply(k);
        if (reply.contains("subscribe")) ++accepted;
        if (reply.contains("error")) {
            EXPECT_EQ(reply["error"], json::parse(R"({"code":111,"message":"too many requests"})"))
                << k;
            ++refused;
        }
    }
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(refused, 8);
    // Unlike a flood of publishes, too many subscribes leave the connection open.
    EXPECT_FALSE(transport->Closed().has_value());
}

// What a client sent and its session has not handled yet is bounded: past the
// bound HandleMessage tells the transport to stop reading, and once the
// handlers catch up the transport is told to go on, once.
TEST_F(NodeTest, ABacklogOverTheBoundPausesReadingUntilItIsHandled) {
    std::promise<void> release;
    // Once released, wait() returns at once, so the publish sent at the end of the test is not
    // held up.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> published{0};
    handlers.onSubscribe = [](const SubscribeEvent&, SubscribeCallback cb) {
        cb(SubscribeOptions{});
    };
    handlers.onPublish = [&](const PublishEvent&, PublishCallback) {
        released.wait();  // a handler that lags behind its client
        ++published;
    };
    start([](NodeOptions& options) { options.clientBacklogMaxSize = 2000; });
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u1");
    client->HandleMessage(R"({"id":2,"subscribe":{"channel":"c"}})");
    // The subscribe has to be handled first, so that the backlog measured below consists of
    // publishes alone.
    ASSERT_TRUE(eventually([&] { return transport->Reply(2).has_value(); }));

    const auto publish = [](int id) {
        return json{{"id", id},
                    {"publish", {{"channel", "c"}, {"data", {{"pad", std::string(600, 'x')}}}}}}
            .dump();
    };
    int sent = 0;
    bool readOn = true;
    while (readOn && sent < 10) readOn = client->HandleMessage(publish(3 + sent++));
    EXPECT_FALSE(readOn);
    // Two messages stay under 2000 and the third goes over. That third message is still accepted:
    // false asks for a pause in reading and does not reject what was passed in, so 3 publications
    // are handled later.
    EXPECT_EQ(sent, 3);  // about 700 bytes each with the overhead
    EXPECT_TRUE(client->Backlogged());
    EXPECT_EQ(transport->resumed, 0);

    release.set_value();
    ASSERT_TRUE(eventually([&] { return published == 3; }));
    EXPECT_TRUE(eventually([&] { return !client->Backlogged(); }));
    EXPECT_TRUE(eventually([&] { return transport->resumed == 1; }));
    // A single message on an empty backlog is well under the bound, so reading goes on. As nothing
    // was paused, the resume count must stay at 1.
    EXPECT_TRUE(client->HandleMessage(publish(20)));
    EXPECT_TRUE(eventually([&] { return published == 4; }));
    EXPECT_EQ(transport->resumed, 1);
}

TEST_F(NodeTest, SlowClientIsDisconnected) {
    start([](NodeOptions& options) { options.clientQueueMaxSize = 200; });
    // The fake's own queue decides when a write is too much, so it is given the same limit as the
    // node's option.
    auto transport = std::make_shared<FakeTransport>(false, 200);
    auto client = node->NewClient(transport);
    client->HandleMessage(R"({"id":1,"connect":{"token":"u"}})");
    // A stalled transport records no reply to wait for, so the user id being set is the sign that
    // the connect was handled.
    ASSERT_TRUE(eventually([&] { return !client->UserID().empty(); }));
    // Each payload is 30 bytes, so 50 of them make 1500 against a limit of 200. The loop stops at
    // the close, and the cap keeps it finite if that never comes.
    for (int i = 0; i < 50 && !transport->Closed(); ++i)
        (void)client->Send(std::string(R"({"pad":")") + std::string(20, 'x') + "\"}");
    ASSERT_TRUE(transport->Closed().has_value());
    EXPECT_EQ(*transport->Closed(), DisconnectSlow());
    // Nothing is flushed, as that would mean waiting for the very client that does not read.
    EXPECT_FALSE(transport->Flushed());
}

TEST_F(NodeTest, PingsWithoutPongAndStaleHandshakesEndTheConnection) {
    // The pong time-out and the stale delay are both 60 ms, but they apply to different
    // connections: the first to a client that has connected, the second to one that never sends a
    // connect.
    start([](NodeOptions& options) {
        options.pingInterval = 30ms;
        options.pongTimeout = 60ms;
        options.staleCloseDelay = 60ms;
    });
    auto silent = std::make_shared<FakeTransport>();
    connect(silent, "u1");
    ASSERT_TRUE(eventually([&] { return silent->Closed().has_value(); }));
    EXPECT_EQ(*silent->Closed(), DisconnectNoPong());
    EXPECT_TRUE(silent->Replies().size() >= 2 &&
                silent->Replies()[1] == json::object());  // the ping

    auto answering = std::make_shared<FakeTransport>();
    auto client = connect(answering, "u2");
    std::atomic<bool> stop{false};
    std::thread ponger([&] {
        while (!stop) {
            // An empty object from the client is the pong. One every 10 ms keeps well inside the
            // 60 ms allowed, and 300 ms leaves room for several pings.
            client->HandleMessage("{}");
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    stop = true;
    ponger.join();
    EXPECT_FALSE(answering->Closed().has_value());

    auto stale = std::make_shared<FakeTransport>();
    // No connect is ever sent, and the returned client is dropped at once, so it is the node that
    // keeps the session and closes it with 3502.
    node->NewClient(stale);
    ASSERT_TRUE(eventually([&] { return stale->Closed().has_value(); }));
    EXPECT_EQ(stale->Closed()->code, 3502u);
}

TEST_F(NodeTest, ClientsConnectedTogetherGetTheirFirstPingsSpreadOverTheSecondHalfOfTheInterval) {
    start([](NodeOptions& options) {
        options.pingInterval = 1000ms;
        // Longer than the whole observation, so no client is cut off for its missing pongs while
        // the first pings are timed.
        options.pongTimeout = 5000ms;
    });
    std::vector<std::shared_ptr<FakeTransport>> transports;
    const auto connected = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        transports.push_back(std::make_shared<FakeTransport>());
        connect(transports.back(), "u" + std::to_string(i));
    }
    // The connect reply is the first frame, so a second one is the ping; these clients subscribe
    // to nothing that could push.
    const auto pinged = [](const FakeTransport& t) { return t.Replies().size() >= 2; };
    // -1 marks a ping not yet seen. A client that is never pinged keeps it and fails the lower
    // bound below.
    std::vector<std::chrono::milliseconds> firstPing(transports.size(), -1ms);
    while (std::chrono::steady_clock::now() - connected < 1500ms) {
        for (size_t i = 0; i < transports.size(); ++i)
            if (firstPing[i] < 0ms && pinged(*transports[i]))
                firstPing[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - connected);
        std::this_thread::sleep_for(5ms);
    }
    for (const auto at : firstPing) {
        // Times count from before the first connect, and half the interval is 500 ms, so both
        // bounds leave some room around the expected 500 to 1000 ms for timers, connecting and
        // polling.
        EXPECT_GE(at, 450ms);  // not before half the interval
        EXPECT_LE(at, 1300ms);
    }
    const auto [earliest, latest] = std::minmax_element(firstPing.begin(), firstPing.end());
    // The bounds alone would also hold if the pings came together, so the spread is checked
    // separately.
    EXPECT_GE(*latest - *earliest, 100ms) << "twenty first pings in one burst";
}

TEST_F(NodeTest, PongTimeOutCountsFromWhenThePingWentOutNotWhenItWasQueued) {
    start([](NodeOptions& options) {
        options.pingInterval = 30ms;
        options.pongTimeout = 60ms;
    });
    // The limit of 1 MiB is far above what is queued here, so the connection cannot end for being
    // slow instead.
    auto stalled = std::make_shared<FakeTransport>(false, 1024 * 1024);
    auto client = node->NewClient(stalled);
    client->HandleMessage(R"({"id":1,"connect":{"token":"u"}})");
    ASSERT_TRUE(eventually([&] { return !client->UserID().empty(); }));
    ASSERT_TRUE(eventually([&] { return stalled->BytesQueued() > 0; }));
    // The connect reply and the ping wait behind a client that does not read:
    // several time-outs pass without a "no pong".
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stalled->Closed().has_value());
    // Draining moves the sent bytes up to the queued ones, which is how the node can tell that the
    // ping has gone out. From then on the missing pong counts.
    stalled->Drain();
    ASSERT_TRUE(eventually([&] { return stalled->Closed().has_value(); }));
    EXPECT_EQ(*stalled->Closed(), DisconnectNoPong());
}

TEST_F(NodeTest, LogEntriesAtInfoAndAboveAreCopiedIntoTheStandardLog) {
    // The fields come out sorted by key, whatever order they were given in, so the log lines below
    // can be matched as fixed text.
    EXPECT_EQ(FormatLogFields({{"user", "u"}, {"client", "c"}, {"code", "3503"}}),
              "map[client:c code:3503 user:u]");
    logging::LogCapture capture;
    start([](NodeOptions& options) { options.logHandler = StandardLogHandler; });
    auto kicked = std::make_shared<FakeTransport>();
    connect(kicked, "u8")->Disconnect();  // asked for by the application: debug
    auto transport = std::make_shared<FakeTransport>();
    auto client = connect(transport, "u9");
    // Not JSON, so two entries are expected: one for the malformed message and one for the
    // disconnect with 3501 that follows from it.
    client->HandleMessage("garbage");
    ASSERT_TRUE(eventually([&] { return transport->Closed().has_value(); }));
    EXPECT_TRUE(
        capture.contains("malformed client message: map[client:" + client->ID() + " user:u9]"))
        << capture.text();
    EXPECT_TRUE(capture.contains("disconnect client: map[client:" + client->ID() +
                                 " code:3501 reason:bad request user:u9]"))
        << capture.text();
    EXPECT_FALSE(capture.contains("user:u8"))
        << capture.text();  // client ids may hold "u8" themselves
    // Connecting is logged below info, so neither of the two connects may leave an entry here.
    EXPECT_FALSE(capture.contains("client connected"));
}

}  // namespace
}  // namespace realtime
