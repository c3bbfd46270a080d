#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "pkg/Config/ConfigModel.hpp"
#include "pkg/Config/FieldTable.hpp"

namespace Config {

// Reads "config.yml" from the working directory into Settings(), applies the
// environment when the file asks for it, and logs the effective settings.
std::expected<void, std::string> Load();

// The same steps on an explicit record and file, for callers that need a record of their own.
std::expected<void, std::string> LoadFrom(ConfigModel& config, const std::string& path);

// Decodes YAML text into the record; unknown keys are ignored. An empty document is an error.
std::expected<void, std::string> decodeYaml(ConfigModel& config, std::string_view text);

std::expected<void, std::string> overrideWithEnvVars(ConfigModel& config);
void processStruct(std::vector<FieldSpec>& fields, std::string_view prefix);
std::expected<void, std::string> setFieldValue(FieldSpec& field, std::string_view text);

void checkOfficeInstall(ConfigModel& config);
void logSettings(const ConfigModel& config);

// Logs a warning for each of Api_secret and Admin_password that is empty: the
// server then admits no integration caller, or makes no administrator.
void WarnEmptySecrets(const ConfigModel& config);

}  // namespace Config
