#pragma once
// One table that describes every setting: its name, YAML key, environment
// variable and storage. The YAML decoder, the environment walk and the log
// lines all read it, so the declaration order lives in one place.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/Config/ConfigModel.hpp"

namespace Config {

struct FieldSpec;

using FieldTarget = std::variant<bool*, int32_t*, int64_t*, uint64_t*, double*, std::string*,
                                 std::vector<std::string>*, std::vector<FieldSpec>>;

struct FieldSpec {
    std::string_view name;     // field name as declared (Port, Internal, ...)
    std::string_view yamlKey;  // key in config.yml
    std::string_view envVar;   // empty: no environment variable
    bool secret = false;       // masked wherever its value would be printed
    FieldTarget target;        // storage, or the fields of a section
};

std::vector<FieldSpec> describe(ConfigModel& config);
std::vector<FieldSpec> describe(SfuServerModel& section);
std::vector<FieldSpec> describe(UploadFileModel& section);
std::vector<FieldSpec> describe(RecorderModel& section);
std::vector<FieldSpec> describe(DesktopStreamModel& section);
std::vector<FieldSpec> describe(WhiteboardModel& section);

// Field value as the log prints it (lists in brackets, sections in braces).
std::string valueText(const FieldSpec& field);

}  // namespace Config
