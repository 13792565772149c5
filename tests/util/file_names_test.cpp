/*
 * Checks which single names is_plain_file_name accepts: dotted, spaced and non-ASCII names pass,
 * while empty, dot, dot-dot and names with slashes, backslashes, a colon or a NUL fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/files.hpp"

namespace qvk::files {
namespace {

TEST(PlainFileName, AcceptsNamesThatStayInTheirFolder) {
    for (const std::string name :
         {"WEAPON_PISTOL", "_index.json", "a.b", "...", ".hidden", "a b", "\xC3\xA9t\xC3\xA9"})
        EXPECT_TRUE(is_plain_file_name(name)) << name;
}

TEST(PlainFileName, RefusesNamesThatLeaveOrNameNoFile) {
    // The NUL name is built with an explicit length of three.
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/a"),
          std::string("a\\b"), std::string("..\\a"), std::string("C:a"), std::string("a:"),
          std::string("a\0b", 3)})
        EXPECT_FALSE(is_plain_file_name(name)) << name;
}

}  // namespace
}  // namespace qvk::files
