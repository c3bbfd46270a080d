/*
 * Stores file records and loads those of a meeting into containers keyed by file id. GetFileList
 * also adds a blank board under key 0 that is built in memory and not stored, while
 * GetOfficeFileList returns the stored rows alone. A failed query returns its error rather than an
 * empty list.
 */
#include <ctime>

#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

main::FileModel BlankBoardFile() {
    main::FileModel blank;
    blank.set_id(0);
    blank.set_name("default file ");
    blank.set_ext(".pdf");
    blank.set_page_count(30);
    blank.set_width(800);
    blank.set_height(1000);
    blank.set_insert_time(static_cast<int64_t>(std::time(nullptr)));
    return blank;
}

Result<void> AddFile(main::FileModel& file) {
    auto done = insertRecord(file);
    if (done) LOG("add to filemd db : ", file.id());
    return done;
}

Result<FileList> GetFileList(int32_t meetID) {
    db::Query query;
    query.where = Filters().number("MeetId", meetID).conditions();
    auto rows = findRecords<main::FileModel>(query);
    if (!rows) return std::unexpected(rows.error());
    FileList list;
    // Set before the rows are moved in, so a stored file with id 0 would replace the blank.
    list.Files[0] = BlankBoardFile();
    for (auto& file : *rows) {
        // Ids 3, 9 and 5 leave LastFileID at 9, provided it starts lower.
        list.LastFileID = std::max(list.LastFileID, file.id());
        list.Files[file.id()] = std::move(file);
    }
    // Moving out of the elements leaves the vector's length alone, so the count still holds.
    LOG("load file list from db : count   is : ", rows->size());
    return list;
}

Result<void> AddOfficeFile(main::OfficeFile& file) {
    auto done = insertRecord(file);
    if (done) LOG("add to filemd db : ", file.id());
    return done;
}

Result<std::map<std::string, main::OfficeFile>> GetOfficeFileList(int32_t meetID) {
    db::Query query;
    query.where = Filters().number("MeetId", meetID).conditions();
    auto rows = findRecords<main::OfficeFile>(query);
    if (!rows) return std::unexpected(rows.error());
    std::map<std::string, main::OfficeFile> files;
    for (auto& file : *rows) files[file.id()] = std::move(file);
    LOG("load office file list from db : count   is : ", rows->size());
    return files;
}

}  // namespace sqldb
