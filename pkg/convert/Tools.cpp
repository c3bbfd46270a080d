#include "pkg/convert/Tools.hpp"

#include "pkg/Config/Config.hpp"

namespace convert {

std::string platform() {
    return Config::Get().OsPlatform;
}

std::expected<process::RunResult, std::string> runTool(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       bool searchPath) {
    process::RunOptions options;
    const int64_t seconds = Config::Get().UploadFile.ConvertTimeout;
    options.timeLimit = std::chrono::seconds(seconds > 0 ? seconds : 120);
    options.searchPath = searchPath;
    return process::runCaptured(program, args, options);
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& arg : args) line += " " + arg;
    return line;
}

}  // namespace convert
