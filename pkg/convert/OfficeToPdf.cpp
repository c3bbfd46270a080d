/*
 * Runs one office document through the suite and puts the PDF beside it. officeToPdfConvert takes
 * a scratch folder and a profile lease, runs the tool with write access to just those two, checks
 * that a PDF came out and moves it into place. The scratch folder and the lease are local objects,
 * so every return path releases them, and each failure is logged here as well as returned.
 */
#include "pkg/convert/OfficeToPdf.hpp"

#include <filesystem>
#include <map>

#include "pkg/convert/OfficeProfiles.hpp"
#include "pkg/convert/ScratchFolder.hpp"
#include "pkg/convert/Tools.hpp"
#include "pkg/logger/Log.hpp"

namespace convert {

std::string officeFilter(const std::string& ext) {
    static const std::map<std::string, std::string> filters = {
        {".doc", "pdf:writer_pdf_Export"},   {".docx", "pdf:writer_pdf_Export"},
        {".odt", "pdf:writer_pdf_Export"},   {".rtf", "pdf:writer_pdf_Export"},
        {".txt", "pdf:writer_pdf_Export"},   {".xml", "pdf:writer_pdf_Export"},
        {".odg", "pdf:draw_pdf_Export"},     {".vsd", "pdf:draw_pdf_Export"},
        {".odp", "pdf:impress_pdf_Export"},  {".ppt", "pdf:impress_pdf_Export"},
        {".pptx", "pdf:impress_pdf_Export"}, {".csv", "pdf:calc_pdf_Export"},
        {".ods", "pdf:calc_pdf_Export"},     {".xls", "pdf:calc_pdf_Export"},
        {".xlsx", "pdf:calc_pdf_Export"},    {".html", "pdf:writer_web_pdf_Export"},
    };
    const auto it = filters.find(ext);
    // An extension outside the table, or one in upper case such as ".DOCX", falls back to the text
    // document filter.
    return it == filters.end() ? "pdf:writer_pdf_Export" : it->second;
}

std::string officeExecutable(const std::string& platform) {
    return platform == "linux" ? "/usr/bin/soffice"
                               : R"(C:\Program Files\LibreOffice\program\soffice.exe)";
}

std::vector<std::string> officeArguments(const std::string& input, const std::string& outDir,
                                         const std::string& ext, const std::string& profileUrl) {
    return {"-env:UserInstallation=" + profileUrl,
            "--headless",
            "--invisible",
            "--nologo",
            "--nolockcheck",
            "--convert-to",
            officeFilter(ext),
            "--outdir",
            outDir,
            input};
}

std::expected<void, std::string> officeToPdfConvert(const std::string& dir, const std::string& pid,
                                                    const std::string& ext) {
    namespace fs = std::filesystem;
    LOG("convert office file to pdf :: ", dir, pid, ext);
    auto output = ScratchFolder::make("office-out");
    if (!output) {
        LOG_ERROR(output.error());
        return std::unexpected(output.error());
    }
    auto profile = OfficeProfiles::shared().take();
    std::error_code ec;
    // The tool runs with /tmp as its working folder, so a relative path would not lead to the
    // document. dir is joined as plain text and must end in a slash: "up/7/" + "a1" + ".docx"
    // gives "up/7/a1.docx".
    const fs::path input = fs::absolute(dir + pid + ext, ec);
    const fs::path profileFolder = fs::absolute(profile.path(), ec);
    const std::string program = officeExecutable(platform());
    const auto args =
        officeArguments(input.string(), output->path().string() + "/", ext, profile.url());
    const SandboxView view{.readOnly = {input.string()},
                           .writable = {profileFolder.string(), output->path().string()}};
    auto run = runTool(program, args, view);
    if (!run) {
        LOG_ERROR(run.error());
        return std::unexpected(run.error());
    }
    // A failure without timeout or signal keeps the profile for later runs. discard() only sets a
    // mark; the folder is deleted when the lease ends on return.
    if (!run->ok()) {
        // A killed suite may leave its profile half written.
        if (run->timedOut || run->status.signal != 0) profile.discard();
        std::string error = run->errorText() + ": " + run->output;
        LOG_ERROR(commandLine(program, args), " : ", error);
        return std::unexpected(error);
    }
    LOG(run->output);
    // The suite says nothing in its status when it could not read the document.
    const fs::path pdf = output->path() / (pid + ".pdf");
    // With ec passed the check does not throw: a file that cannot be examined counts as missing,
    // and the suite's own output becomes the error text.
    if (!fs::is_regular_file(pdf, ec)) {
        std::string error = "no PDF written: " + run->output;
        LOG_ERROR(commandLine(program, args), " : ", error);
        return std::unexpected(error);
    }
    // The move comes last, while the scratch folder still exists. A PDF left by an earlier
    // conversion of the same document is replaced.
    if (auto moved = moveFile(pdf, dir + pid + ".pdf"); !moved) {
        LOG_ERROR(moved.error());
        return std::unexpected(moved.error());
    }
    return {};
}

}  // namespace convert
