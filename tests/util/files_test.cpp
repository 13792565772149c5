#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

using namespace qvk;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using test::put;
using test::slurp;

}  // namespace

TEST(Files, LastComponentAndPathText) {
    struct Case {
        const char* path;
        const char* last;
    };
    for (const Case& c : std::vector<Case>{{"a/b/", "b"},
                                           {"a/b", "b"},
                                           {"a/b//", "b"},
                                           {"/x/Quiverkit", "Quiverkit"},
                                           {"dlc.rpf", "dlc.rpf"},
                                           {"/", ""},
                                           {"", ""}})
        EXPECT_EQ(files::last_component(c.path), c.last) << c.path;
    EXPECT_EQ(files::path_text(files::path_from_text("caf\xC3\xA9")), "caf\xC3\xA9");
#ifndef _WIN32
    EXPECT_EQ(files::path_text(fs::path("/tmp/caf\xC3\xA9/x")), "/tmp/caf\xC3\xA9/x");
#else
    // Windows shows paths with backslashes.
    EXPECT_EQ(files::path_text(fs::path(L"C:/tmp/caf\u00E9/x")), "C:\\tmp\\caf\xC3\xA9\\x");
    EXPECT_EQ(files::last_component(fs::path("a\\b\\")), "b");
#endif
}

TEST(Files, ReadWriteAndErrorKinds) {
    files::TempDir dir;
    const fs::path f = dir.path() / "a.bin";
    const std::string data("\x00\x01\r\n\xFF", 5);
    put(f, data);
    EXPECT_EQ(slurp(f), data);
    EXPECT_EQ(to_string(files::read_head(f, 2)), data.substr(0, 2));
    EXPECT_EQ(to_string(files::read_head(f, 100)), data);
    EXPECT_TRUE(files::read_head(f, 0).empty());
    put(f, "");
    EXPECT_TRUE(files::read_file(f).empty());

    const fs::path missing = dir.path() / "missing.meta";
    try {
        files::read_file(missing);
        FAIL();
    } catch (const NotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find(files::path_text(missing)), std::string::npos);
#ifndef _WIN32
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
#endif
    }
    EXPECT_THROW(files::read_file(dir.path()), FileSystemError);
    EXPECT_THROW(files::write_file(dir.path() / "nope" / "x", as_bytes("x")), NotFoundError);
#ifdef _WIN32
    // Windows says "path not found" for a path through a file.
    EXPECT_THROW(files::read_file(f / "x"), NotFoundError);
    EXPECT_THROW(files::write_file(f / "x", as_bytes("x")), NotFoundError);
#else
    // A path through a file is not "missing": it is a file-system error.
    EXPECT_THROW(files::read_file(f / "x"), FileSystemError);
    EXPECT_THROW(files::write_file(f / "x", as_bytes("x")), FileSystemError);
#endif
}

TEST(Files, SystemErrorsNameThePathAndTheKind) {
    const fs::path p = files::path_from_text("pack/dlc.rpf");
    const std::string shown = files::path_text(p);
    try {
        files::raise(p, files::errno_code(ENOTDIR));
        FAIL();
    } catch (const FileSystemError& e) {
        EXPECT_EQ(std::string(e.what()), shown + ": Not a directory");
    }
    try {
        files::raise(p, files::errno_code(ENOENT));
        FAIL();
    } catch (const NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), shown + ": No such file or directory");
    }
    EXPECT_EQ(files::error_text(p, files::errno_code(EACCES)), shown + ": Permission denied");
}

