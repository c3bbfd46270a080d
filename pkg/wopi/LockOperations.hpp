#pragma once
// The WOPI lock operations (X-WOPI-Override LOCK, UNLOCK, REFRESH_LOCK and
// GET_LOCK on POST /wopi/files/{id}), over the host's lock table.
#include <string_view>

#include "lib/http/Exchange.hpp"
#include "pkg/wopi/FileId.hpp"
#include "pkg/wopi/LockTable.hpp"

namespace wopi {

// Whether `override` names one of the lock operations.
bool isLockOperation(std::string_view override);

// Whether the operation changes a lock, and so needs write access.
bool changesLock(std::string_view override);

// Runs the lock operation `override`: 200 when done (GET_LOCK: with the
// current lock in X-WOPI-Lock, empty when none), 409 with the current lock
// when another lock holds the document, 400 without a usable lock id.
boost::asio::awaitable<void> runLockOperation(http::Exchange& exchange, const FileRef& file,
                                              std::string_view override, LockTable& locks);

}  // namespace wopi
