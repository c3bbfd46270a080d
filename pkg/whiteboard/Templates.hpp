#pragma once
// The first update of every fresh board page. The server treats them as opaque
// text; scripts/whiteboard-templates.mjs makes them (Templates.cpp).
#include <cstdint>
#include <string>

namespace whiteboard {

extern const std::string TemplateA;  // blank board pages (file id 0 or below)
extern const std::string TemplateB;  // presentation pages (file id above 0)

inline const std::string& TemplateFor(int64_t fileId) {
    return fileId > 0 ? TemplateB : TemplateA;
}

}  // namespace whiteboard
