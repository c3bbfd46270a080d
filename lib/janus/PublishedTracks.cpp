/*
 * Turns what the browser offers and the engine answers into mute and unmute requests. An offer's
 * SDP is parsed into mids and kinds and parked on its handle; the engine's configured answer turns
 * the parked set into undecided tracks; reconcile then compares each track with the allowance and
 * returns the differences. The publisher id may arrive before or after the offer, and a handle
 * yields no requests until it is known.
 */
#include "lib/janus/PublishedTracks.hpp"

#include <string_view>

namespace janus {

namespace {

struct Section {
    std::string kind;  // "audio", "video", ...
    bool rejected = false;
    std::string mid;
    bool sending = true;  // sendrecv unless said otherwise
};

// Called once a section is complete, at the next m-line or at the end of the text, because its mid
// and direction come on lines after the m-line. A section without a mid is dropped: the mid is the
// key everything later relies on.
void keepIfSending(const std::optional<Section>& section, std::map<std::string, TrackKind>& out) {
    if (!section || section->rejected || !section->sending || section->mid.empty()) return;
    if (section->kind == "audio") out[section->mid] = TrackKind::audio;
    if (section->kind == "video") out[section->mid] = TrackKind::camera;
}

bool allowed(TrackKind kind, const MediaAllowance& allowance) {
    switch (kind) {
        case TrackKind::audio:
            return allowance.audio;
        case TrackKind::camera:
            return allowance.video;
        case TrackKind::screen:
            return allowance.screen;
    }
    return false;
}

}  // namespace

std::map<std::string, TrackKind> sendingTracks(const std::string& sdp) {
    std::map<std::string, TrackKind> out;
    std::optional<Section> section;
    std::string_view rest(sdp);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline gives npos: substr then takes all that is left and the
        // whole rest is removed, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("m=")) {
            keepIfSending(section, out);
            section = Section{};
            const std::string_view media = line.substr(2);
            const size_t space = media.find(' ');
            section->kind = std::string(media.substr(0, space));
            const std::string_view port =
                space == std::string_view::npos ? std::string_view() : media.substr(space + 1);
            // The port starts after the first space: "m=video 0 RTP/AVP 96" leaves "0 RTP/AVP 96",
            // which is rejected, while "9 RTP/AVP 96" is kept.
            section->rejected = port.starts_with("0 ") || port == "0";
        } else if (section) {
            if (line.starts_with("a=mid:")) section->mid = std::string(line.substr(6));
            if (line == "a=recvonly" || line == "a=inactive") section->sending = false;
            if (line == "a=sendonly" || line == "a=sendrecv") section->sending = true;
        }
    }
    keepIfSending(section, out);
    return out;
}

void PublishedTracks::noteOffer(uint64_t session, uint64_t handle, const nlohmann::json& body,
                                const std::string& sdp) {
    Handle& h = handles_[handle];
    h.session = session;
    if (const auto list = body.find("descriptions"); list != body.end() && list->is_array()) {
        for (const auto& item : *list) {
            const auto mid = item.find("mid");
            const auto description = item.find("description");
            if (mid == item.end() || !mid->is_string() || description == item.end() ||
                !description->is_string())
                continue;
            // Descriptions stay with the handle across offers, so a later offer that doesn't
            // repeat them still finds its screen.
            h.descriptions[mid->get<std::string>()] = description->get<std::string>();
        }
    }
    auto offered = sendingTracks(sdp);
    for (auto& [mid, kind] : offered) {
        const auto description = h.descriptions.find(mid);
        if (kind == TrackKind::camera && description != h.descriptions.end() &&
            description->second == "screen")
            kind = TrackKind::screen;
    }
    // Replaces an offer the engine has not configured yet; tracks already in force stay untouched
    // until noteConfigured.
    h.offered = std::move(offered);
}

void PublishedTracks::noteJoined(uint64_t handle, nlohmann::json publisherId) {
    const auto it = handles_.find(handle);
    if (it != handles_.end())
        it->second.publisher = std::move(publisherId);
    else
        handles_[handle].publisher = std::move(publisherId);
}

void PublishedTracks::noteConfigured(uint64_t handle) {
    const auto it = handles_.find(handle);
    // Without a parked offer the answer changes no tracks, so decisions already made are kept.
    if (it == handles_.end() || !it->second.offered) return;
    Handle& h = it->second;
    h.tracks.clear();
    // An empty `muted` equals neither true nor false, so the next reconcile that reaches the track
    // sends a request even if it may be relayed.
    for (const auto& [mid, kind] : *h.offered) h.tracks[mid] = Track{kind, std::nullopt};
    h.offered.reset();
}

void PublishedTracks::forget(uint64_t handle) {
    handles_.erase(handle);
}

std::vector<Moderation> PublishedTracks::reconcile(const std::optional<MediaAllowance>& allowance) {
    std::vector<Moderation> out;
    for (auto& [id, h] : handles_) {
        if (h.publisher.is_null()) continue;
        for (auto& [mid, track] : h.tracks) {
            bool mute;
            if (allowance)
                mute = !allowed(track.kind, *allowance);
            else if (!track.muted)
                mute = true;  // not known yet: nothing is relayed until it is
            else
                continue;
            // For a new camera track, an unknown allowance sends a mute; once video is allowed,
            // true differs from false and an unmute follows; the same allowance again sends
            // nothing. The state is recorded here, before sending, so the caller has to send every
            // returned entry.
            if (track.muted == mute) continue;
            track.muted = mute;
            out.push_back({h.session, id, h.publisher, mid, mute});
        }
    }
    return out;
}

}  // namespace janus
