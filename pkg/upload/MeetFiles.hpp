#pragma once
// Files joining a meeting: stored in the database, put into the live meeting
// (the board gets the pages of a presentation) and announced to everybody.
#include <expected>
#include <string>

#include "dto/model.pb.h"
#include "pkg/meeting/Types.hpp"

namespace upload {

// Stores the record (which gets its ID), adds it and its pages to the
// meeting and broadcasts the whole file list. A database error ends it
// silently (the database layer logs it).
void AddFileToMeet(const meeting::MeetingPtr& meet, main::FileModel file);

// Stores the record, adds it to the meeting's office list and broadcasts the
// whole list; the database's error otherwise.
std::expected<void, std::string> AddOfficeFileToMeet(const meeting::MeetingPtr& meet,
                                                     main::OfficeFile file);

// Completes a presentation record after conversion: page count (the page
// images counted and renamed, or 1 for a picture), width and height of the
// first page, meeting id. False when there are no pages or the first one
// cannot be measured.
bool UpdateFilemdInfo(const meeting::MeetingPtr& meet, const std::string& dir,
                      main::FileModel& file);

// The background part of a presentation upload: renders a PDF's pages,
// completes the record and adds it to the meeting. Failures are only logged.
void ConvertAndAnnounce(const meeting::MeetingPtr& meet, const std::string& dir,
                        main::FileModel file);

}  // namespace upload
