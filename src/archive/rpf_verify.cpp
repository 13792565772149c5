// Resource self-check of a packed archive: every RSC7 body, in the archive
// and in every archive stored raw inside it, must inflate to exactly the
// page allocation its flags announce.

#include <optional>
#include <string>
#include <vector>

#include "archive/rpf_verify.hpp"

#include "archive/rpf_deflate.hpp"
#include "archive/rpf_file.hpp"
#include "archive/rpf_toc.hpp"
#include "archive/rsc7.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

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
    Walker(const detail::ArchiveFile& f, const StoredBytesSeen& s) : file(f), seen(s) {}
    // Read piece by piece: each archive's head, then one resource at a
    // time, so memory follows the largest entry, not the archive.
    const detail::ArchiveFile& file;
    const StoredBytesSeen& seen;
    Bytes buffer;  // the stored bytes of the resource being checked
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

    void walk(std::uint64_t base, const std::string& prefix, const std::string& arc_name) {
        detail::TocView toc;
        const Bytes header = file.read_at(base, format::HEADER_SIZE);
        if (header.size() < format::HEADER_SIZE)
            throw TruncatedDataError(arc_name +
                                     ": archive header cut short (16 bytes needed at offset " +
                                     std::to_string(base) + ")");
        try {
            toc = detail::read_toc(header, arc_name);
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
            const format::Record r = detail::toc_entry(toc.ent, i, arc_name);
            if (r.is_dir()) continue;
            const format::FileRecord e = format::FileRecord::from(r);
            const std::uint64_t off = base + e.position();
            const std::string name = detail::entry_name(toc.names, e.name_offset, arc_name);
            const std::string full = detail::strip_slashes(prefix + "/" + name);
            const detail::StoredRange range = detail::stored_range(file.size(), base, e);
            std::optional<std::uint64_t> other = siblings.overlapping(range);
            if (!other) other = leaves.overlapping(range);
            if (other) {
                problems.push_back(full + ": its stored bytes overlap those of " + labels[*other] +
                                   " (not checked again)");
                continue;
            }
            const bool nested = detail::is_nested_archive(e, name);
            siblings.add(range, labels.size());
            if (!nested) leaves.add(range, labels.size());
            labels.push_back(full);
            if (e.resource) {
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
                walk(off, full, name);
            }
        }
        open_bases.pop_back();
    }

    void check_resource(const std::string& full, std::uint64_t off, const format::FileRecord& e) {
        const std::uint64_t virt = detail::res_virtual_size(e.w8) + detail::res_virtual_size(e.w12);
        const std::uint32_t size = e.file_size;
        const std::size_t head = format::RSC7_HEADER_SIZE;
        // The header too, only when someone is told of the bytes: it is
        // part of what the entry stores.
        // Into one buffer for all of them, grown to the largest: a fresh
        // one each time was laid out (zeroed) for nothing.
        const std::uint64_t from = seen ? off : off + head;
        const std::uint64_t want = seen ? size : size > head ? size - head : 0;
        if (buffer.size() < want) buffer.resize(static_cast<std::size_t>(want));
        const ByteView stored(buffer.data(),
                              file.read_into(from, buffer.data(), static_cast<std::size_t>(want)));
        const ByteView body = !seen                  ? stored
                              : stored.size() > head ? stored.subspan(head)
                                                     : ByteView{};
        if (seen) seen(full, stored);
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
};

}  // namespace

std::vector<std::string> verify_rpf_resources(const fs::path& path) {
    return verify_rpf_resources(path, StoredBytesSeen{});
}

std::vector<std::string> verify_rpf_resources(const fs::path& path, const StoredBytesSeen& seen) {
    const detail::ArchiveFile file(path, false);
    Walker w(file, seen);
    w.walk(0, "", files::last_component(path));
    return std::move(w.problems);
}

}  // namespace qvk::rpf
