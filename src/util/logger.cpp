/*
 * Standard-output logger; fwrite uses the line's size, so text after an embedded null byte still
 * prints.
 */
#include "util/logger.hpp"

#include <cstdio>

namespace qvk {

Logger stdout_logger() {
    return [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

}  // namespace qvk
