#include "recorder/CommandLines.hpp"

#include <fmt/format.h>

namespace recorder {

std::vector<std::string> displayArgs(const Settings& s, const std::string& displayFile) {
    return {"-c",
            "exec \"$@\" 3>\"$0\"",
            displayFile,
            s.xvfb,
            "-displayfd",
            "3",
            "-screen",
            "0",
            fmt::format("{}x{}x24", s.width, s.height),
            "-nolisten",
            "tcp",
            "-nocursor"};
}

std::vector<std::string> soundArgs(const std::string& socketPath) {
    return {"-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--disable-shm=yes",
            "--use-pid-file=no",
            "--log-target=stderr",
            "-L",
            "module-null-sink sink_name=rec rate=48000",
            "-L",
            "module-native-protocol-unix auth-anonymous=1 socket=" + socketPath};
}

std::string seatLink(const std::string& meetServer, const std::string& seatKey) {
    std::string base = meetServer;
    while (base.ends_with('/')) base.pop_back();
    return base + "/user/" + seatKey + "?view=recording";
}

std::vector<std::string> browserArgs(const Settings& s, const std::string& profileDir,
                                     const std::string& url) {
    return {"--no-sandbox",  // the service runs as root
            "--user-data-dir=" + profileDir,
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-sync",
            "--disable-translate",
            "--disable-features=Translate,MediaRouter,DialMediaRouteProvider",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--password-store=basic",
            "--noerrdialogs",
            "--disable-session-crashed-bubble",
            "--hide-scrollbars",
            "--autoplay-policy=no-user-gesture-required",
            "--use-fake-ui-for-media-stream",
            "--ozone-platform=x11",
            "--kiosk",
            "--window-position=0,0",
            fmt::format("--window-size={},{}", s.width, s.height),
            url};
}

std::vector<std::string> encoderArgs(const Settings& s, int display, const std::string& soundSocket,
                                     const EncoderTarget& t) {
    std::vector<std::string> args = {
        "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
        // Display: the whole screen of the recording's own display. Inputs
        // are not probed: their formats are known, and probing would cost
        // seconds of the recording's start. A short queue of screens: each
        // waiting one is a shared-memory picture of the whole display, and an
        // encoder that falls behind should drop pictures, not gather them.
        "-thread_queue_size", "16", "-probesize", "32", "-analyzeduration", "0", "-f", "x11grab",
        "-draw_mouse", "0", "-video_size", fmt::format("{}x{}", s.width, s.height), "-framerate",
        std::to_string(s.framerate), "-i", fmt::format(":{}", display),
        // Sound: what the browser plays into the recording's own sink.
        "-thread_queue_size", "512", "-probesize", "32", "-analyzeduration", "0", "-f", "pulse",
        "-server", "unix:" + soundSocket, "-i", "rec.monitor", "-map", "0:v", "-map", "1:a", "-c:v",
        "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
        // A key frame every two seconds: where fragments and a stream's joiners start.
        "-g", std::to_string(s.framerate * 2), "-crf", "26", "-maxrate", "2500k", "-bufsize",
        "5000k", "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"};
    const std::string fragmented = "+frag_keyframe+empty_moov+default_base_moof";
    switch (t.kind) {
        case Kind::record:
            args.insert(args.end(), {"-movflags", fragmented, "-f", "mp4", t.filePath});
            break;
        case Kind::stream:
            args.insert(args.end(), {"-f", "flv", t.rtmpUrl});
            break;
        case Kind::both:
            // One encoding, two outputs; a failing stream does not end the file.
            args.insert(args.end(), {"-flags", "+global_header", "-f", "tee",
                                     fmt::format("[f=mp4:movflags={}]{}|[f=flv:onfail=ignore]{}",
                                                 fragmented, t.filePath, t.rtmpUrl)});
            break;
    }
    return args;
}

std::vector<std::string> finishArgs(const std::vector<std::string>& parts,
                                    const std::string& listFile, const std::string& output) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    if (parts.size() == 1)
        args.insert(args.end(), {"-i", parts.front()});
    else
        args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", listFile});
    args.insert(args.end(), {"-c", "copy", "-movflags", "+faststart", "-f", "mp4", output});
    return args;
}

}  // namespace recorder
