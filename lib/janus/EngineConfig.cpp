/*
 * Turns an EngineConfig into three text files in the engine's configuration syntax, and finds the
 * folder the engine's modules sit in. WriteEngineConfig prepares the folder, then has one builder
 * per file produce the whole text in memory before writeFile puts it on disk. Strings taken from
 * the configuration go through quoted, so a quote in a secret or path cannot end its setting
 * early. Nothing is kept between calls, and failures come back as text in the std::expected.
 */
#include "lib/janus/EngineConfig.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace janus {

namespace {

namespace fs = std::filesystem;

// Every module of a kind but the ones we use: the engine loads all it finds
// unless told otherwise.
std::string disabledModules(const fs::path& folder, const std::vector<std::string>& keep) {
    // With libjanus_videoroom.so kept, a folder that also holds a.so and b.so gives "a.so,b.so",
    // in whatever order the directory is listed.
    std::string list;
    std::error_code ec;
    // The error_code overload does not throw when the folder cannot be opened: the loop then has
    // no entries and the list stays empty.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".so")) continue;
        bool kept = false;
        for (const auto& k : keep) kept = kept || name == k;
        if (kept) continue;
        if (!list.empty()) list += ',';
        list += name;
    }
    return list;
}

// A string in the engine's configuration syntax (libconfig): quotes and
// backslashes escaped.
std::string quoted(const std::string& text) {
    // The text a"b\c becomes "a\"b\\c", with the outer quotes included, so callers must not add
    // their own.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The engine's 1:1 NAT line: its candidates then name the public address.
std::string natMapping(const std::string& address) {
    // No address yields no line at all, rather than a mapping to an empty string; otherwise the
    // result carries its own newline, so mainFile can put the closing brace right behind it.
    if (address.empty()) return {};
    return "  nat_1_1_mapping = " + quoted(address) + "\n";
}

std::expected<void, std::string> writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closed before the check because buffered text may reach the disk only now; testing the
    // stream earlier could miss a full disk.
    out.close();
    if (!out) return std::unexpected("cannot write " + path.string());
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    return {};
}

// The lists of disabled modules are read from the library folder on each call, so a module
// installed since the last start is disabled too.
std::string mainFile(const EngineConfig& c) {
    const fs::path lib(c.libraryFolder);
    std::ostringstream out;
    out << "general: {\n"
        << "  configs_folder = " << quoted(c.folder) << "\n"
        << "  plugins_folder = " << quoted((lib / "plugins").string()) << "\n"
        << "  transports_folder = " << quoted((lib / "transports").string()) << "\n"
        << "  events_folder = " << quoted((lib / "events").string()) << "\n"
        << "  loggers_folder = " << quoted((lib / "loggers").string()) << "\n"
        << "  log_to_stdout = false\n"
        << "  log_to_file = " << quoted((fs::path(c.folder) / "janus.log").string()) << "\n"
        << "  debug_level = " << c.debugLevel << "\n"
        << "  debug_colors = false\n"
        << "  api_secret = " << quoted(c.apiSecret) << "\n"
        << "  server_name = \"convoke-media\"\n"
        << "  session_timeout = 60\n"
        << "  reclaim_session_timeout = 0\n"
        << "  hide_dependencies = true\n"
        << "}\n"
        << "media: {\n"
        << "  rtp_port_range = \"" << c.rtpPortMin << "-" << c.rtpPortMax << "\"\n"
        << "}\n"
        << "nat: {\n"
        << "  nice_debug = false\n"
        << "  ignore_mdns = true\n"
        << natMapping(c.natAddress) << "}\n"
        << "plugins: {\n"
        << "  disable = " << quoted(disabledModules(lib / "plugins", {"libjanus_videoroom.so"}))
        << "\n"
        << "}\n"
        << "transports: {\n"
        << "  disable = " << quoted(disabledModules(lib / "transports", {"libjanus_websockets.so"}))
        << "\n"
        << "}\n"
        << "loggers: {\n"
        << "  disable = " << quoted(disabledModules(lib / "loggers", {})) << "\n"
        << "}\n"
        << "events: {\n"
        << "  broadcast = false\n"
        << "  disable = " << quoted(disabledModules(lib / "events", {})) << "\n"
        << "}\n";
    return out.str();
}

std::string websocketFile(const EngineConfig& c) {
    std::ostringstream out;
    out << "general: {\n"
        << "  json = \"compact\"\n"
        << "  ws = true\n"
        << "  ws_port = " << c.apiPort << "\n"
        << "  ws_ip = \"127.0.0.1\"\n"
        << "  wss = false\n"
        << "  ws_logging = \"err\"\n"
        << "}\n"
        << "admin: {\n"
        << "  admin_ws = false\n"
        << "  admin_wss = false\n"
        << "}\n";
    return out.str();
}

// string_ids must stay on: the gateway names rooms by string when it creates them. The admin_key
// here has to equal the one the gateway sends with "create".
std::string videoRoomFile(const EngineConfig& c) {
    std::ostringstream out;
    out << "general: {\n"
        << "  admin_key = " << quoted(c.adminKey) << "\n"
        << "  lock_rtp_forward = true\n"
        << "  string_ids = true\n"
        << "}\n";
    return out.str();
}

}  // namespace

std::string FindLibraryFolder() {
    for (const char* candidate :
         {"/usr/lib/x86_64-linux-gnu/janus", "/usr/lib/aarch64-linux-gnu/janus", "/usr/lib/janus",
          "/usr/local/lib/janus", "/opt/janus/lib/janus"}) {
        std::error_code ec;
        // The first candidate with a plugins subfolder wins; a folder that is missing or
        // unreadable counts as a miss instead of throwing.
        if (fs::is_directory(fs::path(candidate) / "plugins", ec)) return candidate;
    }
    return {};
}

std::expected<void, std::string> WriteEngineConfig(const EngineConfig& config) {
    std::error_code ec;
    fs::create_directories(config.folder, ec);
    if (ec) return std::unexpected("cannot create " + config.folder + ": " + ec.message());
    // Access is narrowed before the files with the secrets are written into the folder.
    fs::permissions(config.folder, fs::perms::owner_all, ec);
    const fs::path folder(config.folder);
    // The first failure ends the work and is returned, so files written before it stay in place.
    if (auto r = writeFile(folder / "janus.jcfg", mainFile(config)); !r) return r;
    if (auto r = writeFile(folder / "janus.transport.websockets.jcfg", websocketFile(config)); !r)
        return r;
    return writeFile(folder / "janus.plugin.videoroom.jcfg", videoRoomFile(config));
}

}  // namespace janus
