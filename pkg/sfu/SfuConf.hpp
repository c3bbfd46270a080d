#pragma once
// The media server's configuration: the built-in text of the embedded server
// (with the token key pair of SfuServer.Apikey and SfuServer.Secret) or the
// file a separate media server process is started with. Unknown keys are
// rejected, so that a misspelt setting is an error and not a silent default.
#include <expected>
#include <map>
#include <string>

namespace sfu {

struct SfuConf {
    unsigned short port = 7880;  // signalling ("/rtc") on 127.0.0.1
    struct Rtc {
        int portRangeStart = 20000;
        int portRangeEnd = 30000;
        int tcpPort = 7881;
        bool useExternalIp = false;
    } rtc;
    std::map<std::string, std::string> keys;  // token key name -> secret
    struct Turn {
        bool enabled = false;
        int udpPort = 3478;
    } turn;
    std::string logLevel = "info";  // logging: level
    // Not part of the text: the public address of a 1:1 NAT (media_nat_address).
    std::string natAddress;
};

// Parses a configuration text (YAML).
std::expected<SfuConf, std::string> ParseSfuConf(const std::string& text);

// The built-in text of the embedded media server, with the given key pair.
std::string BuiltInSfuConfText(const std::string& apiKey, const std::string& secret);

// The embedded server's configuration from the built-in text and the current
// settings; an error is logged and returned.
std::expected<SfuConf, std::string> loadSfuConf();

}  // namespace sfu
