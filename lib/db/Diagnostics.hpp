#pragma once
// Statement diagnostics on standard output (not the log file): failed
// statements, "record not found" on first-row reads, and statements slower
// than the threshold. Only the statement text is printed; bound values (which
// may hold passwords) never are.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace db {

struct Error;

void ReportStatement(std::string_view sql, std::chrono::nanoseconds took, int64_t rows,
                     const Error* error, std::chrono::milliseconds slowThreshold);

}  // namespace db
