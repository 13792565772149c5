#pragma once
// Progress lines. Every step that reports progress takes a Logger; each call
// carries one whole line without its line end, and the result is ignored.

#include <functional>
#include <string>

namespace qvk {

using Logger = std::function<void(const std::string&)>;

// Writes each line followed by "\n" to standard output, flushed at once so
// that a long step shows its announcement before it starts.
Logger stdout_logger();

}  // namespace qvk
