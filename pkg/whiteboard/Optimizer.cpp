// The whiteboard optimizer calls: "node" receives the page as JSON at
// {OptimizedUrl} (save) or {OptimizedUrl}/snap (switch); the local optimizer
// ("rust") receives the comma-joined updates at {OptimizedUrl}/{meet}_{file}_{doc}.
// Both answer "200 OK" with the merged update; an empty or "no" body declines.
#include "pkg/logger/Log.hpp"
#include "pkg/whiteboard/Persistence.hpp"
#include "pkg/whiteboard/Services.hpp"
#include "pkg/whiteboard/UpdateCheck.hpp"

namespace whiteboard {

namespace {

std::string joined(const std::vector<std::string>& updates) {
    std::string text;
    for (const auto& update : updates) {
        if (!text.empty()) text += ',';
        text += update;
    }
    return text;
}

// Steps shared by both flavours once the request is made: the call, the
// status, the body.
void callOptimizer(ProfessionalWhiteboard& board, SaveCopy& copy, const std::string& url,
                   const std::string& body, const std::string& contentType,
                   const std::optional<bool>& snapshot) {
    const auto& post = GetServices().Post;
    if (!post) return;
    auto reply = post(url, body, contentType);
    if (!reply) {
        LOG("Errored when sending request to the server", reply.error());
        return;
    }
    if (snapshot)
        LOG(reply->status, "snapshot : ", *snapshot);
    else
        LOG(reply->status);
    if (reply->status != "200 OK") {
        LOG("Errored when sending request to the server1");
        return;
    }
    if (reply->body.empty() || reply->body == "no") {
        LOG("Errored when sending request to the server3");
        return;
    }
    // Whatever the optimizer says is stored and sent to every browser as one
    // update: text that yjs cannot read as one is refused like a failed call.
    if (auto checked = CheckUpdate(reply->body, GetServices().settings.MaxPageBytes); !checked) {
        LOG("Errored when sending request to the server2",
            "the reply is not a Yjs update:", checked.error().detail);
        return;
    }
    OptimizedDoc(board, copy, reply->body);
}

}  // namespace

void Optimized(ProfessionalWhiteboard& board, SaveCopy& copy) {
    const auto& settings = GetServices().settings;
    if (!settings.Optimized) return;
    if (settings.OptimizedType == "rust")
        OptimizedRust(board, copy);
    else
        OptimizedNode(board, copy, false);
}

void OptimizedNode(ProfessionalWhiteboard& board, SaveCopy& copy, bool snapshot) {
    const auto& settings = GetServices().settings;
    const std::string url = settings.OptimizedUrl + (snapshot ? "/snap" : "");
    auto body = DocumentJson(copy.doc);
    if (!body) {
        LOG("error in convert doc to str : ", board.MeetId, copy.doc.DocId);
        LOG(body.error());
        return;
    }
    callOptimizer(board, copy, url, *body, "application/json", snapshot);
}

void OptimizedRust(ProfessionalWhiteboard& board, SaveCopy& copy) {
    const auto& settings = GetServices().settings;
    const std::string url = settings.OptimizedUrl + "/" + std::to_string(board.MeetId) + "_" +
                            std::to_string(copy.doc.FileId) + "_" + copy.doc.DocId;
    callOptimizer(board, copy, url, joined(copy.doc.Updates), "", std::nullopt);
}

void OptimizedDoc(ProfessionalWhiteboard& board, SaveCopy& copy, const std::string& merged) {
    if (!board.ApplyOptimized(copy, merged)) {
        LOG("optimize result dropped: the page was replaced meanwhile : ", copy.doc.DocId);
        return;
    }
    LOG("optimize complete : ", copy.doc.DocId);
    copy.doc.Updates = {merged};
}

}  // namespace whiteboard
