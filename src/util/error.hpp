#pragma once
// The error kinds every subsystem raises. Callers catch by kind, so the
// hierarchy is flat on purpose: truncated data is not invalid data, and a
// not-found error is not a file-system error.
//
// Beside its message an error may carry facts for the words a user reads
// about it: the file or folder at fault and why the system refused. The
// message stays as it is; a reader that needs a fact asks for it instead of
// reading the message.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace qvk {

// Why a step failed, where that changes what a user can do about it. An
// error may have several (a file held, and the game's list left edited).
enum class Cause : std::uint8_t {
    held = 1,                // another program holds the file, or the account may not change it
    disk_full = 2,           // no space left on the disk
    read_only = 4,           // the disk or the file system takes no writes
    list_not_found = 8,      // the game has no pack list where an install needs one
    list_not_restored = 16,  // an install failed after listing the pack and could not unlist it
    no_room = 32             // an archive's entry has no room for new bytes without a repack
};

struct ErrorFacts {
    std::filesystem::path path;  // the file or folder at fault; empty when none is known
    std::uint8_t causes = 0;

    ErrorFacts() = default;
    explicit ErrorFacts(std::filesystem::path at) : path(std::move(at)) {}
    ErrorFacts(std::filesystem::path at, Cause cause)
        : path(std::move(at)), causes(static_cast<std::uint8_t>(cause)) {}

    bool has(Cause c) const noexcept { return (causes & static_cast<std::uint8_t>(c)) != 0; }
    ErrorFacts& add(Cause c) noexcept {
        causes = static_cast<std::uint8_t>(causes | static_cast<std::uint8_t>(c));
        return *this;
    }
};

// Common base; the message is never empty, so a caller can always show it.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, const char* fallback = "error")
        : std::runtime_error(message.empty() ? std::string(fallback) : message) {}
    Error(const std::string& message, ErrorFacts facts, const char* fallback)
        : std::runtime_error(message.empty() ? std::string(fallback) : message),
          facts_(std::move(facts)) {}

    const ErrorFacts& facts() const noexcept { return facts_; }
    // Names the file being read as the one at fault, unless a more exact
    // path is known already; for readers of a whole file whose errors would
    // otherwise know only its name.
    void locate(const std::filesystem::path& file) {
        if (facts_.path.empty()) facts_.path = file;
    }

private:
    ErrorFacts facts_;
};

#define QVK_ERROR_KIND(Name, fallback)                                          \
    class Name : public Error {                                                 \
    public:                                                                     \
        explicit Name(const std::string& message) : Error(message, fallback) {} \
        Name(const std::string& message, ErrorFacts facts)                      \
            : Error(message, std::move(facts), fallback) {}                     \
    }

// Bad input data or an exceeded limit (a "value error").
QVK_ERROR_KIND(InvalidDataError, "invalid data");
// A file, folder or inner path that does not exist.
QVK_ERROR_KIND(NotFoundError, "not found");
// A DEFLATE stream that cannot be inflated; the text is zlib's.
QVK_ERROR_KIND(DecompressionError, "decompression failed");
// Any other failure of a file operation (an "operating-system error").
QVK_ERROR_KIND(FileSystemError, "file-system error");
// Text that the required character set cannot hold.
QVK_ERROR_KIND(EncodingError, "encoding error");
// A fixed-width field read past the end of the data ("out of range", "unpacking").
QVK_ERROR_KIND(TruncatedDataError, "truncated data");
// Malformed XML, with the parser's description and position.
QVK_ERROR_KIND(XmlSyntaxError, "XML syntax error");
// Malformed JSON, with the parser's description and position.
QVK_ERROR_KIND(JsonSyntaxError, "JSON syntax error");
// A map (a stored record) lacks a key a reader needs.
QVK_ERROR_KIND(MissingKeyError, "missing key");
// A build-level failure.
QVK_ERROR_KIND(RuntimeError, "runtime error");

#undef QVK_ERROR_KIND

// Runs `read` (which reads the whole of `file`) and gives any error it
// raises `file` as the place at fault when the error names none.
template <class Read>
decltype(auto) reading(const std::filesystem::path& file, Read&& read) {
    try {
        return read();
    } catch (Error& e) {
        e.locate(file);
        throw;
    }
}

}  // namespace qvk