// Beside its text a system error carries the path and why the system
// refused, for the words a user reads about it.
TEST(Files, SystemErrorsCarryThePathAndTheCause) {
    const fs::path p = files::path_from_text("pack/dlc.rpf");
    struct Case {
        std::error_code code;
        std::optional<Cause> cause;
    };
    std::vector<Case> cases = {
        {files::errno_code(ENOSPC), Cause::disk_full}, {files::errno_code(EROFS), Cause::read_only},
        {files::errno_code(EACCES), Cause::held},      {files::errno_code(EPERM), Cause::held},
        {files::errno_code(EBUSY), Cause::held},       {files::errno_code(ETXTBSY), Cause::held},
        {files::errno_code(ENOTDIR), std::nullopt},    {files::errno_code(ENOENT), std::nullopt},
    };
#ifdef _WIN32
    const auto win = [](int code) { return std::error_code(code, std::system_category()); };
    for (int code : {112, 39}) cases.push_back({win(code), Cause::disk_full});  // disk full
    cases.push_back({win(19), Cause::read_only});                               // write protect
    for (int code : {5, 32, 33})
        cases.push_back({win(code), Cause::held});  // denied, sharing, lock
    cases.push_back({win(2), std::nullopt});
#endif
    for (const Case& c : cases) {
        try {
            files::raise(p, c.code);
            ADD_FAILURE() << c.code.message();
        } catch (const Error& e) {
            EXPECT_EQ(e.facts().path, p);
            for (Cause other : {Cause::held, Cause::disk_full, Cause::read_only})
                EXPECT_EQ(e.facts().has(other), c.cause == other) << c.code.message();
        }
    }
}

// Each hidden work name is known again by the recogniser beside its maker,
// and only for the name it stands for.
TEST(Files, HiddenWorkNamesAreKnownByTheirRecognisers) {
    files::TempDir dir;
    const std::string long_name = std::string(120, 'x') + ".json";
    for (const std::string& name : {std::string("dlclist.xml"), long_name}) {
        std::vector<fs::path> written;
        files::test_seam.io = [&](files::IoStep step, const fs::path& p, const fs::path&) {
            if (step == files::IoStep::write) written.push_back(p);
        };
        files::replace_file_atomically(dir.path() / name, as_bytes("x"));
        files::test_seam.io = nullptr;
        ASSERT_EQ(written.size(), 1u);
        const std::string temp = files::last_component(written[0]);
        EXPECT_TRUE(files::is_write_temp_of(temp, name)) << temp;
        EXPECT_FALSE(files::is_write_temp_of(temp, "other.xml")) << temp;
        EXPECT_FALSE(files::is_write_temp_of(name, name));
    }
}

TEST(Files, NonAsciiNamesRoundTripThroughText) {
    files::TempDir dir;
    const std::string folder_text = "J\xC3\xBCrgen \xD0\x96";     // Jürgen Ж
    const std::string file_text = "w_pi_pistol+gr\xC3\xBCn.ytd";  // w_pi_pistol+grün.ytd
    const fs::path folder = dir.path() / files::path_from_text(folder_text);
    files::create_folders(folder);
    const fs::path file = folder / files::path_from_text(file_text);
    put(file, "model");
    EXPECT_EQ(slurp(file), "model");
    EXPECT_EQ(files::last_component(folder), folder_text);
    EXPECT_EQ(files::last_component(file), file_text);
    const std::vector<fs::directory_entry> found(fs::directory_iterator(folder), {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path(), file);
    EXPECT_EQ(files::path_text(found[0].path().filename()), file_text);
    // Text and path convert both ways without loss.
    EXPECT_EQ(files::path_from_text(files::path_text(file)), fs::path(file).make_preferred());
}

TEST(Files, TextFilesUseCrlfWithoutBom) {
    files::TempDir dir;
    const fs::path f = dir.path() / "content.xml";
    files::write_text_file(f, "<?xml version=\"1.0\"?>\n\n<A>\xC3\xA9</A>\n");
    EXPECT_EQ(slurp(f), "<?xml version=\"1.0\"?>\r\n\r\n<A>\xC3\xA9</A>\r\n");
    EXPECT_EQ(files::read_text_file(f), "<?xml version=\"1.0\"?>\n\n<A>\xC3\xA9</A>\n");
    // Every LF is written as CR LF and every CR of the text stays, so the
    // text reads back unchanged.
    files::write_text_file(f, "a\r\nb\n");
    EXPECT_EQ(slurp(f), "a\r\r\nb\r\n");
    EXPECT_EQ(files::read_text_file(f), "a\r\nb\n");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"content.xml"});
}

TEST(Files, AtomicReplaceSwapsTheWholeFile) {
    files::TempDir dir;
    const fs::path f = dir.path() / "_pack.json";
    files::replace_file_atomically(f, as_bytes("old"));
    EXPECT_EQ(slurp(f), "old");
    files::replace_file_atomically(f, as_bytes("new content"));
    EXPECT_EQ(slurp(f), "new content");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"_pack.json"});
    // Relative to the working folder works as well.
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    files::replace_file_atomically("rel.txt", as_bytes("r"));
    fs::current_path(here);
    EXPECT_EQ(slurp(dir.path() / "rel.txt"), "r");
}

