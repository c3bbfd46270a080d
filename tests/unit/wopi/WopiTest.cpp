/*
 * Checks the parts around office documents that need no running server: turning a file id into a
 * path, describing a file to the editor, refusing bad token requests, listing starter documents,
 * building a selection path and copying a starter file. A file id is a meeting number, an
 * underscore and a file name, and the path is built from the parsed number and the name. Apart
 * from the copy, which works in a temporary directory, the tests compare returned values only.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/wopi/FileId.hpp"
#include "pkg/wopi/OfficeFiles.hpp"
#include "pkg/wopi/Operations.hpp"
#include "pkg/wopi/SelectFile.hpp"
#include "pkg/wopi/TokenEndpoint.hpp"

namespace {

TEST(FileId, NamesOnlyPlainFilesOfANumberedMeeting) {
    struct Case {
        const char* id;
        std::optional<std::string> path;
    };
    // The number is normalized, so "+7" and "007" both lead to directory 7, while the name keeps
    // its case. A second underscore, a slash, a backslash, or a name that is just dots is refused,
    // which keeps the path inside the meeting's directory. 99999999999 is refused because it does
    // not fit in 32 bits.
    const Case cases[] = {
        {"7_abc.DOCX", "./up/office/7/abc.DOCX"},
        {"+7_abc.odt", "./up/office/7/abc.odt"},
        {"007_abc.odt", "./up/office/7/abc.odt"},
        {"7abc.DOCX", std::nullopt},
        {"7_a_b.odt", std::nullopt},
        {"x_abc.odt", std::nullopt},
        {"1e3_abc.odt", std::nullopt},
        {"99999999999_abc.odt", std::nullopt},
        {"+-1_abc.odt", std::nullopt},
        {"_abc.odt", std::nullopt},
        {"7_", std::nullopt},
        {"7_.", std::nullopt},
        {"7_..", std::nullopt},
        {"7_a\\b", std::nullopt},
        {"7_../x", std::nullopt},
        {"7_a/b", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto ref = wopi::parseFileId(c.id);
        EXPECT_EQ(ref ? std::optional(ref->path) : std::nullopt, c.path) << c.id;
    }
    // The length is given because a plain C string would end at the zero byte and be read as the
    // acceptable "7_a".
    EXPECT_FALSE(wopi::parseFileId(std::string("7_a\0b", 5)));
}

TEST(CheckFileInfo, NamesTheParticipantAndWhatItMayDo) {
    struct Case {
        wopi::Holder holder;
        const char* json;
    };
    // The texts are compared exactly, field order included. Between the two holders only the id,
    // the name and UserCanWrite differ, and the quotes in the first name must come out escaped.
    const Case cases[] = {
        {{"seat1", "Ann \"A\"", true},
         R"({"BaseFileName":"abc.DOCX","Size":1234,"OwnerId":"root","UserId":"seat1",)"
         R"("UserFriendlyName":"Ann \"A\"","UserCanWrite":true,"UserCanNotWriteRelative":true,)"
         R"("SupportsLocks":true,"SupportsGetLock":true,"SupportsExtendedLockLength":true,)"
         R"("SupportsUpdate":true,"SupportsRename":false,"SupportsDeleteFile":false,)"
         R"("UserCanRename":false})"},
        {{"seat2", "Bob", false},
         R"({"BaseFileName":"abc.DOCX","Size":1234,"OwnerId":"root","UserId":"seat2",)"
         R"("UserFriendlyName":"Bob","UserCanWrite":false,"UserCanNotWriteRelative":true,)"
         R"("SupportsLocks":true,"SupportsGetLock":true,"SupportsExtendedLockLength":true,)"
         R"("SupportsUpdate":true,"SupportsRename":false,"SupportsDeleteFile":false,)"
         R"("UserCanRename":false})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wopi::generateWopiFileInfo("abc.DOCX", 1234, c.holder), c.json);
}

TEST(TokenRequest, MalformedRequestsAreRefusedBeforeAnyLookUp) {
    wopi::TokenSettings settings{"key", std::chrono::seconds(60)};
    struct Case {
        const char* body;
        int status;
        const char* error;
    };
    // Both fields must be present and be strings, so a numeric key is a badRequest. The file id is
    // judged only after that, which is why its two cases carry a valid key and get badFileId.
    const Case cases[] = {
        {"", 400, "badRequest"},
        {"not json", 400, "badRequest"},
        {"[]", 400, "badRequest"},
        {R"({"fileId":"7_abc.odt"})", 400, "badRequest"},
        {R"({"key":"k"})", 400, "badRequest"},
        {R"({"key":1,"fileId":"7_abc.odt"})", 400, "badRequest"},
        {R"({"key":"k","fileId":"7abc.odt"})", 400, "badFileId"},
        {R"({"key":"k","fileId":"7_../config.yml"})", 400, "badFileId"},
    };
    for (const auto& c : cases) {
        const auto reply = wopi::issueTokenFor(settings, c.body, 0);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(nlohmann::json::parse(reply.json), nlohmann::json({{"error", c.error}}))
            << c.body;
    }
}

TEST(StarterList, EachRecordUnderItsIdWithoutEmptyFields) {
    main::OfficeFile word;
    word.set_id("a1");
    word.set_pid("p1");
    word.set_name("word");
    word.set_ext(".odt");
    word.set_meet_id(7);
    word.set_insert_time(1700000000);
    // Copied from the first record, then given a server id and an empty pid, so each record lacks
    // one field that the other has.
    main::OfficeFile external = word;
    external.set_id("b2");
    external.set_pid("");
    external.set_server_id("fs1");
    const auto json =
        nlohmann::json::parse(wopi::starterListJson({{"a1", word}, {"b2", external}}));
    // The whole object is compared, so a server_id written for a record that has none would fail
    // here.
    EXPECT_EQ(json["a1"], nlohmann::json::parse(R"({"id":"a1","pid":"p1","name":"word","ext":".odt",
        "meet_id":7,"insert_time":1700000000})"));
    EXPECT_FALSE(json["b2"].contains("pid"));
    EXPECT_EQ(json["b2"]["server_id"], "fs1");
}

TEST(SelectionPath, ThroughTheExternalFileServerWhenTheDocumentLiesThere) {
    main::OfficeFile file;
    file.set_meet_id(7);
    EXPECT_EQ(wopi::selectionPath(file, "abc.odt"), "/wopi/files/7_abc.odt");
    // A server id puts "/fs/S" in front; the rest of the path stays the same.
    file.set_server_id("S");
    EXPECT_EQ(wopi::selectionPath(file, "abc.odt"), "/fs/S/wopi/files/7_abc.odt");
}

TEST(CopyStarter, OnlyRegularFilesAndTheBytesAsTheyAre) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("wopi-copy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto from = (dir / "word.odt").string();
    // The stream is a temporary, closed and flushed at the end of this statement, so the bytes are
    // on disk before the copy. The length of 7 is needed because the text contains a zero byte.
    std::ofstream(from, std::ios::binary) << std::string("PK\0\x01odt", 7);
    ASSERT_TRUE(wopi::copy(from, (dir / "copy.odt").string()));
    std::ifstream in(dir / "copy.odt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("PK\0\x01odt", 7));
    // A directory exists and can be named as a source, so it gets its own message, unlike the
    // missing file below, where only the failure is checked.
    const auto refused = wopi::copy(dir.string(), (dir / "x").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), dir.string() + " is not a regular file");
    EXPECT_FALSE(wopi::copy((dir / "missing").string(), (dir / "y").string()));
    std::filesystem::remove_all(dir);
}

}  // namespace
