/*
 * Pulls a request body through a MultipartParser in pieces of up to 64 KiB and collects what it
 * reports in a Form. readMultipartForm checks the Content-Type and any declared length first, then
 * reads, counts and feeds each piece; the parser calls FormBuilder, which gathers text in memory
 * and writes files to disk. A file is entered in the Form as soon as it is created, so when a
 * later step fails the Form's destructor unlinks what was written. Failures travel back as
 * FormFailure values.
 */
#include "lib/http/MultipartForm.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace http {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;
// After refusing a body, this much more of it is read and dropped, so that a
// client still sending a little gets the reply rather than a reset connection.
constexpr std::uint64_t kDrainAfterRefusal = 256 * 1024;

// The name ends in 32 hex digits from two 64-bit draws, 16 digits each, taken from the low four
// bits up. The generator is per thread, so concurrent uploads need no lock.
std::string spillName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "part-";
    for (int word = 0; word < 2; ++word) {
        auto bits = random();
        for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 15];
    }
    return name;
}

// Reads errno, so it has to run right after the call that failed, before anything else can change
// it.
FormFailure storageFailure(const std::string& what) {
    return {FormErrc::storage, what + ": " + std::strerror(errno)};
}

// Files the parts into a Form: values in memory, files into spill files.
class FormBuilder final : public PartSink {
  public:
    FormBuilder(Form& form, const FormLimits& limits, std::filesystem::path spillDir)
        : form_(form), limits_(limits), spillDir_(std::move(spillDir)) {}
    ~FormBuilder() override { closeFile(); }

    std::optional<FormFailure> beginPart(const PartHeader& header) override {
        name_ = header.name;
        isFile_ = header.fileName.has_value();
        if (name_.empty()) return std::nullopt;  // parts without a field name are skipped
        if (!isFile_) {
            value_.clear();
            return std::nullopt;
        }
        FormFile file;
        file.fileName = *header.fileName;
        file.contentType = header.contentType;
        file.path = spillDir_ / spillName();
        // O_EXCL makes a name that already exists an error rather than a file to write over. The
        // entry joins the form only after this succeeds, so the form never unlinks a file it
        // didn't create.
        fd_ = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) return storageFailure("creating a spill file");
        form_.files[name_].push_back(std::move(file));
        return std::nullopt;
    }

    std::optional<FormFailure> partData(std::string_view bytes) override {
        if (name_.empty()) return std::nullopt;
        if (!isFile_) {
            // Not reset between parts, since the limit covers all text fields together: with a
            // limit of 100, values of 60 and 50 bytes fail on the second.
            valueBytes_ += bytes.size();
            if (valueBytes_ > limits_.maxValueBytes)
                return FormFailure{FormErrc::tooLarge, "multipart: form values over " +
                                                           std::to_string(limits_.maxValueBytes) +
                                                           " bytes"};
            value_.append(bytes);
            return std::nullopt;
        }
        FormFile& file = form_.files[name_].back();
        file.size += bytes.size();
        if (file.size > limits_.maxFileBytes)
            return FormFailure{
                FormErrc::tooLarge,
                "multipart: a file is over " + std::to_string(limits_.maxFileBytes) + " bytes"};
        // write may take only part of the bytes; the rest goes round again, as does a call
        // interrupted by a signal.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return storageFailure("writing a spill file");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    std::optional<FormFailure> endPart() override {
        if (name_.empty()) return std::nullopt;
        if (!isFile_) {
            form_.values[name_].push_back(std::move(value_));
            value_.clear();
            return std::nullopt;
        }
        if (!closeFile()) return storageFailure("closing a spill file");
        return std::nullopt;
    }

  private:
    bool closeFile() {
        if (fd_ < 0) return true;
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

    Form& form_;
    const FormLimits& limits_;
    std::filesystem::path spillDir_;
    std::string name_;
    bool isFile_ = false;
    std::string value_;
    std::size_t valueBytes_ = 0;
    int fd_ = -1;
};

FormFailure readFailure(const beast::error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset)
        return {FormErrc::truncated, "multipart: the body ended early"};
    return {FormErrc::malformed, "reading the body: " + ec.message()};
}

