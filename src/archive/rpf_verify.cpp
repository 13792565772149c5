// Resource self-check of a packed archive: every RSC7 body, in the archive
// and in every archive stored raw inside it, must inflate to exactly the
// page allocation its flags announce.

#include <optional>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_lookup.hpp"
#include "archive/rpf_toc.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::rpf {

namespace {

// A crafted archive may nest itself or go on nesting; real packs nest two
// or three levels.
constexpr std::size_t MAX_NESTING = 16;
// Entries of one archive may all point at the same nested archive, level
// after level, so the walks could multiply without bound; real packs hold a
// dozen or so nested archives.
constexpr std::size_t MAX_NESTED_ARCHIVES = 1024;

struct Walker {
    explicit Walker(const detail::ArchiveFile& f) : file(f) {}
    // Read piece by piece: each archive's head, then one resource at a
    // time, so memory follows the largest entry, not the archive.
    const detail::ArchiveFile& file;
    std::vector<std::string> problems;
    // Header positions of the archives enclosing the one being walked,
    // the top-level archive first.
    std::vector<std::uint64_t> open_bases;
    std::size_t nested_entered = 0;
    // Stored bytes of every entry checked or skipped so far, at any depth,
    // except nested archives (whose own entries lie inside them): a body
    // is inflated at most once however many entries point at it.
    detail::StoredRanges leaves;
    std::vector<std::string> labels;  // by tag, for the overlap message

    void walk(std::uint64_t base, const std::string& prefix, const std::string& arc_name,
              std::uint64_t arc_size) {
        detail::TocView toc;
        const Bytes header = file.read_at(base, format::HEADER_SIZE);
        if (header.size() < format::HEADER_SIZE)
            throw TruncatedDataError(arc_name +
                                     ": archive header cut short (16 bytes needed at offset " +
                                     std::to_string(base) + ")");
        try {
            toc = detail::read_toc(header, 0, arc_name, arc_size);
        } catch (const InvalidDataError& ex) {
            problems.push_back((prefix.empty() ? std::string("<root>") : prefix) + ": " +
                               ex.what());
            return;
        }
        const Bytes ent = file.read_at(base + format::record_pos(0),
                                       format::RECORD_SIZE * std::uint64_t{toc.count});
        const Bytes names = file.read_at(base + format::names_pos(toc.count), toc.names_len);
        toc.ent = ent;
        toc.names = names;
        open_bases.push_back(base);
        detail::StoredRanges siblings;  // this archive's entries, nested archives too
        for (std::uint64_t i = 0; i < toc.count; ++i) {
            const detail::TocEntry e = detail::toc_entry(toc.ent, i, arc_name);
            if (e.is_dir()) continue;
            const std::uint64_t off = base + std::uint64_t(e.file_offset()) * SECTOR;
            const std::string name = detail::entry_name(toc.names, e.name_offset(), arc_name);
            const std::string full = detail::strip_slashes(prefix + "/" + name);
            const detail::StoredRange range = detail::stored_range(file.size(), base, e);
            std::optional<std::uint64_t> other = siblings.overlapping(range);
            if (!other) other = leaves.overlapping(range);
            if (other) {
                problems.push_back(full + ": its stored bytes overlap those of " + labels[*other] +
                                   " (not checked again)");
                continue;
            }
            const bool nested = !e.is_resource() && e.file_size() == 0 && ends_with_rpf(name);
            siblings.add(range, labels.size());
            if (!nested) leaves.add(range, labels.size());
            labels.push_back(full);
            if (e.is_resource()) {
                check_resource(full, off, e);
                continue;
            }
            if (nested) {
                if (open_bases.size() > MAX_NESTING) {
                    problems.push_back(full + ": nested archives go deeper than " +
                                       std::to_string(MAX_NESTING) + " levels (not checked)");
                    continue;
                }
                bool loops = false;
                for (std::uint64_t b : open_bases) loops = loops || b == off;
                if (loops) {
                    problems.push_back(
                        full +
                        ": nested archive points back at an enclosing archive (not checked)");
                    continue;
                }
                if (nested_entered >= MAX_NESTED_ARCHIVES) {
                    problems.push_back(full + ": the archive holds more than " +
                                       std::to_string(MAX_NESTED_ARCHIVES) +
                                       " nested archives (not checked)");
                    continue;
                }
                ++nested_entered;
                walk(off, full, name, e.x8);
            }
        }
        open_bases.pop_back();
    }

    void check_resource(const std::string& full, std::uint64_t off, const detail::TocEntry& e) {
        const std::uint64_t virt = detail::res_virtual_size(e.x8) + detail::res_virtual_size(e.xC);
        const std::uint32_t size = e.file_size();
        const std::size_t head = format::RSC7_HEADER_SIZE;
        const Bytes body = size > head ? file.read_at(off + head, size - head) : Bytes{};
        std::uint64_t inflated = 0;
        try {
            inflated = detail::inflated_size(body);
        } catch (const DecompressionError& ex) {
            problems.push_back(full + ": fails to decompress (" + ex.what() + ")");
            return;
        }
        if (inflated == 0)
            problems.push_back(full + ": unpacked to 0 bytes (corrupt resource)");
        else if (inflated > virt)
            problems.push_back(full + ": unpacked size " + std::to_string(inflated) +
                               " exceeds the flagged page allocation " + std::to_string(virt) +
                               " (corrupt resource)");
        else if (inflated < virt)
            problems.push_back(
                full + ": unpacked size " + std::to_string(inflated) +
                " is less than the flagged page allocation " + std::to_string(virt) +
                " \u2014 the body is still compressed (double-compressed resource; the game reads "
                "garbage pages)");
    }

    static bool ends_with_rpf(const std::string& name) {
        const std::string low = text::to_lower(name);
        return low.size() >= 4 && low.compare(low.size() - 4, 4, ".rpf") == 0;
    }
};

}  // namespace

std::vector<std::string> verify_rpf_resources(const fs::path& path) {
    const detail::ArchiveFile file(path, false);
    Walker w(file);
    w.walk(0, "", files::last_component(path), file.size());
    return std::move(w.problems);
}

}  // namespace qvk::rpf
