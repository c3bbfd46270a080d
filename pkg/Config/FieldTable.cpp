/*
 * Builds the tables that tie each setting to its YAML key, its environment variable and the place
 * it is stored, and turns such tables into log text. Each describe() overload takes a model by
 * reference and returns rows holding pointers into it, so a reader of the table can write straight
 * into the model, and the rows are valid only while that model stays alive in place. The
 * ConfigModel table nests the section tables, which makes the whole a tree. valueText() walks that
 * tree recursively, and the toLogText() overloads use it to print one section at a time.
 */
#include "pkg/Config/FieldTable.hpp"

#include <fmt/format.h>

#include "pkg/utils/Secret.hpp"

namespace Config {

// The names and keys are string literals, so the string_views in a row never dangle; the target
// pointers do if s is destroyed first. A new member of the model is neither decoded from YAML nor
// printed by toLogText() until it has a row here.
std::vector<FieldSpec> describe(SfuServerModel& s) {
    // Keys are relative to the section while variable names are complete: port here is looked up
    // inside sfu_server and pairs with SFU_PORT, whereas the top-level port pairs with PORT.
    return {
        {"Internal", "internal", "SFU_INTERNAL", false, &s.Internal},
        {"Url", "url", "SFU_URL", false, &s.Url},
        {"Run", "run", "SFU_RUN", false, &s.Run},
        {"Apikey", "apikey", "SFU_APIKEY", false, &s.Apikey},
        {"Secret", "secret", "SFU_SECRET", true, &s.Secret},
        {"Port", "port", "SFU_PORT", false, &s.Port},
    };
}

// The yamlKey and envVar strings are what users write, so they need not follow the member name:
// MaxSizeWhiteboardFile is read from max_size_pwa_file and UPLOAD_MAX_SIZE_PWA_FILE. Renaming the
// member is harmless, but changing either string makes existing configurations lose the setting.
std::vector<FieldSpec> describe(UploadFileModel& s) {
    // OfficeToPdfConvert has an empty envVar, so no variable can set it. A value from the file
    // does not last either, since LoadFrom() ends by calling checkOfficeInstall(), which
    // overwrites it with what it finds on disk.
    return {
        {"ExternalFileServer", "external_file_server", "UPLOAD_EXTERNAL_FILE_SERVER", false,
         &s.ExternalFileServer},
        {"ExternalOfficeFileServer", "external_office_file_server",
         "UPLOAD_EXTERNAL_OFFICE_FILE_SERVER", false, &s.ExternalOfficeFileServer},
        {"ExternalFileServerId", "external_file_server_id", "UPLOAD_EXTERNAL_FILE_SERVER_ID", false,
         &s.ExternalFileServerId},
        {"ExternalFileServerUrl", "external_file_server_url", "UPLOAD_EXTERNAL_FILE_SERVER_URL",
         false, &s.ExternalFileServerUrl},
        {"Path", "path", "UPLOAD_PATH", false, &s.Path},
        {"MaxSize", "max_size", "UPLOAD_MAX_SIZE", false, &s.MaxSize},
        {"MaxSizeOfficeFile", "max_size_office_file", "UPLOAD_MAX_SIZE_OFFICE_FILE", false,
         &s.MaxSizeOfficeFile},
        {"MaxSizeWhiteboardFile", "max_size_pwa_file", "UPLOAD_MAX_SIZE_PWA_FILE", false,
         &s.MaxSizeWhiteboardFile},
        {"OfficeToPdfConvert", "officetopdfconvert", "", false, &s.OfficeToPdfConvert},
        {"ConvertWorkers", "convert_workers", "UPLOAD_CONVERT_WORKERS", false, &s.ConvertWorkers},
        {"ConvertTimeout", "convert_timeout", "UPLOAD_CONVERT_TIMEOUT", false, &s.ConvertTimeout},
        {"ConvertMaxPages", "convert_max_pages", "UPLOAD_CONVERT_MAX_PAGES", false,
         &s.ConvertMaxPages},
        {"ConvertMemoryLimit", "convert_memory_limit", "UPLOAD_CONVERT_MEMORY_LIMIT", false,
         &s.ConvertMemoryLimit},
        {"ConvertFileSizeLimit", "convert_file_size_limit", "UPLOAD_CONVERT_FILE_SIZE_LIMIT", false,
         &s.ConvertFileSizeLimit},
        {"ConvertMaxPagePixels", "convert_max_page_pixels", "UPLOAD_CONVERT_MAX_PAGE_PIXELS", false,
         &s.ConvertMaxPagePixels},
    };
}

// HostApiSecret and TokenKey carry the secret flag, which sends their text through
// utils::MaskSecret when the section is printed. The flag affects printing only; decoding treats
// these rows like the others.
std::vector<FieldSpec> describe(RecorderModel& s) {
    return {
        {"Enable", "enable", "RECORDER_ENABLE", false, &s.Enable},
        {"Host", "host", "RECORDER_HOST", false, &s.Host},
        {"HostApiSecret", "host_api_secret", "RECORDER_HOST_API_SECRET", true, &s.HostApiSecret},
        {"TokenKey", "token_key", "RECORDER_TOKEN_KEY", true, &s.TokenKey},
        {"RequestTimeout", "request_timeout", "RECORDER_REQUEST_TIMEOUT", false, &s.RequestTimeout},
        {"Embedded", "embedded", "RECORDER_EMBEDDED", false, &s.Embedded},
        {"FilesDir", "files_dir", "RECORDER_FILES_DIR", false, &s.FilesDir},
        {"MaxParallel", "max_parallel", "RECORDER_MAX_PARALLEL", false, &s.MaxParallel},
    };
}

// Keys such as enable, host and host_api_secret also occur in the recorder section. That causes no
// clash, because decodeFields() looks a key up only in the YAML map of its own section; the
// variable names need the DESKTOP_STREAM_ prefix to stay distinct.
std::vector<FieldSpec> describe(DesktopStreamModel& s) {
    return {
        {"Enable", "enable", "DESKTOP_STREAM_ENABLE", false, &s.Enable},
        {"Host", "host", "DESKTOP_STREAM_HOST", false, &s.Host},
        {"HostApiSecret", "host_api_secret", "DESKTOP_STREAM_HOST_API_SECRET", true,
         &s.HostApiSecret},
        {"ClientHost", "client_host", "DESKTOP_STREAM_CLIENT_HOST", false, &s.ClientHost},
        {"Timeout", "timeout", "DESKTOP_STREAM_TIMEOUT", false, &s.Timeout},
        {"ImageList", "image_list", "DESKTOP_STREAM_IMAGE_LIST", false, &s.ImageList},
        {"RequestTimeout", "request_timeout", "DESKTOP_STREAM_REQUEST_TIMEOUT", false,
         &s.RequestTimeout},
        {"RoomStopDelay", "room_stop_delay", "DESKTOP_STREAM_ROOM_STOP_DELAY", false,
         &s.RoomStopDelay},
        {"EmptyMeetingDelay", "empty_meeting_delay", "DESKTOP_STREAM_EMPTY_MEETING_DELAY", false,
         &s.EmptyMeetingDelay},
    };
}

// Row order is the order in which valueText() prints the section. Since it prints values without
// names, moving a row silently changes what each position in the log line means.
std::vector<FieldSpec> describe(WhiteboardModel& s) {
    return {
        {"Optimized", "optimized", "WHITEBOARD_OPTIMIZED", false, &s.Optimized},
        {"OptimizedUrl", "optimized_url", "WHITEBOARD_OPTIMIZED_URL", false, &s.OptimizedUrl},
        {"OptimizedType", "optimized_type", "WHITEBOARD_OPTIMIZED_TYPE", false, &s.OptimizedType},
        {"OptimizedInterval", "optimized_interval", "WHITEBOARD_OPTIMIZED_INTERVAL", false,
         &s.OptimizedInterval},
        {"OptimizedTimeout", "optimized_timeout", "WHITEBOARD_OPTIMIZED_TIMEOUT", false,
         &s.OptimizedTimeout},
        // What participants may put on the board.
        {"MaxUpdateBytes", "max_update_bytes", "WHITEBOARD_MAX_UPDATE_BYTES", false,
         &s.MaxUpdateBytes},
        {"MaxPageBytes", "max_page_bytes", "WHITEBOARD_MAX_PAGE_BYTES", false, &s.MaxPageBytes},
        {"PageResendInterval", "page_resend_interval", "WHITEBOARD_PAGE_RESEND_INTERVAL", false,
         &s.PageResendInterval},
        {"MaxAttachmentsPerMeet", "max_attachments_per_meet", "WHITEBOARD_MAX_ATTACHMENTS_PER_MEET",
         false, &s.MaxAttachmentsPerMeet},
        {"MaxAttachmentBytesPerMeet", "max_attachment_bytes_per_meet",
         "WHITEBOARD_MAX_ATTACHMENT_BYTES_PER_MEET", false, &s.MaxAttachmentBytesPerMeet},
    };
}

// The root of the tree. For a section the target is the vector returned by the nested describe()
// instead of a pointer, and its rows still point into c, so a value decoded at depth lands in the
// same ConfigModel. Section rows have an empty envVar, because the variables belong to the fields
// within them.
std::vector<FieldSpec> describe(ConfigModel& c) {
    // Override_environment_variable can come only from the file: LoadFrom() reads it to decide
    // whether to apply the environment at all, so a variable for it would be seen too late.
    // OsPlatform has no variable either and is set by LoadFrom() according to the build target.
    return {
        {"Override_environment_variable", "override_environment_variable", "", false,
         &c.Override_environment_variable},
        {"Port", "port", "PORT", false, &c.Port},
        {"Auto_ssl", "auto_ssl", "AUTO_SSL", false, &c.Auto_ssl},
        {"Ssl_domains", "ssl_domains", "SSL_DOMAINS", false, &c.Ssl_domains},
        {"Use_json", "use_json", "USE_JSON", false, &c.Use_json},
        {"Client_build_version", "client_build_version", "CLIENT_BUILD_VERSION", false,
         &c.Client_build_version},
        {"Demo_meet_id", "demo_meet_id", "DEMO_MEET_ID", false, &c.Demo_meet_id},
        {"SfuServer", "sfu_server", "", false, describe(c.SfuServer)},
        {"Default_lang", "default_lang", "DEFAULT_LANG", false, &c.Default_lang},
        {"Driver_name", "driver_name", "DRIVER_NAME", false, &c.Driver_name},
        {"Connection_string", "connection_string", "CONNECTION_STRING", true, &c.Connection_string},
        {"Post_method_need_api_secret", "post_method_need_api_secret",
         "POST_METHOD_NEED_API_SECRET", false, &c.Post_method_need_api_secret},
        {"Api_secret", "api_secret", "API_SECRET", true, &c.Api_secret},
        {"OsPlatform", "osplatform", "", false, &c.OsPlatform},
        {"Office_enable", "office_enable", "OFFICE_ENABLE", false, &c.Office_enable},
        {"Office_url", "office_url", "OFFICE_URL", false, &c.Office_url},
        {"Office_max_save_size", "office_max_save_size", "OFFICE_MAX_SAVE_SIZE", false,
         &c.Office_max_save_size},
        {"Max_user_count_in_room", "max_user_count_in_room", "MAX_USER_COUNT_IN_ROOM", false,
         &c.Max_user_count_in_room},
        {"UploadFile", "upload_file", "", false, describe(c.UploadFile)},
        {"Recorder", "recorder", "", false, describe(c.Recorder)},
        {"DesktopStream", "desktop_stream", "", false, describe(c.DesktopStream)},
        {"Whiteboard", "whiteboard", "", false, describe(c.Whiteboard)},
        {"Admin_password", "admin_password", "ADMIN_PASSWORD", true, &c.Admin_password},
        {"Acme_directory_url", "acme_directory_url", "ACME_DIRECTORY_URL", false,
         &c.Acme_directory_url},
        {"Acme_ca_file", "acme_ca_file", "ACME_CA_FILE", false, &c.Acme_ca_file},
        {"Idle_meet_unload_seconds", "idle_meet_unload_seconds", "IDLE_MEET_UNLOAD_SECONDS", false,
         &c.Idle_meet_unload_seconds},

        {"Office_token_key", "office_token_key", "OFFICE_TOKEN_KEY", true, &c.Office_token_key},
        {"Office_token_ttl", "office_token_ttl", "OFFICE_TOKEN_TTL", false, &c.Office_token_ttl},

        {"Media_nat_address", "media_nat_address", "MEDIA_NAT_ADDRESS", false,
         &c.Media_nat_address},
    };
}

namespace {

// Items are separated by one space with no quoting: {"a", "b"} gives "[a b]" and an empty list
// gives "[]". An item that itself contains a space cannot be told from two items.
std::string listText(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
    }
    return out + "]";
}

}  // namespace

