#include "pkg/convert/PdfToImg.hpp"

#include <filesystem>
#include <system_error>

#include "pkg/convert/Tools.hpp"
#include "pkg/logger/Log.hpp"

namespace convert {

namespace {

bool runRenderer(const std::string& program, const std::vector<std::string>& args,
                 bool searchPath) {
    LOG(commandLine(program, args));
    auto run = runTool(program, args, searchPath);
    if (!run) {
        LOG_ERROR(run.error(), ": ");
        return false;
    }
    if (!run->ok()) {
        LOG_ERROR(run->errorText(), ": ", run->output);
        return false;
    }
    LOG("Completed ", run->output);
    return true;
}

}  // namespace

std::vector<std::string> mutoolArguments(const std::string& pdfPath, const std::string& pageDir) {
    return {"convert", "-o", pageDir + "%d.png", pdfPath};
}

bool PdfToImg(const std::string& pdfPath, const std::string& pageDir, const std::string& ext) {
    if (ext != ".pdf") return true;
    std::error_code ec;
    std::filesystem::create_directories(pageDir, ec);
    if (ec) {
        LOG_ERROR("creating ", pageDir, ": ", ec.message());
        return false;
    }
    if (platform() == "win") return pdfToImgWindows(pdfPath, pageDir, ext);
    return pdfToImgLinux(pdfPath, pageDir, ext);
}

bool pdfToImgLinux(const std::string& pdfPath, const std::string& pageDir, const std::string&) {
    LOG("start convert pdf in linux ");
    return runRenderer("mutool", mutoolArguments(pdfPath, pageDir), true);
}

bool pdfToImgWindows(const std::string& pdfPath, const std::string& pageDir, const std::string&) {
    const std::string pattern = pageDir + "%d.png";
    LOG(pattern, pdfPath);
    return runRenderer("cmd", {"/C", R"(.\app\mutool convert -o )", pattern, pdfPath}, true);
}

}  // namespace convert
