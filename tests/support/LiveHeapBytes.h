#pragma once

#include <cstddef>
#include <cstdint>
#include <malloc.h>

// clang marks an AddressSanitizer build through __has_feature only; GCC through the macro.
#if defined(__SANITIZE_ADDRESS__)
#define TESS_TEST_HEAP_IS_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESS_TEST_HEAP_IS_SANITIZERS 1
#endif
#endif

#if defined(TESS_TEST_HEAP_IS_SANITIZERS)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tess::test {

// Bytes the process's heap holds live now (the sanitizer's own count when it runs: its allocator
// answers the C library's figures with nothing, and its quarantine keeps freed blocks resident).
inline std::int64_t liveHeapBytes()
{
#if defined(TESS_TEST_HEAP_IS_SANITIZERS)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

} // namespace tess::test
