#pragma once
// A test folder whose entries cannot be removed while the object lives. On
// POSIX systems a read-only folder stops an ordinary user and the immutable
// flag stops the super-user too; on Windows the probe file is held open
// without delete sharing. Where nothing works, `locked()` says so and the
// test skips.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <utility>

#include "util/bytes.hpp"
#include "util/files.hpp"

namespace qvk::testing {

#ifdef _WIN32

class LockedFolder {
public:
    explicit LockedFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        const std::filesystem::path probe = dir_ / "probe";
        files::write_file(probe, as_bytes("x"));
        handle_ = ::CreateFileW(probe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        locked_ = handle_ != INVALID_HANDLE_VALUE && !::DeleteFileW(probe.c_str());
    }
    ~LockedFolder() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    bool locked() const { return locked_; }

private:
    std::filesystem::path dir_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool locked_ = false;
};

#else

class LockedFolder {
public:
    // Creates `dir` with a probe file in it, then locks it.
    explicit LockedFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        files::write_file(dir_ / "probe", as_bytes("x"));
        ::chmod(dir_.c_str(), 0555);
        set_immutable(true);
        locked_ = ::unlink((dir_ / "probe").c_str()) != 0;
    }
    ~LockedFolder() {
        if (immutable_) set_immutable(false);
        ::chmod(dir_.c_str(), 0755);
    }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    bool locked() const { return locked_; }

private:
    void set_immutable(bool on) {
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
        }
        ::close(fd);
    }

    std::filesystem::path dir_;
    bool immutable_ = false;
    bool locked_ = false;
};

#endif

}  // namespace qvk::testing
