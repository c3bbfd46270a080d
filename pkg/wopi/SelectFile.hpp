#pragma once
// A participant puts one of the meeting's office documents on everyone's screen.
#include <string>

#include "dto/model.pb.h"
#include "pkg/meeting/ClientMessage.hpp"

namespace wopi {

// Runs on the meeting's dispatcher. Ignored unless co-editing is on and the
// sender has the office permission; an unknown document is ignored too.
void SelectFile(const meeting::ClientMessage& message);

// The WOPI path the browsers open `name` of `file`'s meeting at: through the
// external file server's prefix when the document lies there.
std::string selectionPath(const main::OfficeFile& file, const std::string& name);

}  // namespace wopi
