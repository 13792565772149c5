#pragma once
// Progress lines kept for a test to look at.

#include <string>
#include <vector>

#include "util/logger.hpp"

namespace qvk::test {

struct LogLines {
    std::vector<std::string> lines;
    // Appends each line to `lines`; this must outlive it.
    Logger logger() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

}  // namespace qvk::test
