/*
 * Holds the lent hook table; LendExtensions must come before the first GetExtensions.
 */
#include "pkg/meeting/Extensions.hpp"

namespace meeting {

namespace {
lifetime::Slot<Extensions> lentHooks("meeting::GetExtensions");
}  // namespace

lifetime::Lease LendExtensions(Extensions& hooks) {
    return lentHooks.lend(hooks);
}

const Extensions& GetExtensions() {
    return lentHooks.get();
}

}  // namespace meeting