TEST(Files, AtomicReplaceLeavesOldFileWhenWritingFails) {
    files::TempDir dir;
    const fs::path f = dir.path() / "_pack.json";
    put(f, "precious");

#ifndef _WIN32
    // A file-size limit makes the write of the new content fail part-way
    // (this works for root too, unlike permissions). Windows has no such
    // limit.
    const std::string big(64 * 1024, 'x');
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        files::replace_file_atomically(f, as_bytes(big));
    } catch (const FileSystemError&) {
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(slurp(f), "precious");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"_pack.json"});
#endif

    // The rename fails when a folder stands at the target: the folder and
    // its content stay, and no temporary file is left behind.
    const fs::path d = dir.path() / "taken";
    fs::create_directory(d);
    put(d / "inner", "kept");
    EXPECT_THROW(files::replace_file_atomically(d, as_bytes("x")), FileSystemError);
    EXPECT_EQ(slurp(d / "inner"), "kept");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"_pack.json", "taken"}));

    // A target whose parent is a file cannot even get its temporary file.
    // (Windows calls that parent missing.)
#ifdef _WIN32
    EXPECT_THROW(files::replace_file_atomically(f / "child", as_bytes("x")), NotFoundError);
#else
    EXPECT_THROW(files::replace_file_atomically(f / "child", as_bytes("x")), FileSystemError);
#endif
    EXPECT_EQ(slurp(f), "precious");
    EXPECT_THROW(files::write_text_file(dir.path() / "no" / "such", "x"), NotFoundError);
}

TEST(Files, CopyKeepsTimesAndReplacesTarget) {
    files::TempDir dir;
    const fs::path src = dir.path() / "w_pi_pistol.ydr";
    const fs::path dst = dir.path() / "copy.ydr";
    std::string body(200000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
    put(src, body);
#ifdef _WIN32
    // Windows keeps times in 100 ns ticks and has no permission bits.
    const fs::file_time_type mtime =
        std::chrono::floor<std::chrono::microseconds>(fs::last_write_time(src)) -
        std::chrono::hours(24 * 400);
    fs::last_write_time(src, mtime);
    put(dst, "older and shorter");
    files::copy_file_with_times(src, dst);
    EXPECT_EQ(fs::last_write_time(dst), mtime);
#else
    const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    put(dst, "older and shorter");
    files::copy_file_with_times(src, dst);
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);  // before reading it moves the access time
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
    EXPECT_EQ(slurp(dst), body);
    // Onto itself: content survives.
    files::copy_file_with_times(src, src);
    EXPECT_EQ(slurp(src), body);
    // A missing source is not-found and leaves the target alone.
    EXPECT_THROW(files::copy_file_with_times(dir.path() / "gone", dst), NotFoundError);
    EXPECT_EQ(slurp(dst), body);
    EXPECT_THROW(files::copy_file_with_times(src, dir.path() / "no" / "x"), NotFoundError);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"copy.ydr", "w_pi_pistol.ydr"}));
}

TEST(Files, FoldersAndQuietRemoval) {
    files::TempDir dir;
    const fs::path deep = dir.path() / "a" / "b" / "c";
    files::create_folders(deep);
    files::create_folders(deep);  // already there
    EXPECT_TRUE(fs::is_directory(deep));
    put(deep / "f", "x");
    EXPECT_THROW(files::create_folders(deep / "f"), FileSystemError);
    EXPECT_THROW(files::create_folders(deep / "f" / "g"), FileSystemError);
    files::remove_quietly(dir.path() / "a");
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    files::remove_quietly(dir.path() / "never-was");
}

