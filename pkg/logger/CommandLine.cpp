/*
 * Keeps the program name, the raw arguments and the integer options in one registry, and applies
 * the arguments to the options. SetArguments and RegisterIntOption must both run before
 * ParseCommandLineOrExit, because an option not registered by then counts as unknown. That call
 * copies the arguments, lets ParseCommandLine work through them and, on a status of 0 or more,
 * prints the usage text and ends the process.
 */
#include "pkg/logger/CommandLine.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace logger {

namespace {

struct IntOption {
    std::string name;
    int64_t defaultValue;
    std::string usage;
    int64_t value;
};

struct Registry {
    std::mutex mutex;
    std::string program = "convoke";
    std::vector<std::string> args;
    std::vector<IntOption> options;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The pointer is good only until the next registration, which may move the vector's elements. Of
// two options with the same name the first is found.
IntOption* find(Registry& r, std::string_view name) {
    for (auto& o : r.options)
        if (o.name == name) return &o;
    return nullptr;
}

// The whole text must be a number: "12" and "-3" pass, while "12x", "+5", an empty text and a
// value beyond int64_t fail.
bool parseInt(std::string_view text, int64_t& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

void SetArguments(int argc, char** argv) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (argc > 0 && argv[0]) {
        std::string_view p = argv[0];
        auto slash = p.find_last_of('/');
        r.program = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
    r.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void RegisterIntOption(std::string name, int64_t defaultValue, std::string usage) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.options.push_back({std::move(name), defaultValue, std::move(usage), defaultValue});
}

std::string UsageText() {
    auto& r = registry();
    std::string out = fmt::format("Usage of {}:\n", r.program);
    for (const auto& o : r.options)
        out += fmt::format("  -{} int\n    \t{} (default {})\n", o.name, o.usage, o.defaultValue);
    return out;
}

int ParseCommandLine(std::vector<std::string> args, std::string& errorOut) {
    auto& r = registry();
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') return -1;  // first non-flag ends the options
        std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
        if (body.empty()) return -1;  // "--" ends the options
        std::string_view name = body, value;
        bool hasValue = false;
        // Cut at the first '=': "--n=5" gives name "n" and value "5". "-n=" counts as having a
        // value, so it fails to parse instead of taking the next argument.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        if (name == "h" || name == "help") return 0;
        IntOption* option = find(r, name);
        if (!option) {
            errorOut = fmt::format("flag provided but not defined: -{}", name);
            return 2;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                errorOut = fmt::format("flag needs an argument: -{}", name);
                return 2;
            }
            // The next argument is taken even when it starts with a dash, so "-n -5" sets -5.
            value = args[++i];
        }
        int64_t parsed = 0;
        if (!parseInt(value, parsed)) {
            errorOut = fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name);
            return 2;
        }
        // Stored at once: options set before a later argument fails keep their new values.
        option->value = parsed;
    }
    return -1;
}

void ParseCommandLineOrExit() {
    std::vector<std::string> args;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        args = r.args;
    }
    std::string error;
    int status = ParseCommandLine(args, error);
    if (status < 0) return;
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    std::fputs(UsageText().c_str(), stderr);
    // _Exit runs no exit handlers and may leave stdio buffers unwritten, so they are flushed
    // first.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace logger
