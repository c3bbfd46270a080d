/*
 * Fills the meeting runtime's two office hooks with this package's functions; other hooks are left
 * as they were.
 */
#include "pkg/wopi/Install.hpp"

#include "pkg/wopi/OfficeFiles.hpp"
#include "pkg/wopi/SelectFile.hpp"

namespace wopi {

void Install(meeting::Extensions& hooks) {
    hooks.SelectFile = SelectFile;
    hooks.GetOfficeFile = GetOfficeFile;
}

}  // namespace wopi
