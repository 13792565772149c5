#pragma once
// The message a call fails with.

#include <gtest/gtest.h>

#include <string>

namespace qvk::test {

// The message of the `E` that `f()` raises; a test failure, and empty,
// when it returns. An error of another kind goes on up.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error of the expected kind";
    return {};
}

}  // namespace qvk::test
