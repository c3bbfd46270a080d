#pragma once
// Where the conversion tools run: inside bubblewrap, with no network (a
// network namespace of their own holding only a loopback of its own), no
// capabilities, a session of their own, and a file system that holds the
// system's programs, libraries and fonts read-only, an empty /tmp, and the
// files of the one job. An uploaded document that points at an address or at
// a file of the machine thus finds nothing there. The sandbox dies with the
// tool's parent.
#include <cstdint>
#include <string>
#include <vector>

namespace convert {

struct SandboxView {
    // Absolute paths, seen inside at the same place.
    std::vector<std::string> readOnly{};
    std::vector<std::string> writable{};
    // Size of the sandbox's own /tmp (in memory); 0: the default.
    std::uint64_t tmpBytes = 0;
};

inline constexpr const char* kSandboxProgram = "/usr/bin/bwrap";

// Whether bubblewrap is installed. Without it nothing is converted: the
// tools are never run outside the sandbox.
bool sandboxInstalled();

// Arguments of bubblewrap that run `program` (an absolute path) with `args`
// inside the view.
std::vector<std::string> sandboxArguments(const SandboxView& view, const std::string& program,
                                          const std::vector<std::string>& args);

}  // namespace convert
