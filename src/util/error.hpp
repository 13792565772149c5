#pragma once
// The error kinds every subsystem raises. Callers catch by kind, so the
// hierarchy is flat on purpose: truncated data is not invalid data, and a
// not-found error is not a file-system error.

#include <stdexcept>
#include <string>

namespace qvk {

// Common base; the message is never empty, so a caller can always show it.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, const char* fallback = "error")
        : std::runtime_error(message.empty() ? std::string(fallback) : message) {}
};

#define QVK_ERROR_KIND(Name, fallback)                                          \
    class Name : public Error {                                                 \
    public:                                                                     \
        explicit Name(const std::string& message) : Error(message, fallback) {} \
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

}  // namespace qvk
