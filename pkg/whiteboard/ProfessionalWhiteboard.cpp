/*
 * Holds a meeting's board in memory: page records by file and page id, plus the active page as a
 * pair of ids and a pointer to its record. Methods take Mu themselves, except the helpers ending
 * in Locked, which expect it held. Appends change the active record in place, while loading and
 * compaction put a new record in the map. For saving, TakeChanged copies marked pages and clears
 * their marks, ApplyOptimized swaps in a merged update, and MarkChanged restores the mark when a
 * write fails.
 */
#include "pkg/whiteboard/ProfessionalWhiteboard.hpp"

#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/whiteboard/Templates.hpp"
#include "pkg/whiteboard/UpdateCheck.hpp"

namespace whiteboard {

ProfessionalWhiteboard::ProfessionalWhiteboard(const meeting::MeetingPtr& meet, int32_t meetId)
    : Meet(meet), MeetId(meetId), Saver(std::make_shared<SaveTask>()) {}

// Needs Mu held. Looks up with find, so asking for an unknown file or page gives null and adds no
// empty entry to the map.
DocPtr ProfessionalWhiteboard::findLocked(int64_t fileId, const std::string& docId) const {
    const auto file = Docs.find(fileId);
    if (file == Docs.end()) return nullptr;
    const auto page = file->second.find(docId);
    return page == file->second.end() ? nullptr : page->second;
}

// Needs Mu held. ActiveDoc must follow the replacement: otherwise later appends would go to the
// old record, which the save pass no longer sees.
void ProfessionalWhiteboard::putLocked(DocPtr page) {
    const bool active = page->FileId == ActiveFileId && page->DocId == ActiveDocId;
    if (active) ActiveDoc = page;
    Docs[page->FileId][page->DocId] = std::move(page);
}

// Builds the pages before taking the lock, so Mu is held only for the exchange. A page count of 3
// gives ids "1", "2" and "3"; adding a known file id again replaces all its pages.
void ProfessionalWhiteboard::AddFileToBoard(const main::FileModel& file) {
    std::map<std::string, DocPtr> pages;
    for (int32_t i = 1; i <= file.page_count(); ++i) {
        const std::string id = std::to_string(i);
        pages[id] = std::make_shared<ProfessionalDoc>(FreshDoc(file.id(), id));
    }
    std::lock_guard lock(Mu);
    Docs[file.id()] = std::move(pages);
    // The old record of the active page has just left the map. The pointer becomes null if the new
    // set has no such page, which is why its users test it.
    if (file.id() == ActiveFileId) ActiveDoc = findLocked(ActiveFileId, ActiveDocId);
}

// An unknown page leaves the selection as it was. Unlike SwitchTo, this neither pauses updates nor
// takes a stored row.
void ProfessionalWhiteboard::SetActive(int64_t fileId, const std::string& docId) {
    std::lock_guard lock(Mu);
    if (auto page = findLocked(fileId, docId)) {
        ActiveFileId = fileId;
        ActiveDocId = docId;
        ActiveDoc = std::move(page);
    }
}

std::expected<int32_t, ProfessionalWhiteboard::NotAppended> ProfessionalWhiteboard::AppendToActive(
    int64_t fileId, const std::string& docId, const std::string& update, size_t maxPageBytes) {
    std::lock_guard lock(Mu);
    // An update for a page that is no longer active is refused here instead of landing on the page
    // now shown.
    if (docId != ActiveDocId || fileId != ActiveFileId || !ActiveDoc)
        return std::unexpected(NotAppended::notActive);
    // The new update counts towards the limit: with a limit of 100 and stored sizes 60 and 30, one
    // of 10 still fits and one of 11 is refused. Nothing is changed on refusal.
    size_t pageBytes = DecodedSize(update);
    for (const auto& stored : ActiveDoc->Updates) pageBytes += DecodedSize(stored);
    if (pageBytes > maxPageBytes) return std::unexpected(NotAppended::pageFull);
    ActiveDoc->Updates.push_back(update);
    ActiveDoc->IsChang = true;
    return ++ActiveDoc->UpateId;
}

ProfessionalWhiteboard::Found ProfessionalWhiteboard::Lookup(int64_t fileId,
                                                             const std::string& docId) const {
    std::lock_guard lock(Mu);
    const auto page = findLocked(fileId, docId);
    if (!page) return Found::no;
    return page->Loaded ? Found::loaded : Found::notLoaded;
}

namespace {

// The stored text split at ","; empty parts (an empty row) are dropped.
std::vector<std::string> splitUpdates(const std::string& joined) {
    std::vector<std::string> updates;
    size_t start = 0;
    while (start <= joined.size()) {
        // With no comma left, min turns npos into the end of the text. "A,,B" gives "A" and "B":
        // the second pass finds its comma at its own start and adds nothing.
        const size_t comma = std::min(joined.find(',', start), joined.size());
        if (comma > start) updates.push_back(joined.substr(start, comma - start));
        start = comma + 1;
    }
    return updates;
}

// The page as read back: Loaded, the stored updates, the count from 0. Mode
// and snapshot are not stored back.
DocPtr loadedFrom(const ProfessionalDoc& page, const sqldb::ProfessionalDocDb& row) {
    auto loaded = std::make_shared<ProfessionalDoc>(page);
    loaded->Loaded = true;
    // An empty row keeps the updates the page already has, so loading never leaves it without any.
    if (auto updates = splitUpdates(row.updates()); !updates.empty())
        loaded->Updates = std::move(updates);
    loaded->UpateId = 0;
    return loaded;
}

}  // namespace

std::optional<DocRef> ProfessionalWhiteboard::SwitchTo(
    int64_t fileId, const std::string& docId, const std::optional<sqldb::ProfessionalDocDb>& row) {
    std::lock_guard lock(Mu);
    auto page = findLocked(fileId, docId);
    if (!page) return std::nullopt;
    // Set only once the page is known to exist, so a failed switch does not pause drawing. Updates
    // stay disallowed until SetAllowUpdate is called with true.
    AllowUpdate_ = false;
    // The row was fetched before the lock was taken. If the page has been loaded by now, the
    // record in memory wins and the row is ignored.
    if (!page->Loaded && row) {
        page = loadedFrom(*page, *row);
        Docs[fileId][docId] = page;
    }
    LOG("selectDoc   found :: fileId : ", fileId, " docId : ", docId);
    // Taken before the active ids are overwritten; the caller gets the page that was left.
    DocRef previous{ActiveFileId, ActiveDocId};
    ActiveDoc = std::move(page);
    ActiveDocId = docId;
    ActiveFileId = fileId;
    return previous;
}

bool ProfessionalWhiteboard::ApplyStored(const DocRef& ref, const sqldb::ProfessionalDocDb& row) {
    std::lock_guard lock(Mu);
    const auto page = findLocked(ref.FileId, ref.DocId);
    // Checked again under the lock, since LoadFromDb reads the database between its Lookup and
    // this call.
    if (!page || page->Loaded) return false;
    putLocked(loadedFrom(*page, row));
    return true;
}

std::optional<size_t> ProfessionalWhiteboard::AddPageToActiveFile(size_t maxPages) {
    std::lock_guard lock(Mu);
    auto& pages = Docs[ActiveFileId];
    if (pages.size() >= maxPages) return std::nullopt;
    // Page ids run from 1 without gaps, so the next is the size plus one: three pages give "4".
    // Removing a page from the middle would make this overwrite an existing one. The returned
    // count equals the new page's number.
    const std::string id = std::to_string(pages.size() + 1);
    pages[id] = std::make_shared<ProfessionalDoc>(FreshDoc(ActiveFileId, id));
    return pages.size();
}

bool ProfessionalWhiteboard::SetEditMode(const std::string& docId, const std::string& mode) {
    std::lock_guard lock(Mu);
    if (docId != ActiveDocId || !ActiveDoc) return false;
    ActiveDoc->EditorMode = mode;
    return true;
}

// Replaces the first updates of a page and keeps the rest: with 5 stored and 3 replaced, the
// fourth and fifth follow those in the given page. Other fields come from the given page. The new
// record also makes ApplyOptimized drop a result taken from the old one.
bool ProfessionalWhiteboard::ReplaceHead(ProfessionalDoc page, size_t replaced) {
    std::lock_guard lock(Mu);
    const auto existing = findLocked(page.FileId, page.DocId);
    if (!existing) return false;
    for (size_t i = replaced; i < existing->Updates.size(); ++i)
        page.Updates.push_back(existing->Updates[i]);
    putLocked(std::make_shared<ProfessionalDoc>(std::move(page)));
    return true;
}

// Updates and their count are read under one lock, so the message shows a single state of the
// page.
main::ProfessionalWhiteboardMSG ProfessionalWhiteboard::ActiveDocMessage() const {
    main::ProfessionalWhiteboardMSG message;
    std::lock_guard lock(Mu);
    message.set_type(main::SelectDoc);
    message.set_doc_id(ActiveDocId);
    const auto file = Docs.find(ActiveFileId);
    message.set_doc_count(file == Docs.end() ? 0 : static_cast<int32_t>(file->second.size()));
    message.set_file_id(static_cast<int32_t>(ActiveFileId));
    if (ActiveDoc) {
        message.set_update(ActiveDoc->Snapshot);
        for (const auto& update : ActiveDoc->Updates) message.add_updates(update);
        message.set_edit_mode(ActiveDoc->EditorMode);
        message.set_updateid(ActiveDoc->UpateId);
    }
    return message;
}

main::ProfessionalWhiteboardMSG ProfessionalWhiteboard::InitReply(const std::string& sender) const {
    main::ProfessionalWhiteboardMSG message;
    std::lock_guard lock(Mu);
    message.set_type(main::SelectDoc);
    message.set_doc_id(ActiveDocId);
    message.set_sender(sender);
    message.set_doc_count(static_cast<int32_t>(Docs.size()));
    if (ActiveDoc) {
        for (const auto& update : ActiveDoc->Updates) message.add_updates(update);
        message.set_edit_mode(ActiveDoc->EditorMode);
        message.set_updateid(ActiveDoc->UpateId);
    }
    return message;
}

DocRef ProfessionalWhiteboard::ActiveRef() const {
    std::lock_guard lock(Mu);
    return {ActiveFileId, ActiveDocId};
}

bool ProfessionalWhiteboard::AllowUpdate() const {
    std::lock_guard lock(Mu);
    return AllowUpdate_;
}

void ProfessionalWhiteboard::SetAllowUpdate(bool allow) {
    std::lock_guard lock(Mu);
    AllowUpdate_ = allow;
}

std::vector<SaveCopy> ProfessionalWhiteboard::TakeChanged() {
    std::vector<SaveCopy> copies;
    std::lock_guard lock(Mu);
    for (auto& [fileId, pages] : Docs) {
        for (auto& [docId, page] : pages) {
            if (!page->IsChang) continue;
            copies.push_back(MakeSaveCopy(page));
            // Cleared under the same lock as the copy: an update arriving during the save marks
            // the page again for the next pass. The caller must call MarkChanged if its write
            // fails.
            page->IsChang = false;
        }
    }
    return copies;
}

std::optional<SaveCopy> ProfessionalWhiteboard::TakeCopy(const DocRef& ref, size_t minUpdates) {
    std::lock_guard lock(Mu);
    const auto page = findLocked(ref.FileId, ref.DocId);
    // The bound is exclusive: a minimum of 1 needs at least two updates. As in TakeChanged, the
    // cleared mark leaves the caller responsible for the write.
    if (!page || page->Updates.size() <= minUpdates) return std::nullopt;
    auto copy = MakeSaveCopy(page);
    page->IsChang = false;
    return copy;
}

// Leaves the mark alone, so the regular save still writes the page.
std::optional<SaveCopy> ProfessionalWhiteboard::ActiveCopy() const {
    std::lock_guard lock(Mu);
    if (!ActiveDoc) return std::nullopt;
    return MakeSaveCopy(ActiveDoc);
}

void ProfessionalWhiteboard::MarkChanged(const DocRef& ref) {
    std::lock_guard lock(Mu);
    if (const auto page = findLocked(ref.FileId, ref.DocId)) page->IsChang = true;
}

bool ProfessionalWhiteboard::ApplyOptimized(const SaveCopy& copy, const std::string& merged) {
    const size_t replaced = copy.doc.Updates.size();
    auto page = std::make_shared<ProfessionalDoc>(FreshDoc(copy.doc.FileId, copy.doc.DocId));
    // Keeps a later read of the stored row from replacing the merged state.
    page->Loaded = true;
    std::lock_guard lock(Mu);
    const auto current = findLocked(copy.doc.FileId, copy.doc.DocId);
    // Compares records, not contents: appends keep the record, replacements do not. The copy's
    // shared pointer keeps the old record alive, so its address cannot be reused by a new one.
    if (!current || current != copy.source) return false;
    page->UpateId = current->UpateId;
    page->EditorMode = current->EditorMode;
    page->Updates = {merged};
    // Updates that arrived during the optimizer call follow the merged one: with 4 copied and 6
    // present now, the page ends with 3. It is marked changed because the row about to be written
    // lacks those two.
    if (current->Updates.size() > replaced) {
        page->Updates.insert(page->Updates.end(),
                             current->Updates.begin() + static_cast<std::ptrdiff_t>(replaced),
                             current->Updates.end());
        page->IsChang = true;
    }
    // A save that failed meanwhile left the page marked: the mark stays.
    page->IsChang = page->IsChang || current->IsChang;
    putLocked(std::move(page));
    return true;
}

size_t ProfessionalWhiteboard::PageCount(int64_t fileId) const {
    std::lock_guard lock(Mu);
    const auto file = Docs.find(fileId);
    return file == Docs.end() ? 0 : file->second.size();
}

std::optional<ProfessionalDoc> ProfessionalWhiteboard::Page(int64_t fileId,
                                                            const std::string& docId) const {
    std::lock_guard lock(Mu);
    const auto page = findLocked(fileId, docId);
    if (!page) return std::nullopt;
    return *page;
}

WhiteboardPtr NewProfessionalWhiteboard(const meeting::MeetingPtr& meet,
                                        const std::shared_ptr<meeting::Files>& files) {
    auto board = std::make_shared<ProfessionalWhiteboard>(meet, meet ? meet->ID : 0);
    // The meeting is being loaded: nobody else sees its file map yet.
    if (files) {
        for (const auto& [id, file] : files->Files)
            if (file) board->AddFileToBoard(*file);
    }
    // Must come after the files are added, because SetActive ignores a page that does not exist
    // yet.
    board->SetActive(0, "1");
    return board;
}

WhiteboardPtr BoardOf(const meeting::MeetingPtr& meet) {
    return meet ? meet->Pwb : nullptr;
}

void AddFileToBoard(const meeting::MeetingPtr& meet, const main::FileModel& file) {
    if (auto board = BoardOf(meet)) board->AddFileToBoard(file);
}

// The key is made from meeting, file and page, so repeated saves of a page address the same row.
// Updates "A" and "B" become "A,B", which splitUpdates takes apart again.
sqldb::ProfessionalDocDb createProfessionalDocDb(const ProfessionalDoc& copy, int32_t meetId) {
    sqldb::ProfessionalDocDb row;
    row.set_id(sqldb::DocKey(meetId, copy.FileId, copy.DocId));
    row.set_meetid(meetId);
    row.set_docid(copy.DocId);
    row.set_fileid(copy.FileId);
    std::string joined;
    for (const auto& update : copy.Updates) {
        if (!joined.empty()) joined += ',';
        joined += update;
    }
    row.set_updates(std::move(joined));
    row.set_editormode(copy.EditorMode);
    row.set_snapshot(copy.Snapshot);
    return row;
}

}  // namespace whiteboard
