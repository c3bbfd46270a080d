#pragma once
// Settings given in seconds (fractions allowed), as durations.
#include <chrono>
#include <cmath>
#include <optional>

namespace Config {

// The seconds as a duration; nothing unless a positive, finite number below
// ten years that stays above zero in the target unit.
template <typename Duration>
std::optional<Duration> PositiveSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 10 * 365 * 24 * 3600.0)
        return std::nullopt;
    const auto value = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    if (value.count() <= 0) return std::nullopt;
    return value;
}

}  // namespace Config
