/*
 * Turns a WOPI file id into a meeting number, a stored name and a path on disk. parseFileId splits
 * the id at its single underscore, reads the left piece as a number and puts the right piece
 * through isPlainName before joining it to officeFolder, so a path is built only from a name that
 * passed. For example, "12_a.odt" becomes ./up/office/12/a.odt.
 */
#include "pkg/wopi/FileId.hpp"

#include <charconv>

#include "pkg/logger/Log.hpp"

namespace wopi {

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 is spelled out because the set ends in a NUL, which the view would drop if
    // built from the bare literal.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string officeFolder(int32_t meetId) {
    return "./up/office/" + std::to_string(meetId) + "/";
}

std::optional<FileRef> parseFileId(std::string_view fileId) {
    const std::size_t underscore = fileId.find('_');
    if (underscore == std::string_view::npos ||
        fileId.find('_', underscore + 1) != std::string_view::npos) {
        LOG("error in wopi file token");
        return std::nullopt;
    }
    const std::string_view meet = fileId.substr(0, underscore);
    const std::string_view name = fileId.substr(underscore + 1);
    FileRef ref;
    // A sign is accepted as a decimal number is; the folder is named by the
    // number's plain form, so "+7" and "007" are meeting 7's.
    std::string_view digits = meet;
    // from_chars takes a "-" but no "+", so the plus is removed first; "+-5" is emptied so that it
    // fails instead of reading as -5.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') digits = {};
    }
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), ref.meetId);
    // The whole piece must be consumed: "12a" stops at the "a" and is refused, and so is
    // 2147483648, one past the largest int32_t.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        LOG("strconv.Atoi: parsing", "\"" + std::string(meet) + "\":",
            error == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
        return std::nullopt;
    }
    if (!isPlainName(name)) {
        LOG("error in wopi file token");
        return std::nullopt;
    }
    ref.name = std::string(name);
    ref.path = officeFolder(ref.meetId) + ref.name;
    return ref;
}

}  // namespace wopi
