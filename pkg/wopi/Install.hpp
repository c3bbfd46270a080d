#pragma once
// Plugs office co-editing into the meeting runtime.
#include "pkg/meeting/Extensions.hpp"

namespace wopi {

// Sets the selection and office-document hooks of `hooks`.
void Install(meeting::Extensions& hooks);

}  // namespace wopi
