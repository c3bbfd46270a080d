#pragma once
// Reads a whole multipart/form-data request body as it arrives: text fields
// are kept in memory (bounded), file parts are written to spill files in a
// folder of the caller's choosing, piece by piece, so that a large upload
// never sits in memory. The form owns its spill files and removes those that
// were not taken out when it goes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/http/Exchange.hpp"
#include "lib/http/MultipartParser.hpp"

namespace http {

struct FormFile {
    std::string fileName;  // as the client sent it
    std::string contentType;
    std::filesystem::path path;  // the spill file
    std::uint64_t size = 0;
};

struct FormLimits {
    MultipartLimits parts;
    std::uint64_t maxFileBytes = 0;           // each file part
    std::uint64_t maxBodyBytes = 0;           // the whole body, framing included
    std::size_t maxValueBytes = 1024 * 1024;  // all text fields together
};

class Form {
  public:
    Form() = default;
    Form(Form&& other) noexcept;
    Form& operator=(Form&& other) noexcept;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    ~Form();

    // The first value of a text field.
    std::optional<std::string> value(const std::string& name) const;
    // The first file of a field, or null.
    const FormFile* file(const std::string& name) const;
    // Hands the spill file over to the caller: the form no longer removes it.
    void release(const FormFile& file);

    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, std::vector<FormFile>> files;

  private:
    void removeSpills();
};

// Reads the request's body as a form. `spillDir` must exist. The error says
// what was wrong (see FormErrc); spill files written so far are removed.
boost::asio::awaitable<std::expected<Form, FormFailure>> readMultipartForm(
    Exchange& exchange, const FormLimits& limits, const std::filesystem::path& spillDir);

}  // namespace http
