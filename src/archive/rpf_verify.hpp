#pragma once
// The resource self-check of a packed archive.

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace qvk::rpf
