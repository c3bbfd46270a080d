#pragma once
// The configuration folder of the Janus engine, written by this process at
// every start: only the VideoRoom plugin and the WebSocket transport are
// loaded, the API listens on loopback behind a secret only the gateway knows,
// rooms have string ids and can be created only with the admin key.
#include <expected>
#include <string>

namespace janus {

struct EngineConfig {
    std::string folder;          // written here: janus.jcfg and one file per loaded module
    std::string libraryFolder;   // the engine's modules (plugins/, transports/, ...)
    unsigned short apiPort = 0;  // WebSocket API on 127.0.0.1
    std::string apiSecret;
    std::string adminKey;
    int rtpPortMin = 20000;
    int rtpPortMax = 30000;
    // The address browsers reach this machine at when it sits behind a 1:1
    // NAT: offered in place of the interface's own; empty offers the interface's.
    std::string natAddress;
    int debugLevel = 3;  // warnings and errors, into folder/janus.log
};

// Where Debian's package puts the engine's modules; empty when none is found.
std::string FindLibraryFolder();

// Writes the folder (created when missing, readable by its owner only).
std::expected<void, std::string> WriteEngineConfig(const EngineConfig& config);

}  // namespace janus
