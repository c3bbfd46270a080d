#pragma once
#include <string>

namespace dto {

// Why a record could not be encoded or decoded, in words fit for a log line.
struct CodecError {
    std::string message;
};

}  // namespace dto
