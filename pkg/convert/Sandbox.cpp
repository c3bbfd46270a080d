#include "pkg/convert/Sandbox.hpp"

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace convert {

namespace {

namespace fs = std::filesystem;

void appendArgs(std::vector<std::string>& out, std::initializer_list<std::string> items) {
    out.insert(out.end(), items);
}

// /bin, /lib and the like: links into /usr on a merged system, folders of
// their own on an older one.
void systemFolders(std::vector<std::string>& out) {
    appendArgs(out, {"--ro-bind", "/usr", "/usr"});
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib64", "/lib32"}) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(top, ec);
        if (ec || !fs::exists(status)) continue;
        if (fs::is_symlink(status))
            appendArgs(out, {"--symlink", fs::read_symlink(top, ec).string(), top});
        else
            appendArgs(out, {"--ro-bind", top, top});
    }
    // The loader's cache, fonts and the office suite's own settings; nothing
    // else of /etc (no accounts, no keys, no addresses).
    for (const char* piece :
         {"/etc/ld.so.cache", "/etc/fonts", "/etc/libreoffice", "/var/cache/fontconfig"})
        appendArgs(out, {"--ro-bind-try", piece, piece});
}

}  // namespace

bool sandboxInstalled() {
    return ::access(kSandboxProgram, X_OK) == 0;
}

std::vector<std::string> sandboxArguments(const SandboxView& view, const std::string& program,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> out = {
        "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--clearenv"};
    systemFolders(out);
    appendArgs(out, {"--proc", "/proc", "--dev", "/dev"});
    if (view.tmpBytes > 0) appendArgs(out, {"--size", std::to_string(view.tmpBytes)});
    appendArgs(out, {"--tmpfs", "/tmp"});
    appendArgs(out, {"--setenv", "PATH", "/usr/bin:/bin", "--setenv", "HOME", "/tmp", "--setenv",
                     "TMPDIR", "/tmp", "--setenv", "LANG", "C.UTF-8", "--chdir", "/tmp"});
    // A program outside /usr is seen at its own place.
    if (program.rfind("/usr/", 0) != 0) appendArgs(out, {"--ro-bind", program, program});
    for (const auto& path : view.readOnly) appendArgs(out, {"--ro-bind", path, path});
    for (const auto& path : view.writable) appendArgs(out, {"--bind", path, path});
    out.push_back("--");
    out.push_back(program);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace convert
