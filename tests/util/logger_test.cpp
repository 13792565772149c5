#include "util/logger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvk {
namespace {

TEST(Logger, DefaultWritesEachLineWithALineEndToStandardOutput) {
    const Logger log = stdout_logger();
    testing::internal::CaptureStdout();
    log("first — line");
    log("");
    log("    [!] last");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first — line\n\n    [!] last\n");
}

TEST(Logger, AnEmptyLoggerBecomesOneThatShowsNothing) {
    testing::internal::CaptureStdout();
    or_quiet(nullptr)("dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string seen;
    or_quiet([&](const std::string& line) { seen += line; })("kept");
    EXPECT_EQ(seen, "kept");
}

}  // namespace
}  // namespace qvk
