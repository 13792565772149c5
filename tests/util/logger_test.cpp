/*
 * Checks that stdout_logger prints each message as given, followed by exactly one line end.
 */
#include "util/logger.hpp"

#include <gtest/gtest.h>

namespace qvk {
namespace {

TEST(Logger, DefaultWritesEachLineWithALineEndToStandardOutput) {
    const Logger log = stdout_logger();
    testing::internal::CaptureStdout();
    log("first — line");
    // An empty message still produces its own line end, giving the blank line in the expected
    // output.
    log("");
    log("    [!] last");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first — line\n\n    [!] last\n");
}

}  // namespace
}  // namespace qvk
