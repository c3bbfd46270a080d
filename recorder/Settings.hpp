#pragma once
// The recording service's settings: a YAML file of its own, then environment
// variables over it (as the meeting server does), then a check that refuses
// to run without its two secrets.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace recorder {

struct Settings {
    // "[host]:port" the service listens on.
    std::string listen = "127.0.0.1:8090";
    // Compared with the Secret every request carries.
    std::string hostApiSecret;
    // HMAC key of the requests' tokens, shared with the meeting server.
    std::string tokenKey;
    // Base address of the meeting server whose seat links the browser opens.
    std::string meetServer = "http://127.0.0.1:8080";
    // Where finished recordings are put, named as the start request says.
    std::string filesDir = "recordings";
    // Per-recording displays, sinks, browser profiles and logs.
    std::string workDir = "recorder-work";
    int32_t maxParallel = 2;
    int32_t width = 1280;
    int32_t height = 720;
    int32_t framerate = 30;
    // A recording stops, keeping what it has, when the files folder has less free.
    int64_t minFreeMegabytes = 64;
    // The programs, found on PATH unless a path is given.
    std::string chromium = "chromium";
    std::string ffmpeg = "ffmpeg";
    std::string xvfb = "Xvfb";
    std::string pulseaudio = "pulseaudio";
};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnvironment(std::string_view name);

// Reads `path` (a missing file is an error), applies the environment unless
// the file says override_environment_variable: false, and checks the result.
std::expected<Settings, std::string> loadSettings(const std::string& path,
                                                  const EnvironmentLookup& environment);

// The same over a YAML text (tests, and the server writing the file).
std::expected<Settings, std::string> parseSettings(std::string_view yaml,
                                                   const EnvironmentLookup& environment);

// Empty secrets, an unusable listen address, limits out of range.
std::expected<void, std::string> checkSettings(const Settings& settings);

// One line for the log, secrets masked.
std::string describe(const Settings& settings);

}  // namespace recorder
