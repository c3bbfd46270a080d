#include "pkg/convert/OfficeToPdf.hpp"

#include <map>

#include "pkg/convert/OfficeProfiles.hpp"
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
    return it == filters.end() ? "pdf:writer_pdf_Export" : it->second;
}

std::string officeExecutable(const std::string& platform) {
    return platform == "linux" ? "/usr/bin/soffice"
                               : R"(C:\Program Files\LibreOffice\program\soffice.exe)";
}

std::vector<std::string> officeArguments(const std::string& dir, const std::string& pid,
                                         const std::string& ext, const std::string& profileUrl) {
    return {"-env:UserInstallation=" + profileUrl,
            "--headless",
            "--invisible",
            "--nologo",
            "--nolockcheck",
            "--convert-to",
            officeFilter(ext),
            "--outdir",
            dir,
            dir + pid + ext};
}

std::expected<void, std::string> officeToPdfConvert(const std::string& dir, const std::string& pid,
                                                    const std::string& ext) {
    LOG("convert office file to pdf :: ", dir, pid, ext);
    auto profile = OfficeProfiles::shared().take();
    const std::string program = officeExecutable(platform());
    const auto args = officeArguments(dir, pid, ext, profile.url());
    auto run = runTool(program, args, false);
    if (!run) {
        LOG_ERROR(run.error());
        return std::unexpected(run.error());
    }
    if (!run->ok()) {
        // A killed suite may leave its profile half written.
        if (run->timedOut) profile.discard();
        std::string error = run->errorText() + ": " + run->output;
        LOG_ERROR(commandLine(program, args), " : ", error);
        return std::unexpected(error);
    }
    LOG(run->output);
    return {};
}

}  // namespace convert
