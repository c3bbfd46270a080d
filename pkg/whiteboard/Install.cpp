#include <cmath>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/whiteboard/Messages.hpp"
#include "pkg/whiteboard/Persistence.hpp"
#include "pkg/whiteboard/Services.hpp"

namespace whiteboard {

Services& MutableServices() {
    static auto* instance = new Services();
    return *instance;
}

namespace {

// Seconds as a duration; nothing unless a positive, finite number that fits.
template <typename Duration>
std::optional<Duration> positiveSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 10 * 365 * 24 * 3600.0)
        return std::nullopt;
    const auto value = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    if (value.count() <= 0) return std::nullopt;
    return value;
}

}  // namespace

std::expected<Settings, std::string> SettingsFromConfig() {
    const auto& wb = Config::Get().Whiteboard;
    Settings settings;
    settings.Optimized = wb.Optimized;
    settings.OptimizedUrl = wb.OptimizedUrl;
    settings.OptimizedType = wb.OptimizedType;
    const auto interval = positiveSeconds<std::chrono::nanoseconds>(wb.OptimizedInterval);
    if (!interval)
        return std::unexpected(
            "whiteboard.optimized_interval must be a positive number of seconds (the period of "
            "the whiteboard save), not " +
            fmt::format("{}", wb.OptimizedInterval));
    settings.OptimizedInterval = *interval;
    const auto timeout = positiveSeconds<std::chrono::milliseconds>(wb.OptimizedTimeout);
    if (!timeout)
        return std::unexpected(
            "whiteboard.optimized_timeout must be a positive number of seconds (the time limit of "
            "one optimizer call), not " +
            fmt::format("{}", wb.OptimizedTimeout));
    settings.OptimizedTimeout = *timeout;
    return settings;
}

std::expected<void, std::string> Install() {
    auto settings = SettingsFromConfig();
    if (!settings) return std::unexpected(settings.error());

    auto& services = MutableServices();
    services.settings = *settings;
    services.AddDoc = [](sqldb::ProfessionalDocDb& row) { return sqldb::AddDoc(row); };
    services.GetDoc = [](int32_t meetId, int64_t fileId, const std::string& docId) {
        return sqldb::GetDoc(meetId, fileId, docId);
    };
    const httpclient::Client client(httpclient::Options{.timeLimit = settings->OptimizedTimeout});
    services.Post = [client](const std::string& url, const std::string& body,
                             const std::string& contentType) {
        return client.Post(url, body, contentType);
    };

    auto& ext = meeting::MutableExtensions();
    ext.ParsePwb = ParsePwb;
    ext.SendActiveDocToUser = SendActiveDocToUser;
    ext.NewProfessionalWhiteboard = NewProfessionalWhiteboard;
    ext.AddFileToBoard = [](const meeting::MeetingPtr& meet, const main::FileModel& file) {
        AddFileToBoard(meet, file);
    };
    ext.LoadWhiteboard = [](const meeting::MeetingPtr& meet) {
        if (const auto board = BoardOf(meet)) LoadFromDb(meet->ID, *board, {0, "1"});
    };
    ext.SetSaveInterval = [](const meeting::MeetingPtr& meet) { SetSaveInterval(BoardOf(meet)); };
    ext.StopWhiteboardSave = [](const meeting::MeetingPtr& meet) { StopSave(BoardOf(meet)); };
    return {};
}

void SaveNow(const std::vector<meeting::MeetingPtr>& meetings) {
    for (const auto& meet : meetings)
        if (const auto board = BoardOf(meet)) whiteboardSave(*board, false);
}

}  // namespace whiteboard
