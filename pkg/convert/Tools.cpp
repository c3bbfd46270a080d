/*
 * Runs an external program inside the sandbox, within limits taken from the settings. runTool
 * refuses when bubblewrap is missing, resolves the program's path, reads the limits and passes
 * both to the process runner.
 */
#include "pkg/convert/Tools.hpp"

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"

namespace convert {

std::string platform() {
    return Config::Get().OsPlatform;
}

ConversionLimits conversionLimits() {
    const auto& settings = Config::Get().UploadFile;
    // Starts out with the struct's defaults; each positive setting then replaces one of them.
    ConversionLimits limits;
    if (settings.ConvertTimeout > 0) limits.time = std::chrono::seconds(settings.ConvertTimeout);
    if (settings.ConvertMaxPages > 0) limits.maxPages = settings.ConvertMaxPages;
    // The setting counts MiB: shifting by 20 multiplies by 1048576, so 2048 becomes 2147483648
    // bytes. The cast comes first so that the shift is done in 64 bits.
    if (settings.ConvertMemoryLimit > 0)
        limits.memoryBytes = static_cast<std::uint64_t>(settings.ConvertMemoryLimit) << 20;
    if (settings.ConvertFileSizeLimit > 0)
        limits.fileSizeBytes = static_cast<std::uint64_t>(settings.ConvertFileSizeLimit) << 20;
    if (settings.ConvertMaxPagePixels > 0)
        limits.maxPagePixels = static_cast<std::uint64_t>(settings.ConvertMaxPagePixels);
    return limits;
}

std::expected<process::RunResult, std::string> runTool(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const SandboxView& view) {
    if (!sandboxInstalled()) {
        std::string refusal = std::string("conversion refused: ") + kSandboxProgram +
                              " (bubblewrap) is not installed, and documents are converted only "
                              "inside its sandbox";
        LOG_ERROR(refusal);
        return std::unexpected(std::move(refusal));
    }
    // Looked up before the sandbox is built, because sandboxArguments needs the full path to
    // decide whether the program must be bound separately, as one outside /usr is.
    const std::string resolved = process::findOnPath(program);
    if (resolved.empty()) return std::unexpected(program + ": not found on PATH");
    const ConversionLimits limits = conversionLimits();
    SandboxView bounded = view;
    // The sandbox's /tmp lives in memory, outside the address-space bound.
    bounded.tmpBytes = limits.fileSizeBytes;
    process::RunOptions options;
    options.timeLimit = limits.time;
    options.limits.addressSpaceBytes = limits.memoryBytes;
    options.limits.fileSizeBytes = limits.fileSizeBytes;
    // The process started is bwrap. The tool's command follows "--" in its arguments, so no
    // argument of the tool is read as an option of bwrap.
    return process::runCaptured(kSandboxProgram, sandboxArguments(bounded, resolved, args),
                                options);
}

// Joined with spaces and without quoting, so an argument containing a space looks like two; fit
// for reading, not for running.
std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& arg : args) line += " " + arg;
    return line;
}

}  // namespace convert
