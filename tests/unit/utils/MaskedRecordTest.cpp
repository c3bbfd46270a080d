// Records in log lines: credential fields masked wherever they sit.
#include <gtest/gtest.h>

#include "dto/aqiModel.pb.h"
#include "dto/messaging.pb.h"
#include "dto/model.pb.h"
#include "pkg/utils/MaskedRecord.hpp"

namespace {

// The two lists rule out a simple match on "pass". "UserPass" is a credential, while
// "UserNeedPass" has the same ending and only says whether a password is asked for. "passage"
// starts with the same letters and must stay readable too.
TEST(MaskedRecord, CredentialNamesWhateverTheirCase) {
    for (const char* name : {"GUID", "PID", "pid", "Pass", "Password", "UserPass", "AdminPass",
                             "token", "TokenKey", "HostApiSecret", "Secret", "api_secret"})
        EXPECT_TRUE(utils::IsCredentialField(name)) << name;
    for (const char* name : {"ID", "UserName", "UserNeedPass", "AdminNeedPass", "Title", "id",
                             "PanelUserID", "UserRoomID", "passage"})
        EXPECT_FALSE(utils::IsCredentialField(name)) << name;
}

TEST(MaskedRecord, NestedAndRepeatedCredentialsAreMasked) {
    main::UserRoom seat;
    seat.set_id("seat-id");
    seat.set_pid("join-key-1");
    seat.set_username("guest");
    auto* meet = seat.mutable_meetinfo();
    meet->set_title("weekly");
    meet->set_userpass("user-pw-1");
    meet->set_adminpass("admin-pw-1");
    meet->set_userneedpass(true);
    // The second join key sits two levels down, in a repeated field of the meeting inside the
    // seat, so it is found only if masking descends through both single and repeated messages.
    auto* inner = meet->add_userrooms();
    inner->set_pid("join-key-2");

    const std::string text = utils::MaskedRecord(seat);
    for (const char* secret : {"join-key-1", "join-key-2", "user-pw-1", "admin-pw-1"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The stars prove that a masked field stays visible as a field instead of being dropped, and
    // the flag that its value is printed as it is.
    for (const char* kept : {"seat-id", "guest", "weekly", "UserNeedPass: true", "******"})
        EXPECT_NE(text.find(kept), std::string::npos) << text;
    EXPECT_EQ(seat.pid(), "join-key-1") << "the record itself is untouched";

    main::MeetStatus status;
    status.set_token("media-token");
    EXPECT_EQ(utils::MaskedRecord(status).find("media-token"), std::string::npos);

    main::PanelUser account;
    account.set_username("admin");
    account.set_guid("access-key");
    account.set_password("$argon2id$hash");
    const std::string shown = utils::MaskedRecord(account);
    EXPECT_EQ(shown.find("access-key"), std::string::npos) << shown;
    // A password hash counts as a credential as well, so no part of it may appear.
    EXPECT_EQ(shown.find("argon2"), std::string::npos) << shown;
    // An empty credential stays empty: nothing suggests a value where there is none.
    EXPECT_EQ(utils::MaskedRecord(main::LoginRequest()), "");
}

}  // namespace
