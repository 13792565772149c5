// The 24-bit size limit of stored payloads, in both writers, and the limit
// of what one read unpacks. Kept apart: their fixtures are large.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/rpf.hpp"
#include "archive/rpf_craft.hpp"
#include "common/files.hpp"
#include "common/rsc7.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {
namespace {

using test::rsc7;

using test::put;

TEST(Writers, U24LimitsOnStoredPayload) {
    files::TempDir dir;
    // An already compressed body is stored as it is, so trailing bytes after
    // its stream set the payload length exactly. The flags announce 16 MiB,
    // so the padded body is still shorter than its allocation.
    const std::uint32_t flags = 0x0800000F;
    const Bytes stream = detail::deflate(Bytes(16u << 20, 0));
    const auto resource_of = [&](std::size_t payload) {
        Bytes body = stream;
        body.resize(payload - 16, 0);
        return rsc7(flags, 0, body);
    };
    put(dir.path() / "ok" / "gun.ydr", resource_of(0xFFFFFF));
    put(dir.path() / "big" / "gun.ydr", resource_of(0x1000000));

    RpfWriter w;
    w.add_file(dir.path() / "ok" / "gun.ydr");
    try {
        w.add_file(dir.path() / "big" / "gun.ydr");
        FAIL();
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "gun.ydr: 16777216 bytes > 16 MB — doesn't fit a u24 RPF entry");
    }
    EXPECT_EQ(w.entries().size(), 1u);
    const BuildResult r = w.build(dir.path() / "ok.rpf");
    EXPECT_EQ(r.size, 512 + format::align(0xFFFFFF, 512));
    const Bytes head = files::read_head(dir.path() / "ok.rpf", 48);
    EXPECT_EQ(read_u32(head, 32) >> 16 | (read_u32(head, 36) & 0xFF) << 16, 0xFFFFFFu);

    try {
        pack_folder_as_rpf(dir.path() / "big", dir.path() / "tree2.rpf");
        FAIL();
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "gun.ydr: 16777216 bytes > 16 MB — doesn't fit in u24");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "tree2.rpf"));

    // Incompressible data of 16 MiB deflates to more than 16 MiB.
    Bytes noise(1u << 24);
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    try {
        w.add_binary("noise.bin", noise);
        FAIL();
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "noise.bin: binary file too large for u24");
    }
    EXPECT_EQ(w.entries().size(), 1u);
}

// A body far past the limit that must be compressed is refused once its
// stream passes the limit, which is all the message can then say of it.
TEST(Writers, HugeBodyIsRefusedOncePastTheLimit) {
    files::TempDir dir;
    Bytes body(std::size_t{40} << 20);
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : body) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    // 512 << 11 = 1 MiB pages, 40 of them: the body fills its allocation.
    const Bytes file = rsc7(2u << 17 | 1u << 24 | 11, 0, body);
    ASSERT_EQ(detail::res_virtual_size(2u << 17 | 1u << 24 | 11), body.size());
    put(dir.path() / "big" / "gun.ydr", file);

    RpfWriter w;
    try {
        w.add_file(dir.path() / "big" / "gun.ydr");
        FAIL();
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(),
                     "gun.ydr: more than 16777216 bytes > 16 MB — doesn't fit a u24 RPF entry");
    }
    try {
        pack_folder_as_rpf(dir.path() / "big", dir.path() / "tree.rpf");
        FAIL();
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "gun.ydr: more than 16777216 bytes > 16 MB — doesn't fit in u24");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "tree.rpf"));
    EXPECT_TRUE(w.entries().empty());
}

// Five entries of 240 MiB each are each within the entry limit, but one
// read of them all would hold 1,200 MiB; the listing holds one at a time.
TEST(Readers, WhatOneReadInflatesIsCapped) {
    files::TempDir dir;
    const Bytes body = craft::zeros_stream(240);
    craft::Archive a;
    a.entries = {craft::dir("", 1, 5)};
    for (int i = 0; i < 5; ++i) {
        auto e = craft::bin("z" + std::to_string(i) + ".bin", "");
        e.blob = body;
        e.x8 = 240u << 20;
        a.entries.push_back(e);
    }
    const fs::path p = dir.path() / "big.rpf";
    files::write_file(p, a.bytes());
    const std::string want =
        "big.rpf: unpacks to more than 1073741824 bytes in all, more than one read of an archive "
        "takes";
    for (int reader = 0; reader < 2; ++reader) {
        try {
            if (reader == 0)
                read_rpf(p);
            else
                read_rpf_tree(p);
            ADD_FAILURE() << "read in full";
        } catch (const InvalidDataError& e) {
            EXPECT_EQ(e.what(), want);
        }
    }
    // Listed one entry at a time, nothing is held, and it is read.
    const ArchiveListing listing(p);
    EXPECT_EQ(listing.tree().size(), 5u);
}

// Blobs past what the flat writer keeps in memory wait in a temporary
// file; the archive is the same.
TEST(Writers, FlatWriterSpillsLargeBlobsUnchanged) {
    files::TempDir dir;
    std::vector<Bytes> contents;
    RpfWriter w;
    std::uint64_t x = 0x243F6A8885A308D3ull;
    for (int i = 0; i < 5; ++i) {
        Bytes c(std::size_t{12} << 20);
        for (std::size_t k = 0; k < c.size(); ++k) {
            if (k % 4 == 0) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c[k] = static_cast<std::uint8_t>(k % 3 ? x >> (8 * (k % 4)) : 0);
        }
        w.add_binary("part" + std::to_string(i) + ".bin", c);
        contents.push_back(std::move(c));
    }
    const fs::path p = dir.path() / "big.rpf";
    const BuildResult r = w.build(p);
    EXPECT_EQ(r.size, fs::file_size(p));
    const auto recs = read_rpf(p);
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_GT(fs::file_size(p), std::uint64_t{32} << 20);  // past what stays in memory
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(recs[i].data == contents[i]) << i;
}

}  // namespace
}  // namespace qvk::rpf
