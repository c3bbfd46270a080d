#pragma once
// Saving the board's pages, compacting them through the whiteboard optimizer
// and reading them back.
//
// The board's lock is held only to copy pages and to apply results; the
// optimizer calls and the database run outside it. Every optimizer call is
// bounded by Settings::OptimizedTimeout; a call that fails in any way (no
// reply, time-out, another status, an empty or "no" body) leaves the page as
// it was.
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/meeting/Types.hpp"
#include "pkg/whiteboard/ProfessionalWhiteboard.hpp"

namespace whiteboard {

// Starts the board's periodic save (every OptimizedInterval).
void SetSaveInterval(const WhiteboardPtr& board);
// Stops it, waits for a pass in progress, then writes what changed since the
// last pass (without compaction: the caller holds the meeting store), so the
// last seconds of drawing survive the meeting's removal.
void StopSave(const WhiteboardPtr& board);

// One save pass: every changed page is compacted (when compaction is on) and
// written. A page whose row cannot be written stays marked changed, so the
// next pass writes it again.
void whiteboardSave(ProfessionalWhiteboard& board, bool compact = true);

// Compacts and stores the page that stopped being active, on the save
// workers, when compaction is on with the "node" optimizer and the page holds
// more than one update.
void createSnapshot(const WhiteboardPtr& board, const DocRef& previous);

// Compaction of a save copy by flavour; nothing when compaction is off.
void Optimized(ProfessionalWhiteboard& board, SaveCopy& copy);
// One call of each optimizer flavour. On success the merged update replaces
// the copied updates in the board (OptimizedDoc) and in the copy.
void OptimizedNode(ProfessionalWhiteboard& board, SaveCopy& copy, bool snapshot);
void OptimizedRust(ProfessionalWhiteboard& board, SaveCopy& copy);
void OptimizedDoc(ProfessionalWhiteboard& board, SaveCopy& copy, const std::string& merged);

// The stored row of a page, or nothing (none stored, or the read failed).
std::optional<sqldb::ProfessionalDocDb> ReadStored(int32_t meetId, int64_t fileId,
                                                   const std::string& docId);
// Reads the page's stored updates once: nothing when it is loaded already
// or no row can be read (tried again on its next selection).
void LoadFromDb(int32_t meetId, ProfessionalWhiteboard& board, const DocRef& ref);

}  // namespace whiteboard
