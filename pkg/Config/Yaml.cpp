/*
 * Decodes YAML text into a ConfigModel by following the field table from describe(). decodeYaml()
 * parses the text, checks that its first document is a map and hands the rows to decodeFields(),
 * which writes through their pointers and descends into sections. Syntax errors stop at once,
 * whereas badly typed values are gathered and returned as one message; the values that did decode
 * stay in the config even then.
 */
#include <yaml-cpp/yaml.h>

#include "pkg/Config/Config.hpp"

namespace Config {

namespace {

// A setting absent from the file keeps its zero value; a value of the wrong
// type is reported and the remaining keys are still decoded.
void decodeFields(std::vector<FieldSpec>& fields, const YAML::Node& node,
                  std::vector<std::string>& errors) {
    if (!node.IsMap()) return;
    for (auto& field : fields) {
        YAML::Node value = node[std::string(field.yamlKey)];
        // A key with nothing after it counts as absent, so "port:" leaves the current value alone.
        if (!value || value.IsNull()) continue;
        try {
            std::visit(
                [&](auto& target) {
                    using T = std::decay_t<decltype(target)>;
                    // The nested call catches its own conversion errors, so one bad key in a
                    // section does not stop its siblings. Only a section that is not a map is
                    // reported as a whole.
                    if constexpr (std::is_same_v<T, std::vector<FieldSpec>>) {
                        if (!value.IsMap())
                            throw YAML::TypedBadConversion<std::string>(value.Mark());
                        decodeFields(target, value, errors);
                    } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
                        if (!value.IsSequence())
                            throw YAML::TypedBadConversion<std::string>(value.Mark());
                        // The list in the file replaces the earlier one instead of extending it.
                        // An item that fails to convert ends the loop, leaving the items before it
                        // in place.
                        target->clear();
                        for (const auto& item : value)
                            target->push_back(item.IsNull() ? "" : item.as<std::string>());
                    } else {
                        if (!value.IsScalar())
                            throw YAML::TypedBadConversion<std::string>(value.Mark());
                        *target = value.as<std::remove_pointer_t<T>>();
                    }
                },
                field.target);
        } catch (const YAML::Exception& e) {
            errors.push_back("yaml: line " + std::to_string(e.mark.line + 1) + ": cannot decode " +
                             std::string(field.yamlKey) + " into " + std::string(field.name));
        }
    }
}

}  // namespace

std::expected<void, std::string> decodeYaml(ConfigModel& config, std::string_view text) {
    YAML::Node root;
    try {
        std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
        // LoadAll gives an empty vector for text with no document. If there are several documents,
        // only the first is used.
        if (documents.empty()) return std::unexpected("EOF");
        root = documents.front();
    } catch (const YAML::Exception& e) {
        return std::unexpected("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) +
                               ")");
    }
    if (root.IsNull()) return std::unexpected("EOF");  // an empty document decodes nothing
    if (!root.IsMap()) return std::unexpected("yaml: the document is not a mapping");
    auto fields = describe(config);
    std::vector<std::string> errors;
    decodeFields(fields, root, errors);
    if (errors.empty()) return {};
    std::string joined = "yaml: unmarshal errors:";
    for (const auto& e : errors) joined += "\n  " + e;
    return std::unexpected(joined);
}

}  // namespace Config
