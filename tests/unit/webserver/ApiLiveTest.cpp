// Caller resolution and the operations that touch live meetings, in process,
// over a SQLite database shared by the whole test program (meeting ids then
// never repeat, so live meetings of one test never shadow those of another).
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "dto/ApiJson.hpp"
#include "lib/lifetime/Lent.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/sqldb/ParticipantRepository.hpp"
#include "pkg/sqldb/Password.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/UniqueId.hpp"
#include "pkg/webserver/Api.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/LoginThrottle.hpp"
#include "pkg/webserver/PasswordPool.hpp"

namespace {

using namespace webserver;
using nlohmann::json;

// The services the API reaches, as the server's services record lends them,
// for the whole test program.
class SharedDatabase : public ::testing::Environment {
  public:
    void SetUp() override {
        // A fresh id in the directory name keeps test programs that run at the same time, or
        // leftovers of an earlier run, from sharing a database file.
        dir_ = std::filesystem::temp_directory_path() / ("convoke-api-" + utils::NewId());
        std::filesystem::create_directories(dir_);
        auto opened = sqldb::OpenDb("sqlite3", (dir_ / "api.db").string());
        ASSERT_TRUE(opened) << opened.error().message;
        database_ = {std::move(*opened), sqldb::LendDb};
        // The migration takes no database argument, so the database has to be opened and lent
        // before this call. A failed assertion ends SetUp here, and the services below are then
        // not built.
        ASSERT_TRUE(sqldb::MigrateTables());
        statuses_ = {std::make_unique<sqldb::participantRepository>(),
                     sqldb::LendParticipantRepository};
        chats_ = {std::make_unique<sqldb::ChatWriter>(sqldb::ChatWriter::DatabaseSink(),
                                                      sqldb::ChatWriter::Options{}),
                  sqldb::LendChatWriter};
        storage_ = {std::make_unique<meeting::Storage>(meeting::DatabaseStorage()),
                    meeting::LendStorage};
        hooks_ = {std::make_unique<meeting::Extensions>(), meeting::LendExtensions};
        background_ = {std::make_unique<meeting::BackgroundPool>(), meeting::LendBackground};
        // The store is built on this pool of two dispatchers by reference, so the pool must exist
        // first and be released after the store.
        dispatchers_ = std::make_unique<MeetService::DispatchPool>(2);
        store_ = {std::make_unique<MeetService::MeetStoreMd>(*dispatchers_),
                  MeetService::LendStore};
        logins_ = {std::make_unique<LoginThrottle>(), LendLogins};
        passwords_ = {NewPasswordPool(), LendPasswords};
        // Tests that change these settings put them back, since all later tests rely on the values
        // set here. The demo id is negative so that it does not match the meetings the tests
        // create and delete.
        auto& s = Config::Settings();
        s.Api_secret = "integration-secret";
        s.Max_user_count_in_room = 100;
        s.Demo_meet_id = -7;
    }
    void TearDown() override {
        // The services are released in exactly the reverse order of SetUp, so that each one goes
        // before those it was built on: the store before its dispatchers, and the database last.
        // Only then is the directory removed, when the database file is no longer in use.
        passwords_.reset();
        logins_.reset();
        store_.reset();
        dispatchers_.reset();
        background_.reset();
        hooks_.reset();
        storage_.reset();
        chats_.reset();
        statuses_.reset();
        database_.reset();
        std::error_code ignored;
        // The overload with an error code does not throw, so a file that cannot be deleted does
        // not spoil the test run.
        std::filesystem::remove_all(dir_, ignored);
    }

