// SHA-1 on Windows: CNG (bcrypt), part of every Windows since Vista.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <limits>

#include "util/error.hpp"
#include "util/sha1.hpp"

namespace qvk {

Sha1Digest sha1(ByteView data) {
    // One provider for the process: opening one is the expensive step, and
    // a provider handle may be used from several threads at once.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0) h = nullptr;
        return h;
    }();
    if (!provider) throw RuntimeError("SHA-1 digest failed");
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0)
        throw RuntimeError("SHA-1 digest failed");
    bool ok = true;
    for (std::size_t done = 0; ok && done < data.size();) {
        const ULONG n = static_cast<ULONG>(
            std::min<std::size_t>(data.size() - done, std::numeric_limits<ULONG>::max()));
        ok = BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done), n, 0) >= 0;
        done += n;
    }
    Sha1Digest digest{};
    ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
    BCryptDestroyHash(hash);
    if (!ok) throw RuntimeError("SHA-1 digest failed");
    return digest;
}

}  // namespace qvk

#endif
