#pragma once
// A file grown to a huge size without taking the disk space: a hole after
// what the test wrote. Returns the failure, if the system has no such files.

#include <cstdint>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#endif

namespace qvk::test {

inline std::error_code grow_sparse(const std::filesystem::path& p, std::uint64_t size) {
#ifdef _WIN32
    // The C runtime grows a file by writing zeros; the file is marked sparse
    // and its end moved instead.
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {static_cast<int>(::GetLastError()), std::system_category()};
    DWORD unused = 0;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    const bool ok =
        ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr) &&
        ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
    const std::error_code ec =
        ok ? std::error_code{}
           : std::error_code{static_cast<int>(::GetLastError()), std::system_category()};
    ::CloseHandle(h);
    return ec;
#else
    std::error_code ec;
    std::filesystem::resize_file(p, size, ec);
    return ec;
#endif
}

}  // namespace qvk::test
