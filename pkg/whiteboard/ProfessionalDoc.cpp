/*
 * Builds page records and save copies, turns a copy into JSON for the optimizer, and tests whether
 * a text has the shape of base64.
 */
#include "pkg/whiteboard/ProfessionalDoc.hpp"

#include <nlohmann/json.hpp>

#include "pkg/whiteboard/Templates.hpp"

namespace whiteboard {

// Loaded and IsChang stay false: the page can still take its stored row, and it is not written
// until something marks it changed.
ProfessionalDoc FreshDoc(int64_t fileId, const std::string& docId) {
    ProfessionalDoc doc;
    doc.DocId = docId;
    doc.FileId = fileId;
    doc.Updates = {TemplateFor(fileId)};
    return doc;
}

// Reads the live record, so the board's lock must be held. IsChang is copied as it stands;
// TakeChanged clears the flag only afterwards.
SaveCopy MakeSaveCopy(const DocPtr& page) {
    SaveCopy copy;
    copy.doc.DocId = page->DocId;
    copy.doc.FileId = page->FileId;
    copy.doc.Updates = page->Updates;
    copy.doc.EditorMode = page->EditorMode;
    copy.doc.Loaded = page->Loaded;
    copy.doc.IsChang = page->IsChang;
    copy.doc.UpateId = page->UpateId;
    copy.doc.Snapshot.clear();
    copy.source = page;
    return copy;
}

std::expected<std::string, std::string> DocumentJson(const ProfessionalDoc& copy) {
    // nlohmann's ordered_json keeps the keys in insertion order.
    nlohmann::ordered_json json;
    json["DocId"] = copy.DocId;
    json["FileId"] = copy.FileId;
    json["Updates"] = copy.Updates;
    json["Updates32"] = nullptr;
    json["EditorMode"] = copy.EditorMode;
    json["Loaded"] = copy.Loaded;
    json["IsChang"] = copy.IsChang;
    json["Snapshot"] = copy.Snapshot;
    json["UpateId"] = copy.UpateId;
    try {
        return json.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

bool IsUpdateText(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding may fill only the last two places: in "AA==" it starts at index 2, and 2 + 2
            // is not below 4, while in "A===" index 1 gives 3 and fails.
            if (i + 2 < text.size()) return false;  // padding only at the end
            ++padding;
            continue;
        }
        if (padding > 0) return false;
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!plain) return false;
    }
    return true;
}

}  // namespace whiteboard
