#pragma once
// Command-line options in the style the process has always accepted: -name value,
// -name=value, --name value. Options are registered at start and parsed when the
// log file is set up; an unknown argument prints the usage text and exits with 2.
#include <cstdint>
#include <string>
#include <vector>

namespace logger {

void SetArguments(int argc, char** argv);
void RegisterIntOption(std::string name, int64_t defaultValue, std::string usage);
std::string UsageText();

// Returns the exit status the process must end with, or -1 to go on.
int ParseCommandLine(std::vector<std::string> args, std::string& errorOut);
void ParseCommandLineOrExit();

}  // namespace logger
