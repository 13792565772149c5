#pragma once
// What the file system under a test can hold; a test skips only the part
// the system cannot do, and says why.

#include <gtest/gtest.h>

namespace qvk::test {

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

}  // namespace qvk::test

// libstdc++ has no symbolic links on Windows ("Function not implemented").
#define QVK_SKIP_WITHOUT_SYMLINKS()                                                  \
    do {                                                                             \
        if (::qvk::test::ON_WINDOWS) GTEST_SKIP() << "no symbolic links on Windows"; \
    } while (0)
