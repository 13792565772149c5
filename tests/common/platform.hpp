#pragma once
// What the file system under a test can hold; a test skips only the part
// the system cannot do, and says why.

#include <gtest/gtest.h>

namespace qvk::test {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace qvk::test

// libstdc++ has no symbolic links on Windows ("Function not implemented").
#define QVK_SKIP_WITHOUT_SYMLINKS()                                                \
    do {                                                                           \
        if (::qvk::test::kWindows) GTEST_SKIP() << "no symbolic links on Windows"; \
    } while (0)
