/*
 * Lists a folder's entries, renames them to plain page names and returns how many were listed.
 */
#include "pkg/convert/PageCount.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "pkg/logger/Log.hpp"

namespace convert {

namespace {

void removeAll(std::string& name, std::string_view what) {
    for (std::size_t at = name.find(what); at != std::string::npos; at = name.find(what, at))
        name.erase(at, what.size());
}

}  // namespace

std::string normalisedPageName(std::string name) {
    // The longest pattern goes first: if "-0" were removed before "-00", "page-001.png" would end
    // as "page01.png". Zeros that belong to the number stay, so "page-100.png" becomes
    // "page100.png".
    removeAll(name, "-00");
    removeAll(name, "-0");
    removeAll(name, "-");
    return name;
}

int GetPngFileCount(const std::string& pageDir) {
    namespace fs = std::filesystem;
    // All names are collected before the first rename, because a directory changed while it is
    // being read may show an entry twice or not at all.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(pageDir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) {
        LOG_ERROR("listing ", pageDir, ": ", ec.message());
        return 0;
    }
    std::sort(names.begin(), names.end());
    const fs::path dir(pageDir);
    for (const auto& name : names) {
        const std::string renamed = normalisedPageName(name);
        if (renamed != name && !renamed.empty()) fs::rename(dir / name, dir / renamed, ec);
    }
    return static_cast<int>(names.size());
}

}  // namespace convert