// Picks the text by the type held in the target, then applies masking to the finished string. The
// visitor calls valueText() again for nested rows, so a secret inside a section is masked by its
// own flag even when the section's row is not secret.
std::string valueText(const FieldSpec& field) {
    std::string raw = std::visit(
        [](const auto& target) -> std::string {
            using T = std::decay_t<decltype(target)>;
            // The pointer types are tested one by one, and what remains (the integers and double)
            // falls through to fmt. A new alternative in FieldTarget therefore compiles only if
            // fmt can format what it points to, or if it gets a branch here.
            if constexpr (std::is_same_v<T, bool*>)
                return *target ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string*>)
                return *target;
            else if constexpr (std::is_same_v<T, std::vector<std::string>*>)
                return listText(*target);
            else if constexpr (std::is_same_v<T, std::vector<FieldSpec>>) {
                // Two rows holding true and 7880 come out as "{true 7880}". An empty string adds
                // nothing between its separators, so it shows as a doubled space in the middle of
                // a section.
                std::string out = "{";
                for (size_t i = 0; i < target.size(); ++i) {
                    if (i) out += ' ';
                    out += valueText(target[i]);
                }
                return out + "}";
            } else
                return fmt::format("{}", *target);
        },
        field.target);
    return field.secret ? utils::MaskSecret(raw) : raw;
}

template <typename Section>
static std::string sectionText(const Section& section) {
    // The models reach toLogText() as const, but the rows need non-const pointers.
    auto copy = section;  // describe() wants storage; a copy keeps the record untouched
    // The nameless row wraps the section's fields so that valueText() takes its braces branch. Its
    // pointers refer to the local copy, which is fine because the text is complete before the copy
    // goes away; the row itself must not leave this function.
    FieldSpec spec{"", "", "", false, describe(copy)};
    return valueText(spec);
}

// One overload per section type, each letting describe() be chosen by the argument type. A new
// section needs both a describe() and a toLogText() overload to be printable this way.
std::string toLogText(const SfuServerModel& s) {
    return sectionText(s);
}
std::string toLogText(const UploadFileModel& s) {
    return sectionText(s);
}
std::string toLogText(const RecorderModel& s) {
    return sectionText(s);
}
std::string toLogText(const DesktopStreamModel& s) {
    return sectionText(s);
}
std::string toLogText(const WhiteboardModel& s) {
    return sectionText(s);
}

}  // namespace Config
