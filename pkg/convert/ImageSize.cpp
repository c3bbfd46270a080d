/*
 * Finds a picture's size by decoding it in full and reports failure for whatever does not decode.
 * imageSizeHandle picks the path and the decoder from the extension. pngSize and jpegSize own the
 * file, the library state and the row buffer, and lend them to a decode function that may be left
 * by longjmp. Cleanup thus happens in one place, after success and failure alike.
 */
#include "pkg/convert/ImageSize.hpp"

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "pkg/logger/Log.hpp"

namespace convert {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A failed open gives an empty pointer, for which the closer is not called.
File openFile(const std::string& path) {
    return File(std::fopen(path.c_str(), "rb"));
}

// --- PNG: errors come back through longjmp; nothing with a destructor lives
// across the setjmp in this function.
void pngError(png_structp png, png_const_charp) {
    // libpng requires that an error handler does not return; this jumps to the setjmp in
    // decodePng.
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

bool decodePng(std::FILE* file, png_structp png, png_infop info, std::vector<png_byte>& row,
               ImageSize& size) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    // Lifts libpng's own limits on width and height, leaving the pixel count below to decide.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    size.width = png_get_image_width(png, info);
    size.height = png_get_image_height(png, info);
    // Widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass.
    // 20000 x 10000 is exactly the limit and is accepted.
    if (size.width == 0 || size.height == 0 ||
        static_cast<uint64_t>(size.width) * size.height > kMaxPixels)
        return false;
    // Must precede png_read_update_info. An interlaced picture takes 7 passes over all rows,
    // others 1.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < size.height; ++y) png_read_row(png, row.data(), nullptr);
    // Reads up to the end chunk, so a file cut off after its last row also fails.
    png_read_end(png, nullptr);
    return true;
}

// --- JPEG: the library's error exit jumps back here.
struct JpegError {
    // Must stay the first member: the library knows only this part, and jpegExit casts its address
    // back to the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
// Silences the text only; the library still counts warnings, which decodeJpeg checks.
void jpegMessage(j_common_ptr) {}

bool decodeJpeg(std::FILE* file, jpeg_decompress_struct& jpeg, std::vector<JSAMPLE>& row,
                ImageSize& size) {
    // Set before the decompressor is created, since creating it can already fail through the error
    // exit.
    if (setjmp(reinterpret_cast<JpegError*>(jpeg.err)->jump)) return false;
    jpeg_create_decompress(&jpeg);
    jpeg_stdio_src(&jpeg, file);
    if (jpeg_read_header(&jpeg, TRUE) != JPEG_HEADER_OK) return false;
    size.width = jpeg.image_width;
    size.height = jpeg.image_height;
    if (size.width == 0 || size.height == 0 ||
        static_cast<uint64_t>(size.width) * size.height > kMaxPixels)
        return false;
    jpeg_start_decompress(&jpeg);
    // The output dimensions are valid only after jpeg_start_decompress.
    row.resize(static_cast<std::size_t>(jpeg.output_width) * jpeg.output_components);
    while (jpeg.output_scanline < jpeg.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&jpeg, rows, 1);
    }
    // A file cut short reads as grey with a warning: refuse it.
    if (jpeg.err->num_warnings > 0) return false;
    jpeg_finish_decompress(&jpeg);
    return true;
}

}  // namespace

std::optional<ImageSize> pngSize(const std::string& path) {
    File file = openFile(path);
    if (!file) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row;
    ImageSize size;
    const bool ok = info && decodePng(file.get(), png, info, row, size);
    // Reached on both outcomes; info is null when its creation failed.
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!ok) return std::nullopt;
    return size;
}

std::optional<ImageSize> jpegSize(const std::string& path) {
    File file = openFile(path);
    if (!file) return std::nullopt;
    // Zeroed so that the destroy call below is harmless even if creation stopped early.
    jpeg_decompress_struct jpeg{};
    JpegError error{};
    jpeg.err = jpeg_std_error(&error.manager);
    // Replaces the default handler, which would end the process; it has to follow jpeg_std_error,
    // which fills in the defaults.
    error.manager.error_exit = jpegExit;
    error.manager.output_message = jpegMessage;
    std::vector<JSAMPLE> row;
    ImageSize size;
    const bool ok = decodeJpeg(file.get(), jpeg, row, size);
    jpeg_destroy_decompress(&jpeg);
    if (!ok) return std::nullopt;
    return size;
}

// The directory needs its trailing slash: "/data/" with pid "ab" gives "/data/ab.png", or
// "/data/ab/1.png" for a PDF. Extensions match in lower case only, and the record stays untouched
// on failure.
bool imageSizeHandle(const std::string& dir, main::FileModel& file) {
    const std::string& ext = file.ext();
    std::optional<ImageSize> size;
    if (ext == ".pdf") {
        size = pngSize(dir + file.pid() + "/1.png");
    } else {
        const std::string path = dir + file.pid() + ext;
        LOG(path);
        if (ext == ".png")
            size = pngSize(path);
        else if (ext == ".jpg" || ext == ".jpeg")
            size = jpegSize(path);
        else
            return false;
    }
    if (!size) return false;
    // The cast cannot overflow: neither side is zero and their product is at most 200,000,000, so
    // each side fits.
    file.set_width(static_cast<int32_t>(size->width));
    file.set_height(static_cast<int32_t>(size->height));
    return true;
}

}  // namespace convert
