#pragma once
// One board page: the ordered Yjs updates (base64 text) that rebuild it in
// the browser. The server never decodes an update; it appends, relays, stores
// and replaces them. The field names are also the keys of the document's JSON
// form (DocumentJson), which the "node" optimizer reads.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace whiteboard {

// The Snapshot of a page that has none.
inline const std::string kNoSnapshot = "SnapShotStr";
inline const std::string kEdgeless = "edgeless";

struct ProfessionalDoc {
    std::string DocId;   // page number in decimal
    int64_t FileId = 0;  // 0: the blank board; above: a presentation file
    // In arrival order; the first is a template or a compacted state.
    std::vector<std::string> Updates;
    std::vector<std::vector<uint32_t>> Updates32;  // always empty
    std::string EditorMode = kEdgeless;
    bool Loaded = false;   // stored updates were read (or must not be read any more)
    bool IsChang = false;  // changed since the last save
    std::string Snapshot = kNoSnapshot;
    int32_t UpateId = 0;  // updates appended since made, loaded or rebuilt
};

using DocPtr = std::shared_ptr<ProfessionalDoc>;

// A fresh page: the template of its file as its one update.
ProfessionalDoc FreshDoc(int64_t fileId, const std::string& docId);

// What the save pass and the optimizer work on outside the lock: the page's
// fields with an empty Snapshot, and the page record it was taken from. Every
// replacement of a page (compaction, a participant's callback, a read-back)
// puts a new record in its place, so `source` tells whether an optimizer
// result still applies to the page in the board.
struct SaveCopy {
    ProfessionalDoc doc;
    DocPtr source;
};
SaveCopy MakeSaveCopy(const DocPtr& page);

// The JSON object the "node" optimizer receives: DocId, FileId, Updates,
// Updates32 (null), EditorMode, Loaded, IsChang, Snapshot, UpateId, in order.
// Fails on text that is not UTF-8.
std::expected<std::string, std::string> DocumentJson(const ProfessionalDoc& copy);

// Whether the text can be one stored update: non-empty standard base64. The
// stored row joins updates with ",", so an update holding one would come back
// as two.
bool IsUpdateText(const std::string& text);

}  // namespace whiteboard
