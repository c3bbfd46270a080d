/*
 * Saves and finds document records by a key joined from meeting, file and document id.
 */
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

// DocKey(7, 42, "a") gives "7_42_a".
std::string DocKey(int32_t meetID, int64_t fileID, const std::string& docID) {
    return std::to_string(meetID) + "_" + std::to_string(fileID) + "_" + docID;
}

// The row is saved as given: its ID must already be the DocKey that GetDoc searches for.
Result<void> AddDoc(ProfessionalDocDb& doc) {
    auto done = saveRecord(doc);
    if (done) LOG("update  to doc db : ", doc.docid());
    return done;
}

Result<ProfessionalDocDb> GetDoc(int32_t meetID, int64_t fileID, const std::string& docID) {
    auto doc = firstRecord<ProfessionalDocDb>({db::Eq("ID", DocKey(meetID, fileID, docID))});
    if (doc) LOG("found in doc db ", doc->docid());
    return doc;
}

}  // namespace sqldb
