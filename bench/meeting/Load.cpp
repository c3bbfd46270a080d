// The live-meeting load: meetings full of participants connected to the hub at
// "/wsroom" with their join keys, each posting a public chat message at a fixed
// interval, spread evenly over the interval across all participants. With
// "--workload board", only the first --drawers participants of each meeting
// post, and what they post is a whiteboard update of --update-bytes bytes. Measured
// over a window after a warm-up: the time from post to delivery at every
// participant (each delivery of each message), the server's CPU and its
// resident memory per participant, and this process's own CPU.
//
// One thread, one io_context: the load shares the machine with the server, and
// a second thread would only take CPU from it.
//
//   bench_meeting --port P --secret S --server-pid PID [--meetings 200]
//                 [--participants 25] [--interval-ms 2000] [--warmup 10]
//                 [--measure 30] [--parallel 50] [--workload chat|board]
//                 [--drawers 2] [--update-bytes 200]
//
// The last line of the output is "RESULT key=value ..." for run.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/common/HubClient.hpp"
#include "bench/meeting/Api.hpp"
#include "bench/meeting/Envelope.hpp"
#include "bench/meeting/ProcStat.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchmeeting::ChatStamp;

// The defaults describe 200 * 25 = 5000 participants. With a serverPid of 0 the server's memory
// and CPU are not measured, and the rest of the run works as usual.
struct Options {
    uint16_t port = 0;
    std::string secret;
    pid_t serverPid = 0;
    int meetings = 200;
    int participants = 25;
    int intervalMs = 2000;
    int warmupSeconds = 10;
    int measureSeconds = 30;
    int parallel = 50;
    std::string workload = "chat";
    int drawers = 2;        // board: posting participants per meeting
    int updateBytes = 200;  // board: size of one update before base64
};

// Reads name and value pairs. Unknown names are ignored, a repeated name keeps its last value, and
// wrong settings end the process with status 2 before anything connects.
Options parseOptions(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string> given;
    for (int i = 1; i + 1 < argc; i += 2) given[argv[i]] = argv[i + 1];
    const auto number = [&](const char* key, auto& field) {
        // atoi turns unreadable text into 0, which the check below rejects for the options that
        // must be positive. A warm-up of 0 is allowed.
        if (auto it = given.find(key); it != given.end()) field = std::atoi(it->second.c_str());
    };
    number("--port", o.port);
    number("--server-pid", o.serverPid);
    number("--meetings", o.meetings);
    number("--participants", o.participants);
    number("--interval-ms", o.intervalMs);
    number("--warmup", o.warmupSeconds);
    number("--measure", o.measureSeconds);
    number("--parallel", o.parallel);
    number("--drawers", o.drawers);
    number("--update-bytes", o.updateBytes);
    if (auto it = given.find("--secret"); it != given.end()) o.secret = it->second;
    if (auto it = given.find("--workload"); it != given.end()) o.workload = it->second;
    if (o.port == 0 || o.secret.empty() || o.meetings <= 0 || o.participants <= 0 ||
        o.intervalMs <= 0 || o.measureSeconds <= 0 || o.parallel <= 0 ||
        (o.workload != "chat" && o.workload != "board") || o.drawers <= 0 || o.updateBytes <= 0) {
        std::fprintf(stderr,
                     "usage: %s --port P --secret S [--server-pid PID] [--meetings N] "
                     "[--participants N] [--interval-ms MS] [--warmup S] [--measure S] "
                     "[--parallel N] [--workload chat|board] [--drawers N] [--update-bytes N]\n",
                     argv[0]);
        std::exit(2);
    }
    return o;
}

// Microseconds since the origin. Post and delivery are timed by the same steady clock in the same
// process, so stamps can be subtracted without aligning clocks.
int64_t micros(Clock::time_point t, Clock::time_point origin) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}