  private:
    std::filesystem::path dir_;
    lifetime::Lent<db::Database> database_;
    lifetime::Lent<sqldb::participantRepository> statuses_;
    lifetime::Lent<sqldb::ChatWriter> chats_;
    lifetime::Lent<meeting::Storage> storage_;
    lifetime::Lent<meeting::Extensions> hooks_;
    lifetime::Lent<meeting::BackgroundPool> background_;
    // Held directly and not lent, because only the store is handed this pool. It is declared
    // before the store, so it outlives it even if the members are destroyed without TearDown.
    std::unique_ptr<MeetService::DispatchPool> dispatchers_;
    lifetime::Lent<MeetService::MeetStoreMd> store_;
    lifetime::Lent<LoginThrottle> logins_;
    lifetime::Lent<PasswordPool> passwords_;
};

// Registering in an initializer puts the environment in place before the tests run. GoogleTest
// takes ownership of the object and deletes it, so nothing here may do so.
const auto* const kDatabase = ::testing::AddGlobalTestEnvironment(new SharedDatabase);

// One request through everything after the body was read; the reply as JSON.
json call(const std::string& type, const json& data, const std::string& secret = "") {
    // Secret is sent even when it is empty, which makes the call an anonymous one. Null passed as
    // data becomes a JSON null, which the envelope reader accepts as no Data.
    json envelope = {{"Type", type}, {"Data", data}, {"Secret", secret}};
    auto answer = HandleApiBody(envelope.dump());
    EXPECT_EQ(answer.status, 200u) << answer.body;
    // Parsing an empty text would throw, so an empty body is returned as JSON null and the
    // caller's own check on Status fails instead.
    return answer.body.empty() ? json() : json::parse(answer.body);
}

// The returned record carries the hash, not the password passed in. Its guid is what tests send as
// Secret to act as this account, and the role is left at 0, so it has no administrator rights.
main::PanelUser makeAccount(const std::string& userName, const std::string& password) {
    main::PanelUser account;
    account.set_id(utils::NewId());
    account.set_guid(utils::NewSecretId());
    account.set_username(userName);
    account.set_password(sqldb::HashPassword(password).value());
    EXPECT_TRUE(sqldb::AddPanelUser(account));
    return account;
}

int32_t makeMeeting(const std::string& owner, int32_t userCount = 10) {
    // The meeting is created without a secret, so this works only while CreateMeet is not on the
    // list of operations that need one.
    auto reply = call("CreateMeet",
                      {{"Title", "live " + owner}, {"OwnerID", owner}, {"UserCount", userCount}});
    EXPECT_EQ(reply["Status"], "ok") << reply;
    // If the creation failed there is no ID in the reply, and 0 is returned after the failure has
    // been recorded.
    return reply.value("ID", 0);
}

meeting::MeetingPtr goLive(int32_t id) {
    // Makes the stored meeting live through the store, so the test holds the same object that the
    // API operations act on. On failure the result is null; the error text is read only when the
    // check fails.
    auto meet = MeetService::GetOrCreate(id);
    EXPECT_TRUE(meet) << meet.error();
    return meet.value_or(nullptr);
}

void connect(const meeting::MeetingPtr& meet, int count) {
    for (int i = 0; i < count; ++i) {
        // A user here is just a participant with an id, with no network connection behind it. Each
        // one gets a new id, so connect(meet, 3) adds three separate people to the online count.
        auto user = std::make_shared<meeting::User>();
        user->Participant = std::make_shared<main::Participant>();
        user->Participant->set_id(utils::NewId());
        meet->AddUser(user);
    }
}

// ---------------------------------------------------------------- callers

TEST(ApiCallers, TheSecretResolvesTheCaller) {
    const auto account = makeAccount("caller-" + utils::NewId(), "pw-123456");
    ApiReqModel e;
    // Blanks and tabs around the secret are ignored, so a secret made only of blanks counts as
    // empty and gives the anonymous "tmpuser". A secret that is given but unknown is refused and
    // does not fall back to that caller; one missing letter is enough. The setting itself gives
    // "apiuser", and an account's guid gives that account.
    const struct {
        std::string secret;
        std::string id;  // empty: refused
    } cases[] = {
        {"integration-secret", "apiuser"},
        {"  integration-secret\t", "apiuser"},
        {" " + account.guid() + " ", account.id()},
        {"", "tmpuser"},
        {"   ", "tmpuser"},
        {"integration-secre", ""},
        {"no-such-key", ""},
    };
    for (const auto& c : cases) {
        e.Secret = c.secret;
        auto caller = GetApiUserByGuid(e);
        if (c.id.empty()) {
            ASSERT_FALSE(caller) << c.secret;
            EXPECT_EQ(caller.error(), "notFound");
        } else {
            ASSERT_TRUE(caller) << c.secret;
            EXPECT_EQ(caller->id(), c.id) << c.secret;
        }
    }
    e.Secret = "integration-secret";
    EXPECT_EQ(GetApiUserByGuid(e)->role(), 1);
}

TEST(ApiCallers, AnUnsetApiSecretAdmitsNobody) {
    auto& s = Config::Settings();
    const std::string saved = s.Api_secret;
    // With the setting cleared, an empty secret would compare equal to it. The second half of the
    // test makes sure that such a match does not admit anyone to an operation that needs the
    // secret.
    s.Api_secret.clear();
    ApiReqModel e;
    e.Secret = "anything";
    EXPECT_FALSE(GetApiUserByGuid(e));
    e.Secret = "";
    e.Type = "MeetList";
    s.Post_method_need_api_secret = {"MeetList"};
    auto refused = GetApiUserByGuid(e);
    ASSERT_FALSE(refused);
    // The error "guid" marks a missing secret where one is required, unlike "notFound" for a
    // secret that matches nothing.
    EXPECT_EQ(refused.error(), "guid");
    s.Post_method_need_api_secret.clear();
    s.Api_secret = saved;
}

TEST(ApiCallers, AClientSuppliedPanelUserNeverBecomesTheCaller) {
    // The supplied PanelUser has a valid shape, so the envelope is accepted; what must not happen
    // is that its ID and role 1 are used. Asking for the meetings of all owners shows the
    // difference, because the anonymous caller gets "no".
    json envelope = {{"Type", "MeetList"},
                     {"PanelUser", {{"ID", "apiuser"}, {"Role", 1}}},
                     {"Data", {{"OwnerID", "all"}}}};
    auto answer = HandleApiBody(envelope.dump());
    EXPECT_EQ(json::parse(answer.body)["Status"], "no");  // still the anonymous caller
}

// ---------------------------------------------------------------- live meetings

TEST(ApiLive, ActiveMeetsListsOnlyMeetingsWithPeopleOnline) {
    const std::string owner = "owner-" + utils::NewId();
    const auto account = makeAccount(owner + "-login", "pw-123456");
    // Three live meetings separate the conditions: one of this account with two people, one of
    // this account with nobody, and one of another owner with one person.
    const int32_t busy = makeMeeting(account.id());
    const int32_t empty = makeMeeting(account.id());
    const int32_t other = makeMeeting("someone-else");
    connect(goLive(busy), 2);
    goLive(empty);
    connect(goLive(other), 1);

    auto all = call("ActiveMeets", nullptr, "integration-secret");
    ASSERT_EQ(all["Status"], "ok");
    // Other tests may have left live meetings in the shared store, so entries are looked up by id
    // and the total is not checked.
    std::map<int, int> online;
    for (const auto& item : all["Data"])
        online[item["ID"].get<int>()] = item["OnlineUserCount"].get<int>();
    EXPECT_EQ(online[busy], 2);
    EXPECT_EQ(online[other], 1);
    // The check uses contains because the index operator would itself insert the missing id with a
    // count of 0.
    EXPECT_FALSE(online.contains(empty));

    EXPECT_EQ(call("ActiveMeets", nullptr, account.guid())["Status"], "no");  // role 0
    auto mine = call("UserActiveMeets", nullptr, account.guid());
    ASSERT_EQ(mine["Status"], "ok");
    // An exact count is possible here because the owner is new: the empty meeting is left out for
    // having nobody online, the other for its owner.
    ASSERT_EQ(mine["Data"].size(), 1u);
    EXPECT_EQ(mine["Data"][0]["ID"], busy);
    EXPECT_EQ(mine["Data"][0]["Title"], "live " + account.id());
}

TEST(ApiLive, EditingALiveMeetingAppliesToTheNextJoinsAtOnce) {
    const int32_t id = makeMeeting("apiuser", 10);
    auto meet = goLive(id);
    // Three people are online under a limit of 10, so there is room until the edit lowers the
    // limit to 2.
    connect(meet, 3);
    EXPECT_EQ(call("GetMeetInfo", {{"ID", id}})["Status"], "ok");

    auto edited = call("EditMeet",
                       {{"ID", id},
                        {"Title", "smaller"},
                        {"UserCount", 2},
                        {"UserNeedPass", true},
                        {"UserPass", "letmein"}},
                       "integration-secret");
    ASSERT_EQ(edited["Status"], "ok") << edited;
    // The meeting object was obtained before the edit, so this shows that the change reached the
    // live meeting and not just the stored row.
    EXPECT_EQ(meet->GetInfo()->usercount(), 2);
    EXPECT_EQ(meet->GetInfo()->title(), "smaller");
    EXPECT_EQ(meet->OnlineUserCount.load(), 3);  // nobody is put out
    // Three online against a limit of 2 means full. After the two removals below one is left, and
    // the same request answers "ok" again.
    EXPECT_EQ(call("GetMeetInfo", {{"ID", id}})["Status"], "UserCountLimit");
    EXPECT_EQ(call("JoinByLatestInfo", {{"PID", "none"}})["Status"], "no");

    // Each removal takes a new snapshot, because the first person of the old one is already gone.
    meet->RemoveUser(meet->Users.Snapshot()->begin()->first);
    meet->RemoveUser(meet->Users.Snapshot()->begin()->first);
    auto info = call("GetMeetInfo", {{"ID", id}});
    EXPECT_EQ(info["Status"], "ok");
    EXPECT_EQ(info["Title"], "smaller");
    EXPECT_EQ(info["UserNeedPass"], true);
    // A caller without a secret learns that a password is needed, but the reply has no Info
    // record.
    EXPECT_FALSE(info.contains("Info"));

    // The join checks the new password against the live definition.
    EXPECT_EQ(call("Join", {{"MeetID", id}, {"UserName", "x"}, {"Pass", ""}})["Status"],
              "wrongPassword");
    EXPECT_EQ(call("Join", {{"MeetID", id}, {"UserName", "x"}, {"Pass", "letmein"}})["Status"],
              "ok");
}

TEST(ApiLive, DeletingALiveMeetingEndsIt) {
    const int32_t id = makeMeeting("apiuser");
    auto meet = goLive(id);
    connect(meet, 1);

    auto reply = call("DeleteMeet", {{"ID", id}}, "integration-secret");
    // The whole reply is compared, so an additional key would fail the test as well.
    EXPECT_EQ(reply, json::parse(R"({"Status":"ok","Message":""})"));
    EXPECT_EQ(meet->GetStatus(), "stop");
    EXPECT_EQ(meet->OnlineUserCount.load(), 0);
    // Still live, count reset: the join page learns that it has ended.
    EXPECT_EQ(call("GetMeetInfo", {{"ID", id}})["Status"], "MeetIsDelete");
    // The two operations name the same state differently: asking about the meeting gives
    // "MeetIsDelete", joining it "notExist".
    EXPECT_EQ(call("Join", {{"MeetID", id}, {"UserName", "late"}})["Status"], "notExist");

    // The database is changed in background work, so the row is read only after that has finished.
    // The row still exists then and is merely marked as deleted.
    meeting::WaitForBackground();
    auto stored = sqldb::GetMeetInfo(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isdelete());
    // Deleting it again while it is on its way out does not revive or repeat anything.
    EXPECT_EQ(call("DeleteMeet", {{"ID", id}}, "integration-secret")["Status"], "ok");
}

TEST(ApiLive, TheDemoMeetingIsNeverDeleted) {
    auto& s = Config::Settings();
    const int32_t id = makeMeeting("apiuser");
    // The new meeting is made the demo meeting for this test, and the setting goes back to -7 at
    // the end so that deletes in later tests are not refused.
    s.Demo_meet_id = id;
    goLive(id);
    auto reply = call("DeleteMeet", {{"ID", id}}, "integration-secret");
    EXPECT_EQ(reply, json::parse(R"({"Status":"no","Message":"cant delete demo meet"})"));
    // The refusal has to come before anything is ended, so the live meeting must still be running.
    EXPECT_EQ(goLive(id)->GetStatus(), "run");
    s.Demo_meet_id = -7;
}

}  // namespace

