/*
 * Hands out numbered profile folders under one root and takes them back. take() marks the lowest
 * free slot busy, wraps it in a Lease and writes the settings if the folder has none; the Lease's
 * destructor calls giveBack(), which frees the slot for a later caller. The mutex guards just the
 * busy flags. Work on the folders happens outside it and relies on a slot having one holder at a
 * time.
 */
#include "pkg/convert/OfficeProfiles.hpp"

#include <fstream>

#include <unistd.h>

namespace convert {

namespace {

// The suite's registry in a profile: macros off whatever a document asks
// for, no link updates in text documents and spreadsheets, no pictures
// loaded from links a document brings with it.
constexpr const char* kInertSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>2</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>2</value></prop></item>
</oor:items>
)";

}  // namespace

OfficeProfiles::OfficeProfiles(std::filesystem::path root) : root_(std::move(root)) {}

OfficeProfiles::~OfficeProfiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string OfficeProfiles::Lease::url() const {
    return "file://" + std::filesystem::absolute(path()).string();
}

OfficeProfiles::Lease OfficeProfiles::take() {
    std::size_t slot = 0;
    {
        std::lock_guard lock(mutex_);
        while (slot < busy_.size() && busy_[slot]) ++slot;
        // The list grows only when no slot is free: with 0 and 2 busy a caller gets 1, with 0, 1
        // and 2 busy it gets a new slot 3.
        if (slot == busy_.size()) busy_.push_back(false);
        busy_[slot] = true;
    }
    // The lease exists before the folder is prepared, so an exception out of prepare() still frees
    // the slot through the lease's destructor.
    Lease lease(*this, slot);
    prepare(slot);
    return lease;
}

void OfficeProfiles::prepare(std::size_t slot) const {
    const std::filesystem::path settings = folder(slot) / "user" / "registrymodifications.xcu";
    std::error_code ec;
    if (std::filesystem::exists(settings, ec)) return;
    std::filesystem::create_directories(settings.parent_path(), ec);
    std::ofstream(settings) << kInertSettings;
}

std::filesystem::path OfficeProfiles::folder(std::size_t slot) const {
    return root_ / ("profile-" + std::to_string(slot));
}

void OfficeProfiles::giveBack(std::size_t slot, bool discard) {
    if (discard) {
        // The folder goes before the slot is freed; the other way round, a new holder could be
        // preparing it while it is still being deleted.
        std::error_code ignored;
        std::filesystem::remove_all(folder(slot), ignored);
    }
    std::lock_guard lock(mutex_);
    busy_[slot] = false;
}

OfficeProfiles& OfficeProfiles::shared() {
    // Lives until the process ends; a second server on the machine has folders of its own.
    static auto* profiles = new OfficeProfiles(std::filesystem::temp_directory_path() /
                                               ("convoke-office-" + std::to_string(::getpid())));
    return *profiles;
}

}  // namespace convert
