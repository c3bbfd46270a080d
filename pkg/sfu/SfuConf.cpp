/*
 * Turns YAML text into an SfuConf, starting from the struct's defaults and overwriting only the
 * keys that are present. ParseSfuConf is the entry both for the built-in text and for a file; it
 * turns yaml-cpp exceptions into error strings, so the helpers may let a bad conversion throw.
 * loadSfuConf generates the built-in text, parses it back and adds the NAT address, which the text
 * has no key for.
 */
#include "pkg/sfu/SfuConf.hpp"

#include <set>

#include <yaml-cpp/yaml.h>
#include <boost/asio/ip/address.hpp>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"

namespace sfu {

namespace {

std::expected<void, std::string> onlyKnownKeys(const YAML::Node& node, const std::string& where,
                                               const std::set<std::string>& known) {
    if (!node.IsMap()) return std::unexpected(where + " is not a mapping");
    for (const auto& item : node) {
        const auto key = item.first.as<std::string>();
        // `where` brings its own trailing dot: a stray "foo" under rtc is reported as "rtc.foo",
        // at the root as plain "foo".
        if (!known.contains(key)) return std::unexpected("unknown key " + where + key);
    }
    return {};
}

template <typename T>
void read(const YAML::Node& node, const char* key, T& into) {
    // A missing key leaves the default in `into`; a value of the wrong type throws.
    if (node[key]) into = node[key].as<T>();
}

std::expected<SfuConf, std::string> parse(const YAML::Node& root) {
    SfuConf conf;
    // An empty text loads as a null node and gives the defaults, without any token key.
    if (root.IsNull()) return conf;
    if (auto r = onlyKnownKeys(root, "", {"port", "rtc", "keys", "turn", "logging"}); !r)
        return std::unexpected(r.error());
    // Held in an int, so that 70000 gets as far as the range check below.
    int port = conf.port;
    read(root, "port", port);
    if (port <= 0 || port > 65535) return std::unexpected("port out of range");
    conf.port = static_cast<unsigned short>(port);
    if (const auto rtc = root["rtc"]) {
        if (auto r = onlyKnownKeys(
                rtc, "rtc.", {"port_range_start", "port_range_end", "tcp_port", "use_external_ip"});
            !r)
            return std::unexpected(r.error());
        read(rtc, "port_range_start", conf.rtc.portRangeStart);
        read(rtc, "port_range_end", conf.rtc.portRangeEnd);
        read(rtc, "tcp_port", conf.rtc.tcpPort);
        read(rtc, "use_external_ip", conf.rtc.useExternalIp);
        // Together the three tests bound both ends: 20000 to 20000 passes as a range of one port,
        // 30000 to 20000 does not.
        if (conf.rtc.portRangeStart <= 0 || conf.rtc.portRangeEnd > 65535 ||
            conf.rtc.portRangeStart > conf.rtc.portRangeEnd)
            return std::unexpected("rtc port range is not a range of ports");
    }
    if (const auto keys = root["keys"]) {
        if (!keys.IsMap()) return std::unexpected("keys is not a mapping");
        // Key names are free, so there is no list of known ones to check against.
        for (const auto& item : keys)
            conf.keys[item.first.as<std::string>()] = item.second.as<std::string>();
    }
    if (const auto turn = root["turn"]) {
        if (auto r = onlyKnownKeys(turn, "turn.", {"enabled", "udp_port"}); !r)
            return std::unexpected(r.error());
        read(turn, "enabled", conf.turn.enabled);
        read(turn, "udp_port", conf.turn.udpPort);
    }
    if (const auto logging = root["logging"]) {
        if (auto r = onlyKnownKeys(logging, "logging.", {"level"}); !r)
            return std::unexpected(r.error());
        read(logging, "level", conf.logLevel);
    }
    return conf;
}

}  // namespace

std::expected<SfuConf, std::string> ParseSfuConf(const std::string& text) {
    try {
        return parse(YAML::Load(text));
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string("media server configuration: ") + e.what());
    }
}

std::string BuiltInSfuConfText(const std::string& apiKey, const std::string& secret) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "port" << YAML::Value << 7880;
    out << YAML::Key << "rtc" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "port_range_start" << YAML::Value << 20000;
    out << YAML::Key << "port_range_end" << YAML::Value << 30000;
    out << YAML::Key << "tcp_port" << YAML::Value << 7881;
    out << YAML::Key << "use_external_ip" << YAML::Value << false;
    out << YAML::EndMap;
    out << YAML::Key << "keys" << YAML::Value << YAML::BeginMap;
    // Quoted, so that a key or secret containing ": " or " #" reads back as the same string.
    out << YAML::Key << YAML::DoubleQuoted << apiKey << YAML::Value << YAML::DoubleQuoted << secret;
    out << YAML::EndMap;
    out << YAML::Key << "turn" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << false;
    out << YAML::Key << "udp_port" << YAML::Value << 3478;
    out << YAML::EndMap;
    out << YAML::EndMap;
    return out.c_str();
}

std::expected<SfuConf, std::string> loadSfuConf() {
    const auto& settings = Config::Get().SfuServer;
    auto conf = ParseSfuConf(BuiltInSfuConfText(settings.Apikey, settings.Secret));
    if (!conf) {
        LOG(conf.error());
        return conf;
    }
    const std::string& nat = Config::Get().Media_nat_address;
    boost::system::error_code ec;
    boost::asio::ip::make_address(nat, ec);
    // An empty address sets `ec` as well but is not an error: it takes the else branch and stays
    // empty.
    if (!nat.empty() && ec)
        LOG("media_nat_address is not an IP address; the media engine offers its own: " + nat);
    else
        conf->natAddress = nat;
    return conf;
}

}  // namespace sfu
