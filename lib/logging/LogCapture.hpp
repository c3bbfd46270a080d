#pragma once
// Redirects the standard log into memory while alive (tests and diagnostics);
// the previous outputs are not restored, the log returns to standard error.
#include <memory>
#include <string>

namespace logging {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line logged since construction, each as "message\n" without prefix.
    std::string text() const;
    bool contains(std::string_view needle) const {
        return text().find(needle) != std::string::npos;
    }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace logging