// Every call of the layer on a folder whose path runs past 260 characters
// (on Windows the system's limit unless the path is written in its long
// form), and on names that are not ASCII.
TEST(Files, LongAndNonAsciiPathsWorkThroughTheWholeLayer) {
    files::TempDir dir;
    const std::string part(60, 'x');
    const fs::path tops[] = {
        dir.path() / part / part / part / part / part,
        dir.path() / files::path_from_text("Иван Петров") / files::path_from_text("Zoë 東京"),
    };
    for (const fs::path& top : tops) {
        SCOPED_TRACE(files::path_text(top));
        const fs::path sub = top / "sub";
        files::create_folders(sub);
        files::create_folders(sub);
        EXPECT_TRUE(files::is_folder(sub));
        EXPECT_FALSE(files::create_folder(sub));
        put(top / "a.bin", "abc");
        put(sub / "b.bin", "defg");
        std::error_code ec;
        EXPECT_EQ(files::entry_kind(top / "a.bin", files::Links::keep, ec), files::EntryKind::file);
        EXPECT_EQ(files::file_size(sub / "b.bin", ec), 4u);
        EXPECT_FALSE(ec);
        EXPECT_EQ(files::entry_kind(top / "none", files::Links::follow, ec),
                  files::EntryKind::none);
        EXPECT_TRUE(files::is_missing(ec));
        files::file_size(sub, ec);
        EXPECT_TRUE(ec);

        std::vector<std::string> names;
        for (const files::FolderEntry& e : files::list_folder(top))
            names.push_back(files::last_component(e.path) +
                            (e.kind == files::EntryKind::folder ? "/" : ""));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "sub/"}));
        EXPECT_EQ(files::list_tree(top).size(), 3u);
        EXPECT_EQ(files::last_component(files::real_path(sub / "b.bin")), "b.bin");

        files::rename_entry(top / "a.bin", sub / "c.bin");
        EXPECT_EQ(slurp(sub / "c.bin"), "abc");
        files::rename_entry(sub, top / "moved");
        EXPECT_EQ(slurp(top / "moved" / "b.bin"), "defg");
        files::write_text_file(top / "t.txt", "line\n");
        files::copy_file_with_times(top / "t.txt", top / "u.txt");
        EXPECT_EQ(slurp(top / "u.txt"), "line\r\n");
        files::sync_folder(top);

        files::remove_tree(top);
        EXPECT_FALSE(files::entry_exists(top));
        files::remove_tree(top);  // gone already: no error
    }
    // A file is no folder to list, and a missing folder none either.
    put(dir.path() / "plain", "x");
    EXPECT_THROW(files::list_folder(dir.path() / "plain"), FileSystemError);
    EXPECT_THROW(files::list_folder(dir.path() / "missing"), NotFoundError);
    files::remove_tree_best_effort(dir.path() / part);
    EXPECT_FALSE(files::entry_exists(dir.path() / part));
}

TEST(Files, TempDirIsFreshAndRemovesItself) {
    fs::path kept;
    fs::path gone;
    {
        files::TempDir a("qvk-test-");
        files::TempDir b("qvk-test-");
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        // Windows gives the temporary folder with a trailing separator.
        EXPECT_EQ(a.path().parent_path(), (fs::temp_directory_path() / "").parent_path());
        EXPECT_EQ(files::last_component(a.path()).rfind("qvk-test-", 0), 0u);
        put(a.path() / "x", "y");
        fs::create_directory(a.path() / "sub");
        put(a.path() / "sub" / "z", "y");
        gone = a.path();
        kept = b.release();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::is_directory(kept));
    files::remove_quietly(kept);
    EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, LongNamesGetTemporaryFilesWithinTheNameLimit) {
    files::TempDir dir;
    // 250 bytes: a valid name whose temporary sibling must not borrow it whole.
    std::string name = std::string(95, 'w') + "\xC3\xA9" + std::string(148, 'w') + ".json";
    ASSERT_EQ(name.size(), 250u);
    const fs::path f = dir.path() / files::path_from_text(name);
    files::write_text_file(f, "a\n");
    EXPECT_EQ(slurp(f), "a\r\n");
    files::replace_file_atomically(f, as_bytes("b"));
    EXPECT_EQ(slurp(f), "b");
    files::write_text_file_unsynced(f, "c\n");
    EXPECT_EQ(slurp(f), "c\r\n");
    const fs::path copy = dir.path() / (std::string(250, 'c'));
    files::copy_file_with_times(f, copy);
    EXPECT_EQ(slurp(copy), "c\r\n");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{std::string(250, 'c'), name}));
}

