/*
 * Supplies a meeting's office documents and creates the starters when it has none. GetOfficeFile
 * reads the records from the database; if there are none, CopyOfficeOrgFiles makes a file and a
 * record per starter, and the records are read again. With an external file server no file is
 * copied here: the records carry its id, and the list is posted to it in the background. Failures
 * are logged or give an empty result, so loading the meeting goes on.
 */
#include "pkg/wopi/OfficeFiles.hpp"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/ids/UniqueId.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/record/Send.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/wopi/ErrnoText.hpp"
#include "pkg/wopi/FileId.hpp"

namespace wopi {

namespace {

// The copy comes before the record, so a starter whose copy failed gets no record pointing at a
// missing file. The stored file is named by the new id plus the extension, while `name` stays in
// the record as the document's name.
void copyOfficeFile(int32_t meetId, const std::string& name, const std::string& ext,
                    const std::string& folder) {
    const auto& config = Config::Get();
    main::OfficeFile file;
    // The id is all that addresses the document at the WOPI host: it must
    // tell nothing about any other id.
    file.set_id(ids::NewSecretId());
    if (config.UploadFile.ExternalOfficeFileServer) {
        file.set_server_id(config.UploadFile.ExternalFileServerId);
    } else {
        const std::string target = folder + file.id() + ext;
        LOG("dst office : ", target);
        if (auto copied = copy(kStarterFolder + name + ext, target); !copied) {
            LOG("error in copy office file", copied.error());
            return;
        }
    }
    file.set_pid(ids::NewId());
    file.set_name(name);
    file.set_ext(ext);
    file.set_meet_id(meetId);
    file.set_insert_time(std::time(nullptr));
    if (auto added = sqldb::AddOfficeFile(file); !added)
        LOG("error in add office file to db", added.error());
}

void FileServerCopyOfficeOrgFiles(std::map<std::string, main::OfficeFile> files) {
    const std::string url =
        Config::Get().UploadFile.ExternalFileServerUrl + "/api/CopyOfficeOrgFiles";
    // The JSON is built before the background task starts, and the task captures its own copies,
    // since it can outlive this call.
    const std::string body = starterListJson(files);
    // The call reports its own failures.
    meeting::Go([url, body] { (void)record::SendRequestJsonBytes(url, body); });
}

}  // namespace

std::expected<void, std::string> copy(const std::string& from, const std::string& to) {
    struct stat info {};
    // Checked before the target is opened, so a missing or irregular source leaves an existing
    // target untouched.
    if (::stat(from.c_str(), &info) != 0) return std::unexpected(from + ": " + errnoText(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(from + " is not a regular file");
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(from + ": " + errnoText(errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(in);
        return std::unexpected(to + ": " + errnoText(error));
    }
    char buffer[64 * 1024];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file; a negative result other than EINTR is a read error and ends
        // the copy as well.
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        // write may take only part of the buffer: of 65536 bytes it may accept 40000, and the next
        // round then starts at byte 40000 with 25536 left. An interrupted write is simply
        // repeated.
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) error = errno;
            if (w > 0) done += w;
        }
        if (error != 0) break;
    }
    ::close(in);
    // close can report a write error that was delayed, so its result counts, but an earlier error
    // is kept. It stands first in the condition so that the file is closed in either case.
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(to + ": " + errnoText(error));
    return {};
}

std::string starterListJson(const std::map<std::string, main::OfficeFile>& files) {
    // The ordered type writes the fields in the order they are set below; no files at all give
    // "{}".
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [id, file] : files) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        if (!file.id().empty()) record["id"] = file.id();
        if (!file.pid().empty()) record["pid"] = file.pid();
        if (!file.name().empty()) record["name"] = file.name();
        if (!file.ext().empty()) record["ext"] = file.ext();
        if (file.meet_id() != 0) record["meet_id"] = file.meet_id();
        if (file.insert_time() != 0) record["insert_time"] = file.insert_time();
        if (!file.server_id().empty()) record["server_id"] = file.server_id();
        json[id] = std::move(record);
    }
    // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CopyOfficeOrgFiles(int32_t meetId) {
    const std::string folder = officeFolder(meetId);
    std::error_code ec;
    // A folder that already exists is no error, so this can run again for the same meeting.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        LOG("error in create office folder", folder, ec.message());
        return;
    }
    // The starters are independent: when one fails, the others are still made.
    for (const auto& [name, ext] :
         {std::pair{"word", ".odt"}, std::pair{"powerpoint", ".odp"}, std::pair{"excel", ".ods"}})
        copyOfficeFile(meetId, name, ext, folder);
}

std::map<std::string, main::OfficeFile> GetOfficeFile(int32_t meetId) {
    const auto& config = Config::Get();
    if (!config.Office_enable) return {};
    auto files = sqldb::GetOfficeFileList(meetId);
    if (!files) return {};
    // Any existing record ends the work here, so starters are made only for a meeting with no
    // records at all.
    if (!files->empty()) return std::move(*files);
    CopyOfficeOrgFiles(meetId);
    // Reading again returns just the records that were stored, so a starter that failed is not
    // listed.
    files = sqldb::GetOfficeFileList(meetId);
    if (!files) return {};
    // Reached only on the load that made the starters, so the external server is not asked again
    // once records exist.
    if (!files->empty() && config.UploadFile.ExternalOfficeFileServer)
        FileServerCopyOfficeOrgFiles(*files);
    return std::move(*files);
}

}  // namespace wopi
