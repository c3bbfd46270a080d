/*
 * Turns one participant's choice of an office document into meeting state and a broadcast.
 * SelectFile checks the message, the sender's permission, the document and the name, has
 * selectionPath build the path, stores the selection in the meeting and only then broadcasts the
 * same id, name and path. A check that fails ends the handling without a response.
 */
#include "pkg/wopi/SelectFile.hpp"

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/wopi/FileId.hpp"

namespace wopi {

std::string selectionPath(const main::OfficeFile& file, const std::string& name) {
    std::string path = "/wopi/files/" + std::to_string(file.meet_id()) + "_" + name;
    // With meeting 12, name a.docx and server id s1 this gives /fs/s1/wopi/files/12_a.docx; with
    // no server id the path stays /wopi/files/12_a.docx.
    if (!file.server_id().empty()) path = "/fs/" + file.server_id() + path;
    return path;
}

void SelectFile(const meeting::ClientMessage& message) {
    // Must come first: the code below dereferences all three pointers.
    if (!message.Meet || !message.User || !message.Request ||
        !message.Request->has_office_file_select())
        return;
    const auto& meet = message.Meet;
    const auto permission = meet->PermissionOf(*message.User);
    if (!permission || !permission->office() || !Config::Get().Office_enable) return;
    const auto& request = message.Request->office_file_select();
    const auto file = meet->OfficeFileOf(request.id());
    if (!file) return;
    LOG("OfficeFile in select message :", utils::MaskedRecord(*file));
    // The name becomes a path every browser opens: only a plain file name.
    if (!isPlainName(request.name())) {
        LOG("office file select: refused name", request.name());
        return;
    }
    const std::string path = selectionPath(*file, request.name());
    LOG("office file path : ", path);
    meet->SelectOfficeFile(request.id(), request.name(), path);
    LOG("get office select file message : ", request.id());
    main::MessageResponse response;
    auto* selected = response.mutable_office_file_select();
    selected->set_id(request.id());
    selected->set_name(request.name());
    selected->set_path(path);
    meet->BroadcastResponseWithLock(response);
}

}  // namespace wopi
