#pragma once
// Pixel sizes of page images and uploaded pictures, read with libpng and
// libjpeg. The whole picture is decoded, one row at a time, so that a file
// whose header claims a size its data does not hold is refused.
#include <cstdint>
#include <optional>
#include <string>

#include "dto/model.pb.h"

namespace convert {

struct ImageSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Pictures larger than this (in pixels) are refused unread.
inline constexpr uint64_t kMaxPixels = 200'000'000;

std::optional<ImageSize> pngSize(const std::string& path);
std::optional<ImageSize> jpegSize(const std::string& path);

// Fills width and height of the record from its first page ({dir}{pid}/1.png)
// for ".pdf", else from the stored picture {dir}{pid}{ext} (".png", ".jpg",
// ".jpeg"). False for any other extension or a file that does not decode.
bool imageSizeHandle(const std::string& dir, main::FileModel& file);

}  // namespace convert