TEST(Files, UnsyncedTextFilesThenOneSync) {
    files::TempDir dir;
    const fs::path f = dir.path() / "WEAPON_PISTOL.json";
    put(f, "old");
    files::write_text_file_unsynced(f, "{\n  \"a\": 1\n}");
    EXPECT_EQ(slurp(f), "{\r\n  \"a\": 1\r\n}");
    files::write_text_file_unsynced(dir.path() / "_index.json", "{}");
    files::sync_folder(dir.path());
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"WEAPON_PISTOL.json", "_index.json"}));
    // The same atomic rename: a folder in the way fails and is left alone,
    // and no temporary file stays behind.
    const fs::path d = dir.path() / "taken";
    fs::create_directory(d);
    EXPECT_THROW(files::write_text_file_unsynced(d, "x"), FileSystemError);
    EXPECT_THROW(files::write_text_file_unsynced(dir.path() / "no" / "such", "x"), NotFoundError);
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"WEAPON_PISTOL.json", "_index.json", "taken"}));
    EXPECT_THROW(files::sync_folder(dir.path() / "missing"), NotFoundError);
    EXPECT_THROW(files::sync_folder(f), FileSystemError);
}

// The flush of a folder written whole is of what lies in it, file by file
// (and, where the system can, folder by folder), never of the whole file
// system: that would wait for every other program's writes.
TEST(Files, SyncFolderFlushesEachFileOfTheTreeAndNothingElse) {
    files::TempDir dir;
    const fs::path top = dir.path() / "lib";
    fs::create_directories(top / "sub" / "deeper");
    put(top / "a.json", "a");
    put(top / "sub" / "b.json", "b");
    put(top / "sub" / "deeper" / "c.json", "c");
    put(dir.path() / "outside.json", "o");
    std::vector<std::pair<files::IoStep, fs::path>> seen;
    files::test_seam.io = [&](files::IoStep step, const fs::path& p, const fs::path&) {
        seen.emplace_back(step, p);
    };
    files::sync_folder(top);
    files::test_seam.io = nullptr;
    std::vector<std::string> flushed;
    for (const auto& [step, p] : seen)
        if (step == files::IoStep::flush_file)
            flushed.push_back(fs::relative(p, dir.path()).generic_string());
    std::sort(flushed.begin(), flushed.end());
    EXPECT_EQ(flushed,
              (std::vector<std::string>{"lib/a.json", "lib/sub/b.json", "lib/sub/deeper/c.json"}));
#ifndef _WIN32
    // Folders after the files they hold, the deepest first, the folder last.
    std::vector<std::string> folders;
    for (const auto& [step, p] : seen)
        if (step == files::IoStep::flush_folder)
            folders.push_back(fs::relative(p, dir.path()).generic_string());
    EXPECT_EQ(folders, (std::vector<std::string>{"lib/sub/deeper", "lib/sub", "lib"}));
    EXPECT_EQ(seen.back().first, files::IoStep::flush_folder);
    // A folder named through a link is flushed as its listing reads it.
    fs::create_directory_symlink(top, dir.path() / "link");
    EXPECT_NO_THROW(files::sync_folder(dir.path() / "link"));
#endif
}

// Two files compared byte for byte, across the compare's block size; a
// file that cannot be read is never the same.
TEST(Files, SameBytesComparesWholeFiles) {
    files::TempDir dir;
    const std::string big(std::size_t{1} << 19 | 7, 'b');
    std::string late = big;
    late.back() = 'c';
    put(dir.path() / "a", big);
    put(dir.path() / "same", big);
    put(dir.path() / "late", late);
    put(dir.path() / "short", big.substr(1));
    EXPECT_TRUE(files::same_bytes(dir.path() / "a", dir.path() / "same"));
    for (const char* other : {"late", "short", "missing"})
        EXPECT_FALSE(files::same_bytes(dir.path() / "a", dir.path() / other)) << other;
}

TEST(Files, ReadsWholeFilesAroundBufferSizes) {
    files::TempDir dir;
    const fs::path f = dir.path() / "blob.bin";
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65535), std::size_t(65536),
                             std::size_t(65537), std::size_t(300001)}) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        files::write_file(f, data);
        EXPECT_EQ(files::read_file(f), data) << size;
        const std::size_t head = std::min<std::size_t>(size, 65536 + 5);
        EXPECT_EQ(files::read_head(f, 65536 + 5), Bytes(data.begin(), data.begin() + head)) << size;
    }
}