asio::awaitable<void> drainSome(Exchange& exchange, std::vector<char>& buffer) {
    std::uint64_t dropped = 0;
    // The count is checked before each read: four full 64 KiB pieces reach 256 KiB and stop the
    // loop. A read error just ends it, as the refusal is already decided.
    while (dropped < kDrainAfterRefusal && !exchange.bodyDone()) {
        auto n = co_await exchange.readBodySome(asio::buffer(buffer));
        if (!n || *n == 0) break;
        dropped += *n;
    }
}

}  // namespace

// The source is emptied explicitly because a moved-from map has unspecified contents, and an entry
// left there would make its destructor unlink files this form now owns.
Form::Form(Form&& other) noexcept : values(std::move(other.values)), files(std::move(other.files)) {
    other.files.clear();
}

Form& Form::operator=(Form&& other) noexcept {
    if (this != &other) {
        removeSpills();
        values = std::move(other.values);
        files = std::move(other.files);
        other.files.clear();
    }
    return *this;
}

Form::~Form() {
    removeSpills();
}

void Form::removeSpills() {
    for (const auto& [name, list] : files)
        for (const auto& file : list)
            if (!file.path.empty()) ::unlink(file.path.c_str());
    files.clear();
}

std::optional<std::string> Form::value(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

const FormFile* Form::file(const std::string& name) const {
    const auto it = files.find(name);
    if (it == files.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

// Matches by address, so the argument must be the entry inside this form, as file() returns it,
// not a copy. The path cleared is that same entry's: copy the path before calling.
void Form::release(const FormFile& file) {
    for (auto& [name, list] : files)
        for (auto& entry : list)
            if (&entry == &file) entry.path.clear();
}

asio::awaitable<std::expected<Form, FormFailure>> readMultipartForm(
    Exchange& exchange, const FormLimits& limits, const std::filesystem::path& spillDir) {
    const auto& request = exchange.request();
    const auto type = request.find(bhttp::field::content_type);
    auto boundary =
        formBoundary(type == request.end() ? std::string_view() : std::string_view(type->value()));
    if (!boundary) co_return std::unexpected(boundary.error());
    std::vector<char> buffer(kReadPiece);
    const auto length = request.find(bhttp::field::content_length);
    // A declared length over the limit is refused before any parsing or spill file. One that is
    // missing or doesn't parse in full falls through to the running count below.
    if (length != request.end()) {
        std::uint64_t declared = 0;
        const auto text = length->value();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
        if (ec == std::errc() && end == text.data() + text.size() &&
            declared > limits.maxBodyBytes) {
            co_await drainSome(exchange, buffer);
            co_return std::unexpected(FormFailure{
                FormErrc::tooLarge,
                "multipart: the body is over " + std::to_string(limits.maxBodyBytes) + " bytes"});
        }
    }

    Form form;
    std::optional<FormFailure> failure;
    {
        // The builder writes into the form, so the form is declared first and outlives it; leaving
        // this scope closes an open spill file before the draining and clean-up below.
        FormBuilder builder(form, limits, spillDir);
        MultipartParser parser(*boundary, limits.parts, builder);
        std::uint64_t total = 0;
        for (;;) {
            auto n = co_await exchange.readBodySome(asio::buffer(buffer));
            if (!n) {
                failure = readFailure(n.error());
                break;
            }
            if (*n == 0) {
                if (auto done = parser.finish(); !done) failure = done.error();
                break;
            }
            total += *n;
            // Counted before feeding: with a limit of 100000, a second full piece brings the total
            // to 131072 and is never parsed.
            if (total > limits.maxBodyBytes) {
                failure = FormFailure{FormErrc::tooLarge, "multipart: the body is over " +
                                                              std::to_string(limits.maxBodyBytes) +
                                                              " bytes"};
                break;
            }
            if (auto fed = parser.feed(std::string_view(buffer.data(), *n)); !fed) {
                failure = fed.error();
                break;
            }
        }
    }
    if (failure) {
        // The client may still be sending after these two refusals; the other failures return
        // without reading on.
        if (failure->code == FormErrc::tooLarge || failure->code == FormErrc::tooManyParts)
            co_await drainSome(exchange, buffer);
        co_return std::unexpected(std::move(*failure));  // `form` removes its spill files
    }
    co_return std::move(form);
}

}  // namespace http
