/*
 * Lays out a log line as local time, source file and line number, then the message and a newline.
 * The time text is cached and rebuilt when the second changes, so formatting alters the object and
 * calls on one formatter must not overlap.
 */
#include "lib/logging/LineFormat.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace logging {

namespace {

class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(message.time.time_since_epoch());
        // Lines within the same second reuse the prefix; a size of zero means none has been built
        // yet.
        if (!prefixSize_ || seconds != prefixSeconds_) makePrefix(message, seconds);
        dest.append(prefix_, prefix_ + prefixSize_);
        // No source (line 0): the name and number are left out, the colons stay.
        if (!message.source.empty()) {
            const char* name = message.source.filename;
            if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
            dest.append(name, name + std::strlen(name));
        }
        dest.push_back(':');
        if (!message.source.empty())
            fmt::format_to(std::back_inserter(dest), "{}", message.source.line);
        dest.push_back(':');
        dest.push_back(' ');
        dest.append(message.payload.data(), message.payload.data() + message.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        // The copy starts without a cached prefix and builds its own at its first line.
        return std::make_unique<LineFormatter>();
    }

  private:
    void makePrefix(const spdlog::details::log_msg& message, std::chrono::seconds seconds) {
        const std::time_t time = spdlog::log_clock::to_time_t(message.time);
        // tm_mon counts from 0 and tm_year from 1900, hence the additions below: a tm_mon of 2
        // prints as "03".
        std::tm local{};
        localtime_r(&time, &local);
        const auto end = fmt::format_to_n(
            prefix_, sizeof prefix_, "{}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        // format_to_n reports the length the full text would have had, even when it was cut, so
        // the size is capped at what the array holds.
        prefixSize_ = std::min(end.size, sizeof prefix_);
        prefixSeconds_ = seconds;
    }

    char prefix_[64];
    std::size_t prefixSize_ = 0;
    std::chrono::seconds prefixSeconds_{};
};

}  // namespace

std::unique_ptr<spdlog::formatter> MakeLineFormatter() {
    return std::make_unique<LineFormatter>();
}

}  // namespace logging
