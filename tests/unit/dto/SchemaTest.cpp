// The JSON names browsers rely on, and the envelope shape the dispatcher switches on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "dto/aqiModel.pb.h"
#include "dto/messaging.pb.h"

namespace {

namespace pb = google::protobuf;

// message is the full name including the package, field is the name in the schema, and jsonName is
// what must appear in realtime JSON.
struct JsonNameCase {
    const char* message;
    const char* field;
    const char* jsonName;
};

// By protobuf's default rule an underscore is dropped and the letter after it becomes a capital:
// to_user_id gives toUserId. Other letters keep their case, so ID, IsRecorder and adminid stay as
// they are. Renaming a field leaves the binary form intact but changes its JSON key, which is what
// this list guards.
TEST(Schema, RealtimeJsonNamesAreTheOnesBrowsersUse) {
    const JsonNameCase cases[] = {
        {"main.Chat", "user_name", "userName"},
        {"main.Chat", "insert_time", "insertTime"},
        {"main.Chat", "to_user_id", "toUserId"},
        {"main.Chat", "is_private", "isPrivate"},
        {"main.Chat", "isDelete", "isDelete"},
        {"main.Chat", "ID", "ID"},
        {"main.FileModel", "page_count", "pageCount"},
        {"main.FileModel", "server_id", "serverId"},
        {"main.OfficeFileDto", "office_file_list", "officeFileList"},
        {"main.OfficeFileDto", "active_file_path", "activeFilePath"},
        {"main.VideoPlayerDto", "admin_name", "adminName"},
        {"main.ProfessionalWhiteboardMSG", "doc_id", "docId"},
        {"main.ProfessionalWhiteboardMSG", "updates32", "updates32"},
        {"main.QuizModel", "full_users_answer", "fullUsersAnswer"},
        {"main.QuizUserAnswerResponse", "user_id", "userId"},
        {"main.Participant", "IsRecorder", "IsRecorder"},
        {"main.MessageRequest", "raise_hand", "raiseHand"},
        {"main.MessageRequest", "chatMessage", "chatMessage"},
        {"main.MessageRequest", "VideoPlayerStatus", "VideoPlayerStatus"},
        {"main.MessageResponse", "meet_control", "meetControl"},
        {"main.MessageResponse", "office_file_list", "officeFileList"},
        {"main.MeetStatus", "private_chat_list", "privateChatList"},
        {"main.MeetStatus", "OfficeFileDto", "OfficeFileDto"},
        {"main.MeetControl", "meet_control", "meetControl"},
        {"main.SetPermission", "user_id", "userId"},
        {"main.VideoPlayerStatus", "adminid", "adminid"},
    };
    // The pool holds the schemas compiled into the program. Looking fields up by text turns a
    // renamed field into a failure that names it.
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    for (const auto& c : cases) {
        const pb::Descriptor* message = pool->FindMessageTypeByName(c.message);
        // Both lookups return null for an unknown name, and the result is dereferenced right
        // after, so these checks must end the test.
        ASSERT_NE(message, nullptr) << c.message;
        const pb::FieldDescriptor* field = message->FindFieldByName(c.field);
        ASSERT_NE(field, nullptr) << c.message << "." << c.field;
        EXPECT_EQ(field->json_name(), c.jsonName) << c.message << "." << c.field;
    }
}

TEST(Schema, EnvelopesAreOneOneofNamedMessage) {
    for (const pb::Descriptor* envelope :
         {main::MessageRequest::descriptor(), main::MessageResponse::descriptor()}) {
        // A field marked optional in proto3 adds a hidden oneof of its own, which would raise this
        // count above 1.
        ASSERT_EQ(envelope->oneof_decl_count(), 1) << envelope->name();
        EXPECT_EQ(envelope->oneof_decl(0)->name(), "message");
        // Equal counts mean that no field lies outside the oneof, so the selected alternative is
        // the entire content of a message.
        EXPECT_EQ(envelope->oneof_decl(0)->field_count(), envelope->field_count());
    }
    // The exact counts make adding or removing an alternative fail here until the numbers are
    // updated along with the schema.
    EXPECT_EQ(main::MessageRequest::descriptor()->field_count(), 17);
    EXPECT_EQ(main::MessageResponse::descriptor()->field_count(), 19);
}

TEST(Schema, MeetStatusMapsAreRealMapsWithTheirEntryNames) {
    const pb::Descriptor* status = main::MeetStatus::descriptor();
    // In the descriptor a map field is a repeated nested record named after the field, as in
    // user_list and UserListEntry. The map_entry option sets it apart from a hand-written record
    // of the same shape.
    for (const char* entry :
         {"UserListEntry", "ChatListEntry", "FileListEntry", "PrivateChatListEntry"}) {
        const pb::Descriptor* nested = status->FindNestedTypeByName(entry);
        ASSERT_NE(nested, nullptr) << entry;
        EXPECT_TRUE(nested->options().map_entry()) << entry;
    }
}

TEST(Schema, EnumValuesKeepTheirSchemaNames) {
    // C++ renames keywords (main::new_), the schema and JSON keep "new" and "delete".
    EXPECT_EQ(main::ChatMessageType_Name(main::new_), "new");
    // The generated name function returns the schema's word, not the C++ identifier. Realtime JSON
    // writes enums by that word, so a renamed value would change the messages.
    EXPECT_EQ(main::ChatMessageType_Name(main::delete_), "delete");
    EXPECT_EQ(main::PwaMessageType_Name(main::firstLoadOptimizeError), "firstLoadOptimizeError");
    // The numbers matter as well as the names, because the binary form and the API's JSON carry
    // only the number.
    EXPECT_EQ(main::firstLoadOptimizeError, 12);
    EXPECT_EQ(main::MeetControlType_Name(main::MeetIsDelete), "MeetIsDelete");
    EXPECT_EQ(main::ProfessionalWhiteboard, 6);
}

}  // namespace