// User plus system time of this process so far; the caller takes the difference of two readings.
double selfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Lives at a fixed index in participants_. Callbacks, the post schedule and the stamps all refer
// to a participant by that index.
struct Participant {
    std::shared_ptr<hubclient::HubClient> client;
    size_t meeting = 0;
    bool subscribed = false;
    bool welcomed = false;  // its MeetStatus arrived: the meeting counts it as joined
};

// Value at fraction q of the sorted samples (nearest rank).
double percentileMs(std::vector<uint32_t>& samples, double q) {
    // With 200 samples and q 0.5 the rank is 100, the 101st smallest value. The clamp keeps a q of
    // 1 inside the vector, and no samples give 0.
    if (samples.empty()) return 0;
    auto rank = static_cast<size_t>(q * static_cast<double>(samples.size()));
    rank = std::min(rank, samples.size() - 1);
    // Puts just this rank in its place, which is cheaper than a full sort. It reorders the
    // caller's vector, so the order of arrival is lost afterwards.
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                     samples.end());
    return samples[rank] / 1000.0;
}

// Runs one benchmark from start to end: create the meetings, connect and subscribe everyone, wait
// for the joins, post on schedule, report. All callbacks run inside runUntil and runFor on the
// calling thread, so the counters need no locks, and nothing is sent or received while neither is
// running.
class Load {
  public:
    explicit Load(Options options) : o_(std::move(options)), timer_(io_) {}

    // Returns 1 when the connections do not settle or nobody joined, otherwise 0, even if only
    // part of the participants got in.
    int Run() {
        const asio::ip::tcp::endpoint server{asio::ip::make_address("127.0.0.1"), o_.port};
        const auto setupStart = Clock::now();
        // Only the board workload needs moderators, and it takes as many as there are drawers, so
        // the seats that post are those allowed to draw.
        meetings_ = benchmeeting::CreateMeetings(server, o_.secret, o_.meetings, o_.participants,
                                                 board() ? o_.drawers : 0);
        std::fprintf(stderr, "set-up: %d meetings, %d seats through /api in %.1f s\n", o_.meetings,
                     o_.meetings * o_.participants, seconds(Clock::now() - setupStart));

        // Read after the meetings and seats exist, so the growth until everyone has joined leaves
        // out what the API calls cost the server.
        const auto rssBefore = serverRss();
        connectAll(server);
        // Settled includes refused and failed participants, so a refusal does not hold up the
        // wait.
        if (!runUntil([&] { return settled_ == participants_.size(); }, 300s)) {
            std::fprintf(stderr, "connections did not settle: %zu of %zu\n", settled_,
                         participants_.size());
            return 1;
        }
        // Statuses and join announcements still in flight; the join is done when
        // every participant holds its MeetStatus.
        runUntil([&] { return welcomed() == ready(); }, 30s);
        // Keeps serving the connections while the server comes to rest, so that rssJoined is not
        // read in the middle of the join work.
        runFor(2s);
        const auto rssJoined = serverRss();
        const size_t joined = welcomed();
        std::fprintf(stderr, "joined: %zu of %zu participants (%zu refused or failed) in %.1f s\n",
                     joined, participants_.size(), participants_.size() - ready(),
                     seconds(Clock::now() - connectStart_));
        if (joined == 0) return 1;
        if (joined < participants_.size())
            std::fprintf(stderr, "warning: not every participant joined; figures cover %zu\n",
                         joined);
        // Closes during the join phase were counted too; from here on the counter covers the chat
        // alone.
        closedAfterJoin_ = 0;

        chat();

        const auto rssEnd = serverRss();
        report(rssBefore, rssJoined, rssEnd, joined);
        return 0;
    }

  private:
    bool board() const { return o_.workload == "board"; }

    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // Empty when no server process was given; report then shows -1 for the figures derived from
    // it.
    std::optional<int64_t> serverRss() const {
        return o_.serverPid ? benchmeeting::ResidentKiB(o_.serverPid) : std::nullopt;
    }
    std::optional<double> serverCpu() const {
        return o_.serverPid ? benchmeeting::CpuSeconds(o_.serverPid) : std::nullopt;
    }

