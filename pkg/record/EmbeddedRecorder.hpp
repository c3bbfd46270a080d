#pragma once
// With recorder.embedded, the server runs the recording service itself: the
// convoke-recorder program beside the server's executable, listening on
// loopback at the port of recorder.host, with its settings (secrets, files
// folder, limit) taken from the server's and written to a file only the
// owner reads. It is started again with a growing pause when it ends, and
// asked to stop (finishing its recordings) when the server stops.
#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "pkg/Config/ConfigModel.hpp"

namespace record {

// The service's settings file for the server's settings `config`; an error
// when they cannot work (a files folder under "up", a host not on loopback).
std::expected<std::string, std::string> EmbeddedRecorderSettings(const Config::ConfigModel& config,
                                                                 const std::string& workDir);

class EmbeddedRecorder {
  public:
    // `program` is the service's executable, `settingsFile` its settings.
    EmbeddedRecorder(std::string program, std::string settingsFile, std::string logFile);
    ~EmbeddedRecorder();  // asks the service to stop, kills it when it does not
    EmbeddedRecorder(const EmbeddedRecorder&) = delete;
    EmbeddedRecorder& operator=(const EmbeddedRecorder&) = delete;

  private:
    void supervise();

    std::string program_, settingsFile_, logFile_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    pid_t running_ = -1;
    std::thread supervisor_;
};

// Null unless the settings ask for an embedded service; a refusal is logged.
std::unique_ptr<EmbeddedRecorder> StartEmbeddedRecorder();

}  // namespace record
