#pragma once
// The process-wide settings record. Filled once by Load() before any other task
// starts, then read without locking.
#include <cstdint>
#include <string>
#include <vector>

namespace Config {

struct SfuServerModel {
    bool Internal = false;
    std::string Url;
    std::string Run;
    std::string Apikey;
    std::string Secret;
    std::string Port;
};

struct UploadFileModel {
    bool ExternalFileServer = false;
    bool ExternalOfficeFileServer = false;
    std::string ExternalFileServerId;
    std::string ExternalFileServerUrl;
    std::string Path;
    int32_t MaxSize = 0;
    int32_t MaxSizeOfficeFile = 0;
    int32_t MaxSizeWhiteboardFile = 0;
    bool OfficeToPdfConvert = false;
    // Conversions running at once (0: one per core), and the seconds one run
    // of a conversion tool may take before its process group is killed.
    int32_t ConvertWorkers = 0;
    int64_t ConvertTimeout = 120;
    // Bounds of one conversion beside its time: the pages of a PDF (an upload
    // with more is refused), the memory (address space, MiB) and the largest
    // file (MiB) of a tool run, and the pixels of one page image.
    int32_t ConvertMaxPages = 500;
    int32_t ConvertMemoryLimit = 2048;
    int32_t ConvertFileSizeLimit = 512;
    int64_t ConvertMaxPagePixels = 16'777'216;
};

struct RecorderModel {
    bool Enable = false;
    std::string Host;
    std::string HostApiSecret;
    std::string TokenKey;
    // Seconds one attempt of a call to the recording service may take.
    double RequestTimeout = 30;
    // The server runs the recording service (convoke-recorder) itself, as a
    // child listening at Host on loopback, with these settings.
    bool Embedded = false;
    // Where finished recordings are kept (never under "up", which is public).
    std::string FilesDir = "recordings";
    int32_t MaxParallel = 2;
};

struct DesktopStreamModel {
    bool Enable = false;
    std::string Host;
    std::string HostApiSecret;
    std::string ClientHost;
    int64_t Timeout = 0;
    std::vector<std::string> ImageList;
    // Seconds one attempt of a call to the desktop streaming service may take.
    double RequestTimeout = 30;
    // Seconds a room outlives the desktop panel before it is deleted.
    double RoomStopDelay = 30;
    // Seconds a meeting showing the desktop panel may stay empty before the
    // panel goes back to the conference.
    double EmptyMeetingDelay = 10;
};

struct WhiteboardModel {
    bool Optimized = false;
    std::string OptimizedUrl;
    std::string OptimizedType;
    double OptimizedInterval = 0;
    // Seconds one optimizer call may take before it counts as failed.
    double OptimizedTimeout = 30;

    // Bounds of what participants put on the board: the bytes of one update,
    // of one page's stored updates, the seconds before a connection is sent
    // the same page again (init, updateIdError), and the attachments of one
    // meeting (files and bytes).
    int64_t MaxUpdateBytes = int64_t{1} << 20;
    int64_t MaxPageBytes = int64_t{16} << 20;
    double PageResendInterval = 3;
    int64_t MaxAttachmentsPerMeet = 200;
    int64_t MaxAttachmentBytesPerMeet = int64_t{1} << 30;
};

struct ConfigModel {
    bool Override_environment_variable = false;
    std::string Port;
    bool Auto_ssl = false;
    std::vector<std::string> Ssl_domains;
    bool Use_json = false;
    int64_t Client_build_version = 0;
    int32_t Demo_meet_id = 0;
    SfuServerModel SfuServer;
    std::string Default_lang;
    std::string Driver_name;
    std::string Connection_string;
    std::vector<std::string> Post_method_need_api_secret;
    std::string Api_secret;
    std::string OsPlatform;
    bool Office_enable = false;
    std::string Office_url;
    // MiB: the largest document the office server may save back.
    int32_t Office_max_save_size = 100;
    int32_t Max_user_count_in_room = 0;
    UploadFileModel UploadFile;
    RecorderModel Recorder;
    DesktopStreamModel DesktopStream;
    WhiteboardModel Whiteboard;
    std::string Admin_password;
    // Not part of the file's historical key set: where the ACME client finds its
    // certificate authority, and which CA bundle it trusts (tests use a local one).
    std::string Acme_directory_url;
    std::string Acme_ca_file;
    // How long a live meeting may stay without a connected participant before
    // it is unloaded from memory (it loads again on demand); 0 keeps meetings
    // until they are ended.
    int64_t Idle_meet_unload_seconds = 1800;

    // Office access tokens: the key they are signed with (a secret; empty: a
    // random key made at start, so tokens do not outlive the process) and how
    // long one stays valid, in seconds.
    std::string Office_token_key;
    int64_t Office_token_ttl = 36000;

    // The public IP address browsers reach the media engine at when this
    // machine sits behind a 1:1 NAT (the engine offers it in place of its
    // interface's address); empty: the interface's own.
    std::string Media_nat_address;
};

// The one settings record of the process.
ConfigModel& Settings();
inline const ConfigModel& Get() {
    return Settings();
}

// Log text of a section: its values in declaration order, secrets masked.
std::string toLogText(const SfuServerModel& s);
std::string toLogText(const UploadFileModel& s);
std::string toLogText(const RecorderModel& s);
std::string toLogText(const DesktopStreamModel& s);
std::string toLogText(const WhiteboardModel& s);

}  // namespace Config
