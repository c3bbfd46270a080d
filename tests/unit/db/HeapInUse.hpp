#pragma once
// Bytes the allocator has handed out and not yet had back. The sanitizer
// build replaces malloc, and its allocator does not feed mallinfo2.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (<sanitizer/allocator_interface.h>, which GCC
// does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace livedb {

inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace livedb