namespace {

TEST(ApiLive, GetMeetInfoBodiesAnsweredAtOnceGetTheGeneralAnswer) {
    const int32_t id = makeMeeting("apiuser");
    // The meeting has to be live, because only then can its information be given without reading
    // the database.
    goLive(id);
    const std::string ids = std::to_string(id);
    // The expected values say whether a body is answered at once, first without and then with the
    // rule that GetMeetInfo needs a secret. They differ in one case only, the meeting that is not
    // live: without the rule the database must be asked, with it the empty secret is refused
    // before the meeting matters. An id written with ".0" is valid but left to the general path.
    const struct {
        std::string body;
        bool atOnce;
        // When GetMeetInfo needs the secret, an empty one is refused at once.
        bool atOnceWhenSecretNeeded;
    } cases[] = {
        {R"({"Type":"GetMeetInfo","Data":{"ID":)" + ids + "}}", true, true},
        {R"({"Type":"GetMeetInfo","Secret":"","Data":{"ID":)" + ids + "}}", true, true},
        {R"({"Type":"GetMeetInfo","Secret":"integration-secret","Data":{"ID":)" + ids + "}}", true,
         true},
        {R"({"Type":"GetMeetInfo","Secret":" integration-secret ","Data":{"ID":)" + ids + "}}",
         true, true},
        // An access key or a wrong secret is looked up in the database.
        {R"({"Type":"GetMeetInfo","Secret":"not-the-secret","Data":{"ID":)" + ids + "}}", false,
         false},
        // A meeting that is not live is read from the database.
        {R"({"Type":"GetMeetInfo","Data":{"ID":2147483000}})", false, true},
        {R"({"Type":"ChatList","Data":{"ID":)" + ids + "}}", false, false},
        {R"({"Type":"GetMeetInfo","Data":{"ID":)" + ids + ".0}}", false, false},
    };
    for (const bool secretNeeded : {false, true}) {
        Config::Settings().Post_method_need_api_secret =
            secretNeeded ? std::vector<std::string>{"GetMeetInfo"} : std::vector<std::string>{};
        for (const auto& c : cases) {
            const auto quick = AnswerBodyWithoutWaiting(c.body);
            // Answering too eagerly is as much a failure as not answering, so the presence of a
            // quick answer is checked in both directions.
            EXPECT_EQ(quick.has_value(), secretNeeded ? c.atOnceWhenSecretNeeded : c.atOnce)
                << c.body;
            if (!quick) continue;
            // A quick answer must equal the general one in status, body and content kind, so a
            // client cannot tell which path served it.
            const auto general = HandleApiBody(c.body);
            EXPECT_EQ(quick->status, general.status) << c.body;
            EXPECT_EQ(quick->body, general.body) << c.body;
            EXPECT_EQ(quick->plainText, general.plainText) << c.body;
        }
    }
    // The list is emptied again because the settings are shared with the other tests.
    Config::Settings().Post_method_need_api_secret.clear();
}

}  // namespace
