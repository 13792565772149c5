// The lock file that keeps two builds out of one pack folder: one holder at
// a time, also within one process; the next comer gets it once the holder
// lets go or its process has ended; a link in the lock file's place is not
// followed. (Two processes on one pack: tests/app/pipeline_lock_test.cpp.)

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <optional>
#include <utility>

#include "common/files.hpp"
#include "common/platform.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::files {
namespace {

TEST(FileLock, OneHolderAtATime) {
    TempDir tmp;
    const fs::path p = tmp.path() / ".pack.lock";
    std::optional<FileLock> first = FileLock::try_lock(p);
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_file(p));
    EXPECT_FALSE(FileLock::try_lock(p));
    // Moved, it is still held; dropped, the next comer gets it.
    std::optional<FileLock> moved(std::move(*first));
    first.reset();
    EXPECT_FALSE(FileLock::try_lock(p));
    moved.reset();
    std::optional<FileLock> second = FileLock::try_lock(p);
    ASSERT_TRUE(second);
    // Another file is another lock.
    EXPECT_TRUE(FileLock::try_lock(tmp.path() / ".other.lock"));
    // The file stays for the next build; it holds nothing.
    second.reset();
    EXPECT_TRUE(is_file(p));
    EXPECT_EQ(read_file(p).size(), 0u);

    EXPECT_THROW(FileLock::try_lock(tmp.path() / "missing" / ".pack.lock"), NotFoundError);
}

// The waiting form says once that it waits, and gets a lock that is free
// without a word.
TEST(FileLock, WaitingFormSaysItWaits) {
    TempDir tmp;
    const fs::path p = tmp.path() / ".game.lock";
    int waits = 0;
    const auto count = [&] { ++waits; };
    std::optional<FileLock> first = FileLock::lock_within(p, std::chrono::milliseconds(0), count);
    ASSERT_TRUE(first);
    EXPECT_EQ(waits, 0);
    EXPECT_FALSE(FileLock::lock_within(p, std::chrono::milliseconds(0), count));
    EXPECT_EQ(waits, 1);
    first.reset();
    EXPECT_TRUE(FileLock::lock_within(p, std::chrono::milliseconds(0), count));
    EXPECT_EQ(waits, 1);
}

#ifndef _WIN32
TEST(FileLock, ProcessThatEndsLetsGo) {
    TempDir tmp;
    const fs::path p = tmp.path() / ".pack.lock";
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Held, then the process ends without letting go itself.
        std::optional<FileLock> held = FileLock::try_lock(p);
        const char c = held ? 'y' : 'n';
        if (::write(to_parent[1], &c, 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(FileLock::try_lock(p));
    ::close(to_parent[1]);
    ::close(to_parent[0]);
    // Killed: it never gets to let go.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(FileLock::try_lock(p));
}

TEST(FileLock, LinkInItsPlaceIsNotFollowed) {
    TempDir tmp;
    const fs::path target = test::put(tmp.path() / "elsewhere" / "file", "keep");
    fs::create_symlink(target, tmp.path() / ".pack.lock");
    EXPECT_THROW(FileLock::try_lock(tmp.path() / ".pack.lock"), FileSystemError);
    EXPECT_EQ(test::slurp(target), "keep");
}
#endif

}  // namespace
}  // namespace qvk::files
