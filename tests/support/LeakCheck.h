#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TESS_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESS_TEST_LEAK_CHECK 1
#endif
#endif

#ifdef TESS_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace tess::test {

// Looks for leaks once the tests and their application object are gone, before the static destructors
// run: those end Qt's pooled worker threads, and a leak check at exit that meets such a thread between
// the end of its run and the end of its thread-local storage finds the thread's data held by no one
// and calls it a leak (clang's runtime did, now and then, on a loaded machine). A leak found here ends
// the process as one found at exit would; the check at exit then does not run again.
inline void checkForLeaksBeforeExit()
{
#ifdef TESS_TEST_LEAK_CHECK
    __lsan_do_leak_check();
#endif
}

} // namespace tess::test
