/*
 * Translates WOPI lock requests into calls on the lock table and the table's outcome into a
 * status. The headers supply the lock ids, the document's path is the table key, and one time
 * reading serves the whole request. GET_LOCK is answered first, since it alone needs no lock id. A
 * refusal carries the lock held now, so that the office server can tell whose session it met.
 */
#include "pkg/wopi/LockOperations.hpp"

#include <optional>
#include <string>

#include "pkg/logger/Log.hpp"
#include "pkg/wopi/Operations.hpp"

namespace wopi {

namespace {

namespace bhttp = boost::beast::http;

// WOPI's longest lock id.
constexpr std::size_t kLongestLockId = 1024;

// The value of a lock header: nothing when absent, empty or too long.
std::optional<std::string> lockIdOf(const http::RequestHeader& request, std::string_view name) {
    const auto found = request.find(name);
    // A lock id of 1024 bytes passes and one of 1025 counts as missing. Refusing empty ids matters
    // to the table, where an empty string stands for no lock.
    if (found == request.end() || found->value().empty() || found->value().size() > kLongestLockId)
        return std::nullopt;
    return std::string(found->value());
}

}  // namespace

bool isLockOperation(std::string_view override) {
    return override == "LOCK" || override == "UNLOCK" || override == "REFRESH_LOCK" ||
           override == "GET_LOCK";
}

bool changesLock(std::string_view override) {
    return isLockOperation(override) && override != "GET_LOCK";
}

boost::asio::awaitable<void> runLockOperation(http::Exchange& exchange, const FileRef& file,
                                              std::string_view override, LockTable& locks) {
    const auto now = LockTable::Clock::now();
    const auto& request = exchange.request();
    if (override == "GET_LOCK") {
        const std::string current = locks.current(file.path, now);
        // The address is passed even when the string is empty, so the X-WOPI-Lock header is sent
        // either way.
        co_await respondStatus(exchange, bhttp::status::ok, &current);
        co_return;
    }
    const auto lock = lockIdOf(request, "X-WOPI-Lock");
    if (!lock) {
        LOG("wopi", std::string(override), "without a lock id :", file.name);
        co_await respondStatus(exchange, bhttp::status::bad_request);
        co_return;
    }
    LockTable::Outcome outcome;
    if (override == "LOCK") {
        // An old lock id that is absent, empty or too long makes this a plain LOCK, which takes a
        // free document or refreshes the same lock. With a usable one, the swap succeeds only
        // while that old lock is held.
        const auto old = lockIdOf(request, "X-WOPI-OldLock");
        outcome = old ? locks.unlockAndRelock(file.path, *old, *lock, now)
                      : locks.lock(file.path, *lock, now);
    } else if (override == "UNLOCK") {
        // What remains after LOCK and UNLOCK is treated as REFRESH_LOCK, so callers check
        // isLockOperation first.
        outcome = locks.unlock(file.path, *lock, now);
    } else {
        outcome = locks.refresh(file.path, *lock, now);
    }
    if (!outcome.ok) {
        LOG("wopi", std::string(override), "refused: another lock holds", file.name);
        // For UNLOCK, REFRESH_LOCK or a swap on a document without a lock, `current` is empty and
        // the header goes out empty.
        co_await respondStatus(exchange, bhttp::status::conflict, &outcome.current);
        co_return;
    }
    LOG("wopi", std::string(override), ":", file.name);
    co_await respondStatus(exchange, bhttp::status::ok);
}

}  // namespace wopi
