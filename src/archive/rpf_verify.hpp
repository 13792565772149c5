#pragma once
// The resource self-check of a packed archive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

// The problems of every resource of the archive and of every archive
// stored raw inside it (depth first, in TOC order): a body that does not
// inflate to exactly its flagged page allocation, a failed header of a
// nested archive, entries sharing stored bytes (reported once each, never
// inflated twice), nesting past 16 levels or 1024 nested archives. Empty
// when the archive is sound. Errors (not problems): not-found or
// file-system error of the read, TruncatedDataError for a header or TOC
// cut short, InvalidDataError for a bad name. Reads each archive's head and
// one resource at a time; writes nothing.
std::vector<std::string> verify_rpf_resources(const fs::path& path);

// Told of every resource's stored bytes (its header and body) as the check
// reads them, by its path as problems name it, before the body is
// inflated: a caller that must know those bytes checks them in the same
// pass, without reading them again.
using StoredBytesSeen = std::function<void(const std::string& path, ByteView stored)>;
// The same check, telling `seen` of each resource it reads.
std::vector<std::string> verify_rpf_resources(const fs::path& path, const StoredBytesSeen& seen);

}  // namespace qvk::rpf
