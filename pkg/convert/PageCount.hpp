#pragma once
// Counting the page images of a folder and giving them the plain {n}.png
// names the browser asks for.
#include <string>

namespace convert {

// "page-001.png" -> "page1.png": every "-00", then every "-0", then every "-" removed.
std::string normalisedPageName(std::string name);

// Renames every entry of the folder to its normalised name (failures ignored)
// and returns how many entries it listed; 0 when it cannot be listed.
int GetPngFileCount(const std::string& pageDir);

}  // namespace convert
