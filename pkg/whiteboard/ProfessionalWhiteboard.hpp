#pragma once
// A meeting's collaborative whiteboard: every page of every file, which page
// everybody is shown, and whether messages are taken (not during the settle
// after a switch).
//
// Locking: the board has a lock of its own, Mu, which guards the page maps,
// the active pair, AllowUpdate and every field of every page. Like the
// meeting's lock it is private: each operation below takes it, does its work
// and returns copies of what the caller is to broadcast, send, store or hand
// to the optimizer. Nothing is broadcast, stored or sent to the optimizer
// while it is held, and it is never taken twice. It may be taken while the
// meeting's lock is held (a file joining the meeting), never the other way
// round: the board's operations do not call into the meeting.
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dto/model.pb.h"
#include "pkg/meeting/Files.hpp"
#include "pkg/meeting/Types.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/sqldb/records.pb.h"
#include "pkg/whiteboard/ProfessionalDoc.hpp"
#include "pkg/whiteboard/ResendLimiter.hpp"
#include "pkg/whiteboard/SaveTask.hpp"

namespace whiteboard {

// Pages by file id, then by page id ("1", "2", ...).
using DocMap = std::map<int64_t, std::map<std::string, DocPtr>>;

struct DocRef {
    int64_t FileId = 0;
    std::string DocId;
};

class ProfessionalWhiteboard {
  public:
    ProfessionalWhiteboard(const meeting::MeetingPtr& meet, int32_t meetId);
    ProfessionalWhiteboard(const ProfessionalWhiteboard&) = delete;
    ProfessionalWhiteboard& operator=(const ProfessionalWhiteboard&) = delete;

    // The owner; weak, since the meeting holds the board.
    const std::weak_ptr<meeting::Meeting> Meet;
    const int32_t MeetId;
    // The periodic save (the ticker and its stop).
    const std::shared_ptr<SaveTask> Saver;
    // Whole pages sent on request, per connection.
    ResendLimiter Resends;

    // --- pages -------------------------------------------------------------------

    // Replaces the pages of the file by fresh ones, "1" to its page count.
    void AddFileToBoard(const main::FileModel& file);
    // Makes the named page the active one when it exists (construction only).
    void SetActive(int64_t fileId, const std::string& docId);

    // Appends the update to the active page when it is the named one and
    // the page's updates (as decoded bytes) stay within `maxPageBytes`; the
    // page's new update count, or why not.
    enum class NotAppended { notActive, pageFull };
    std::expected<int32_t, NotAppended> AppendToActive(
        int64_t fileId, const std::string& docId, const std::string& update,
        size_t maxPageBytes = std::numeric_limits<size_t>::max());

    enum class Found { no, loaded, notLoaded };
    Found Lookup(int64_t fileId, const std::string& docId) const;

    // Makes the named page active and closes the board for the settle; a
    // stored row (when one was read) becomes its content first unless the page
    // was loaded meanwhile. The page that was active, or nothing when the named
    // page does not exist.
    std::optional<DocRef> SwitchTo(int64_t fileId, const std::string& docId,
                                   const std::optional<sqldb::ProfessionalDocDb>& row);

    // Adds a fresh page after the last one of the active file; the page count
    // of that file, or nothing when it already holds `maxPages`.
    std::optional<size_t> AddPageToActiveFile(size_t maxPages);

    // Sets the active page's editor mode when docId names it; whether it did.
    bool SetEditMode(const std::string& docId, const std::string& mode);

    // Puts `page` in place of the existing page of its file and id, keeping
    // the existing updates past the first `replaced`; false when there is no
    // such page.
    bool ReplaceHead(ProfessionalDoc page, size_t replaced);

    // Applies a stored row to a page that was not loaded yet (a row read
    // while nobody selected the page). False when the page is gone or loaded.
    bool ApplyStored(const DocRef& ref, const sqldb::ProfessionalDocDb& row);

    // --- messages ---------------------------------------------------------------

    // The active-document message: SelectDoc with the active page's updates,
    // snapshot, mode and update count, and the page count of its file.
    main::ProfessionalWhiteboardMSG ActiveDocMessage() const;
    // The reply to init: like the active-document message, but with the
    // sender, the number of files as doc_count, no snapshot and file id 0.
    main::ProfessionalWhiteboardMSG InitReply(const std::string& sender) const;

    // The page everybody is shown.
    DocRef ActiveRef() const;

    // --- settle --------------------------------------------------------------------

    bool AllowUpdate() const;
    void SetAllowUpdate(bool allow);

    // --- saving and compaction -------------------------------------------------------

    // Save copies of every changed page; their IsChang is cleared.
    std::vector<SaveCopy> TakeChanged();
    // A save copy of the named page, clearing its IsChang, when it holds more
    // than `minUpdates` updates.
    std::optional<SaveCopy> TakeCopy(const DocRef& ref, size_t minUpdates);
    // A save copy of the active page (IsChang untouched).
    std::optional<SaveCopy> ActiveCopy() const;
    // Marks the named page changed again (its row could not be written).
    void MarkChanged(const DocRef& ref);
    // Puts the merged update in place of the updates the copy held, keeping
    // those that arrived meanwhile (then marked changed). False when the page
    // was replaced since the copy was taken: the result no longer applies.
    bool ApplyOptimized(const SaveCopy& copy, const std::string& merged);

    // Counts for tests and logs.
    size_t PageCount(int64_t fileId) const;
    std::optional<ProfessionalDoc> Page(int64_t fileId, const std::string& docId) const;

  private:
    DocPtr findLocked(int64_t fileId, const std::string& docId) const;
    void putLocked(DocPtr page);

    mutable std::mutex Mu;
    std::string ActiveDocId = "1";
    int64_t ActiveFileId = 0;
    DocMap Docs;
    DocPtr ActiveDoc;
    bool AllowUpdate_ = true;
};

using WhiteboardPtr = std::shared_ptr<ProfessionalWhiteboard>;

// The board of a meeting being loaded: one fresh page per page of every file
// (the blank board under 0 included), page "1" of file 0 active.
WhiteboardPtr NewProfessionalWhiteboard(const meeting::MeetingPtr& meet,
                                        const std::shared_ptr<meeting::Files>& files);

// The meeting's board, or null.
WhiteboardPtr BoardOf(const meeting::MeetingPtr& meet);

// Adds a file's pages to the meeting's board (a file joined the meeting).
void AddFileToBoard(const meeting::MeetingPtr& meet, const main::FileModel& file);

// The stored row of a page: "<meet>_<file>_<doc>", the updates joined with ",".
sqldb::ProfessionalDocDb createProfessionalDocDb(const ProfessionalDoc& copy, int32_t meetId);

}  // namespace whiteboard
