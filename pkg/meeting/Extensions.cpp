#include "pkg/meeting/Extensions.hpp"

namespace meeting {

Extensions& MutableExtensions() {
    static auto* instance = new Extensions();
    return *instance;
}

}  // namespace meeting