    // Participants whose subscription succeeded, whether or not their MeetStatus has come.
    size_t ready() const {
        return std::count_if(participants_.begin(), participants_.end(),
                             [](const Participant& p) { return p.subscribed; });
    }
    size_t welcomed() const {
        return std::count_if(participants_.begin(), participants_.end(),
                             [](const Participant& p) { return p.subscribed && p.welcomed; });
    }

    // Serves the io_context until the condition holds or time runs out. The slices of 50 ms make
    // sure the deadline is noticed when no handler runs. The condition is tested once more at the
    // end, so one met by the last handler still counts.
    template <typename Done>
    bool runUntil(Done done, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done() && Clock::now() < deadline) io_.run_one_for(50ms);
        return done();
    }
    // Keeps handlers running for the given time. The last one may carry it past the end, so
    // callers that need the real duration take it from the clock.
    void runFor(Clock::duration d) {
        const auto until = Clock::now() + d;
        while (Clock::now() < until) io_.run_one_until(until);
    }

    // Every participant's client, connected a bounded number at a time (a burst
    // of thousands overflows the accept backlog and measures retries instead).
    void connectAll(const asio::ip::tcp::endpoint& server) {
        for (size_t m = 0; m < meetings_.size(); ++m) {
            channels_.push_back("meet-" + std::to_string(meetings_[m].id));
            // channels_ and members_ get one entry per meeting, in the order of meetings_, so a
            // participant's `meeting` indexes all three.
            members_.push_back(0);
        }
        // Interleaved across meetings, so that consecutive posts (and
        // consecutive joins) go to different meetings.
        for (int p = 0; p < o_.participants; ++p) {
            // A participant's index is seat * meetings + meeting: with 200 meetings, index 450 is
            // seat 2 of meeting 50. chat() relies on this order to find the drawers.
            for (size_t m = 0; m < meetings_.size(); ++m) {
                hubclient::HubClientOptions options;
                options.server = server;
                options.connect.token = meetings_[m].joinKeys[p];
                Participant participant;
                participant.meeting = m;
                participant.client = hubclient::HubClient::Create(io_.get_executor(), options);
                participants_.push_back(std::move(participant));
            }
        }
        // Callbacks are set only once the vector is complete, since they index into it and are to
        // be in place before the first connect.
        for (size_t i = 0; i < participants_.size(); ++i) {
            auto& client = *participants_[i].client;
            client.onPublication = [this](std::string_view, std::string_view data) {
                delivered(data);
            };
            client.onReply = [this, i](const hubclient::ReplyView& reply) {
                // A pushed message is taken as the sign of the MeetStatus; its content is not
                // looked at here.
                if (reply.push == hubclient::PushKind::message) participants_[i].welcomed = true;
            };
            client.onClosed = [this, i](boost::system::error_code, uint16_t code,
                                        std::string_view reason) {
                ++closedAfterJoin_;
                // Prints the first five closes only, so a server that drops thousands does not
                // flood the output. The reset before the chat allows five more.
                if (closedAfterJoin_ <= 5)
                    std::fprintf(stderr, "participant %zu closed: %u %.*s\n", i, code,
                                 static_cast<int>(reason.size()), reason.data());
            };
        }
        connectStart_ = Clock::now();
        // Starts the first batch. From then on each settled participant starts the next one, which
        // keeps up to `parallel` attempts under way.
        for (int k = 0; k < o_.parallel; ++k) connectNext();
    }

    // Takes the next participant in order, or does nothing when none is left, as happens when
    // `parallel` exceeds their number.
    void connectNext() {
        if (nextToConnect_ >= participants_.size()) return;
        const size_t i = nextToConnect_++;
        auto& p = participants_[i];
        p.client->Start([this, i](boost::system::error_code ec, const hubclient::ReplyView& r) {
            auto& p = participants_[i];
            // A refused connect settles the participant at once and skips the subscription.
            if (ec || r.errorCode) return settle(i, false);
            p.client->Subscribe(channels_[p.meeting], [this, i](const hubclient::ReplyView& s) {
                settle(i, s.errorCode == 0);
            });
        });
    }

    // Ends a participant's attempt, successful or not, and passes its place on to the next one.
    // Without this call for failures, each refusal would shrink the batch for good.
    void settle(size_t i, bool subscribed) {
        auto& p = participants_[i];
        p.subscribed = subscribed;
        // Counts the subscribers that should receive each post to this meeting, the poster
        // included.
        if (subscribed) ++members_[p.meeting];
        ++settled_;
        connectNext();
    }

    // Posting: slot k of the schedule belongs to participant k mod N and is due
    // at start + k * interval / N, so the posts form one even stream.
    void chat() {
        // Participants are interleaved across meetings: index / meetings is the seat.
        for (size_t i = 0; i < participants_.size(); ++i)
            if (!board() || i / meetings_.size() < static_cast<size_t>(o_.drawers))
                posters_.push_back(i);
        const size_t n = posters_.size();
        // The period is computed in floating point because it is often below a millisecond: 2000
        // ms over 5000 posters is 0.4 ms. With 200 meetings and 2 drawers there are 400 posters
        // and a slot every 5 ms.
        slotPeriod_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::milliseconds(o_.intervalMs) / static_cast<double>(n));
        // Zero point of all stamps. It has to be set before the window limits are converted and
        // before the first post.
        origin_ = Clock::now();
        chatStart_ = origin_ + 10ms;
        windowStart_ = chatStart_ + std::chrono::seconds(o_.warmupSeconds);
        windowEnd_ = windowStart_ + std::chrono::seconds(o_.measureSeconds);
        // The limits are also kept in microseconds so that stamps can be compared with them
        // directly.
        windowStartMicros_ = micros(windowStart_, origin_);
        windowEndMicros_ = micros(windowEnd_, origin_);
        // Room for the expected deliveries plus a tenth, so the vector need not grow and copy
        // while latencies are taken. The defaults give 30 * 5000 * 25 * 1000 / 2000 = 1875000, and
        // with the tenth 2062500.
        latencies_.reserve(static_cast<size_t>(o_.measureSeconds) * n * o_.participants * 1000 /
                           o_.intervalMs * 11 / 10);
        posting_ = true;
        schedule();

        std::fprintf(stderr,
                     "chat: %zu participants, one post every %d ms each; warm-up %d s, "
                     "measuring %d s\n",
                     n, o_.intervalMs, o_.warmupSeconds, o_.measureSeconds);
        // Posting already runs during the warm-up; its posts carry stamps before the window and
        // stay out of the latencies.
        runFor(windowStart_ - Clock::now());
        const auto serverCpuStart = serverCpu();
        const double selfCpuStart = selfCpuSeconds();
        const auto machineStart = benchmeeting::MachineCpuSeconds();
        const auto measuredFrom = Clock::now();
        runFor(windowEnd_ - Clock::now());
        const auto serverCpuEnd = serverCpu();
        const double selfCpuEnd = selfCpuSeconds();
        const auto machineEnd = benchmeeting::MachineCpuSeconds();
        // The real length between the two sets of CPU readings, which can exceed the planned one
        // when a handler runs past the end.
        measuredSeconds_ = seconds(Clock::now() - measuredFrom);
        if (serverCpuStart && serverCpuEnd)
            serverCpuCores_ = (*serverCpuEnd - *serverCpuStart) / measuredSeconds_;
        selfCpuCores_ = (selfCpuEnd - selfCpuStart) / measuredSeconds_;
        // What the rest of the machine used meanwhile: figures taken while
        // other work ran are not this server's.
        if (machineStart && machineEnd) {
            // Total CPU time divided by elapsed time is the number of cores: 240 CPU seconds over
            // 30 s mean 8 cores.
            const double elapsed = machineEnd->total - machineStart->total;
            machineBusyCores_ = (machineEnd->busy - machineStart->busy) / measuredSeconds_;
            machineCores_ = elapsed / measuredSeconds_;
            // serverCpuCores_ is -1 when it was not measured. The max keeps that from adding a
            // core to the others' share, in which the server's use is then included.
            otherCpuCores_ = machineBusyCores_ - selfCpuCores_ - std::max(0.0, serverCpuCores_);
        }
        // The posts of the window still travelling arrive under the same load.
        runFor(2s);
        // Cleared before the cancel: a timer handler that is already queued reports no error, and
        // the flag is what stops it from posting and scheduling again.
        posting_ = false;
        timer_.cancel();
        runFor(200ms);
    }

    // Computed from the start, not from the last wake-up, so delays do not add up. At 0.4 ms per
    // slot, slot 5000 is due 2 s after the start, which is the second post of the first of 5000
    // posters.
    Clock::time_point due(uint64_t slot) const {
        return chatStart_ + slotPeriod_ * static_cast<int64_t>(slot);
    }

    // Waits for the next slot, posts what is due and arms itself again. One timer serves all
    // posters.
    void schedule() {
        timer_.expires_at(due(nextSlot_));
        timer_.async_wait([this](boost::system::error_code ec) {
            if (ec || !posting_) return;
            // Late wake-ups post the overdue slots at once, each stamped with
            // the moment it really leaves.
            const auto now = Clock::now();
            // Counted before the overdue posts go out, on the timer's wake-ups, so a ping falls
            // into the quarter second of the wake-up that noticed it.
            countPings(now);
            while (due(nextSlot_) <= now) post(posters_[nextSlot_++ % posters_.size()]);
            schedule();
        });
    }

    // Server pings answered, by the quarter second they came in.
    void countPings(Clock::time_point now) {
        // The client class keeps a running total for all connections, so the new pings are the
        // difference from the last reading.
        const uint64_t answered = hubclient::HubClient::PingsAnswered();
        const int64_t at = micros(now, origin_);
        if (at >= windowStartMicros_ && at < windowEndMicros_) {
            const auto bucket = static_cast<size_t>((at - windowStartMicros_) / kBucketMicros);
            if (bucket >= pings_.size()) pings_.resize(bucket + 1);
            pings_[bucket] += answered - pingsSeen_;
        }
        // Updated outside the window as well; otherwise the pings of the warm-up would all land in
        // the first bucket.
        pingsSeen_ = answered;
    }

    // Sends one stamped message for participant i. A participant that is not subscribed or has
    // closed leaves its slot empty, and the others keep their pace.
    void post(size_t i) {
        auto& p = participants_[i];
        if (!p.subscribed || p.client->Closed()) return;
        // Taken before encoding, so the measured time includes building the message.
        const int64_t posted = micros(Clock::now(), origin_);
        const benchmeeting::ChatStamp stamp{static_cast<uint32_t>(i), posted};
        p.client->Publish(
            channels_[p.meeting],
            board() ? benchmeeting::EncodeBoardUpdate(stamp, static_cast<size_t>(o_.updateBytes))
                    : benchmeeting::EncodeChat(stamp));
        ++posts_;
        if (posted >= windowStartMicros_ && posted < windowEndMicros_) {
            ++postsInWindow_;
            // members_ is not lowered when a connection closes, so deliveries lost that way show
            // up as missing.
            expectedDeliveries_ += members_[p.meeting];
        }
    }

    // Called for each publication that reaches any participant, so one post to a meeting of 25
    // gives up to 25 samples.
    void delivered(std::string_view data) {
        const auto stamp =
            board() ? benchmeeting::DecodeBoardUpdate(data) : benchmeeting::DecodeChat(data);
        // Other publications and foreign texts carry no stamp and are not counted.
        if (!stamp) return;
        const int64_t now = micros(Clock::now(), origin_);
        ++deliveries_;
        // A delivery belongs to the window by when its message was posted, not by when it arrived.
        // This matches how expectedDeliveries_ is counted and keeps late arrivals, the slowest
        // samples, in the figures.
        if (stamp->postedMicros < windowStartMicros_ || stamp->postedMicros >= windowEndMicros_)
            return;
        // Microseconds in 32 bits reach about 71 minutes, far beyond a usual run, at half the
        // memory of a 64-bit sample.
        const auto latency = static_cast<uint32_t>(std::max<int64_t>(0, now - stamp->postedMicros));
        latencies_.push_back(latency);
        // A message posted 600000 microseconds into the window falls into bucket 2, which covers
        // 500 to 750 ms.
        const auto bucket =
            static_cast<size_t>((stamp->postedMicros - windowStartMicros_) / kBucketMicros);
        if (bucket >= slowest_.size()) slowest_.resize(bucket + 1);
        slowest_[bucket] = std::max(slowest_[bucket], latency);
    }

    // Writes the explanations to stderr and leaves stdout to the RESULT line, so a script can read
    // that alone.
    void report(std::optional<int64_t> rssBefore, std::optional<int64_t> rssJoined,
                std::optional<int64_t> rssEnd, size_t joined) {
        const size_t deliveredInWindow = latencies_.size();
        const double p50 = percentileMs(latencies_, 0.50);
        const double p99 = percentileMs(latencies_, 0.99);
        const double max = latencies_.empty()
                               ? 0
                               : *std::max_element(latencies_.begin(), latencies_.end()) / 1000.0;
        // -1 marks a figure that could not be measured and is printed as such in the RESULT line.
        double perParticipantKiB = -1, chatGrowthMiB = -1;
        // Divided by those who joined, not by all who tried, since a refused participant holds no
        // lasting connection.
        if (rssBefore && rssJoined)
            perParticipantKiB =
                static_cast<double>(*rssJoined - *rssBefore) / static_cast<double>(joined);
        if (rssJoined && rssEnd) chatGrowthMiB = static_cast<double>(*rssEnd - *rssJoined) / 1024.0;

        std::fprintf(stderr,
                     "window: %.1f s, %llu posts (%.0f/s), %zu of %llu deliveries (%.3f%%)\n",
                     measuredSeconds_, static_cast<unsigned long long>(postsInWindow_),
                     static_cast<double>(postsInWindow_) / measuredSeconds_, deliveredInWindow,
                     static_cast<unsigned long long>(expectedDeliveries_),
                     expectedDeliveries_ ? 100.0 * static_cast<double>(deliveredInWindow) /
                                               static_cast<double>(expectedDeliveries_)
                                         : 0.0);
        std::fprintf(stderr, "post to delivery: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", p50, p99,
                     max);
        // When the slow deliveries happened: steady or in bursts.
        std::string slow;
        // An entry such as " +750ms:62(2)" means that the worst delivery of the posts from 750 to
        // 1000 ms took 62 ms, while 2 server pings were answered. pings_ may be the shorter
        // vector, hence the bounds check.
        for (size_t i = 0; i < slowest_.size(); ++i)
            if (slowest_[i] >= 50000)
                slow += " +" + std::to_string(i * kBucketMicros / 1000) +
                        "ms:" + std::to_string(slowest_[i] / 1000) + "(" +
                        std::to_string(i < pings_.size() ? pings_[i] : 0) + ")";
        if (!slow.empty())
            std::fprintf(
                stderr,
                "posts delivered in 50 ms or more (window time:worst ms(server pings then)):%s\n",
                slow.c_str());
        uint64_t pings = 0;
        for (const auto count : pings_) pings += count;
        std::fprintf(stderr, "server pings answered in the window: %llu\n",
                     static_cast<unsigned long long>(pings));
        // Missing deliveries have no latency sample, and they would probably be slow ones, so the
        // percentiles understate the truth.
        if (deliveredInWindow < expectedDeliveries_)
            std::fprintf(stderr,
                         "deliveries still missing 2 s after the window: the times above are "
                         "lower bounds\n");
        if (serverCpuCores_ >= 0)
            std::fprintf(stderr, "server CPU: %.3f cores; load generator CPU: %.3f cores\n",
                         serverCpuCores_, selfCpuCores_);
        std::fprintf(stderr, "machine: %.2f of %.1f cores busy, %.2f of them by other processes\n",
                     machineBusyCores_, machineCores_, otherCpuCores_);
        if (rssBefore && rssJoined && rssEnd)
            std::fprintf(stderr,
                         "server RSS: %lld KiB before connecting, %lld KiB joined (%.1f KiB per "
                         "participant), %lld KiB after the chat (+%.1f MiB during the chat)\n",
                         static_cast<long long>(*rssBefore), static_cast<long long>(*rssJoined),
                         perParticipantKiB, static_cast<long long>(*rssEnd), chatGrowthMiB);
        if (closedAfterJoin_)
            std::fprintf(stderr, "connections closed during the chat: %zu\n", closedAfterJoin_);
        std::printf(
            "RESULT joined=%zu posts=%llu deliveries=%zu expected=%llu p50_ms=%.3f "
            "p99_ms=%.3f max_ms=%.3f server_cpu=%.3f load_cpu=%.3f rss_kib_per_participant=%.1f "
            "chat_growth_mib=%.1f closed=%zu posts_total=%llu other_cpu=%.3f\n",
            joined, static_cast<unsigned long long>(postsInWindow_), deliveredInWindow,
            static_cast<unsigned long long>(expectedDeliveries_), p50, p99, max, serverCpuCores_,
            selfCpuCores_, perParticipantKiB, chatGrowthMiB, closedAfterJoin_,
            static_cast<unsigned long long>(posts_), otherCpuCores_);
        std::fflush(stdout);
    }

    Options o_;
    // The hint of 1 tells Asio that a single thread runs the context.
    asio::io_context io_{1};
    // Declared after io_, from which it is constructed.
    asio::steady_timer timer_;
    std::vector<benchmeeting::Meeting> meetings_;
    std::vector<std::string> channels_;
    std::vector<size_t> members_;  // subscribed participants per meeting
    std::vector<Participant> participants_;
    // Indexes into participants_; slot k belongs to entry k modulo the size.
    std::vector<size_t> posters_;  // the participants that post, in slot order
    size_t nextToConnect_ = 0;
    size_t settled_ = 0;
    size_t closedAfterJoin_ = 0;
    Clock::time_point connectStart_;

    Clock::time_point origin_, chatStart_, windowStart_, windowEnd_;
    Clock::duration slotPeriod_{};
    int64_t windowStartMicros_ = 0, windowEndMicros_ = 0;
    bool posting_ = false;
    // Next slot to post; it only grows, also past slots whose participant could not post.
    uint64_t nextSlot_ = 0;
    uint64_t posts_ = 0, postsInWindow_ = 0, expectedDeliveries_ = 0, deliveries_ = 0;
    std::vector<uint32_t> latencies_;  // microseconds, deliveries of posts in the window
    static constexpr int64_t kBucketMicros = 250000;
    std::vector<uint32_t> slowest_;  // the worst latency of the posts of each quarter second
    std::vector<uint64_t> pings_;    // server pings answered in each quarter second
    uint64_t pingsSeen_ = 0;
    double measuredSeconds_ = 0;
    // The server's share starts at -1, which stands for not measured, because 0 is a possible
    // reading.
    double serverCpuCores_ = -1, selfCpuCores_ = 0;
    double machineBusyCores_ = 0, machineCores_ = 0, otherCpuCores_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Failed API calls and network errors of the set-up arrive here as exceptions and end the run
    // with status 1 and no RESULT line.
    try {
        Load load(parseOptions(argc, argv));
        return load.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_meeting: %s\n", e.what());
        return 1;
    }
}
