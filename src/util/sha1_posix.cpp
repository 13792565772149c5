// SHA-1 on POSIX systems: OpenSSL's libcrypto.
#ifndef _WIN32

#include <openssl/evp.h>

#include "util/error.hpp"
#include "util/sha1.hpp"

namespace qvk {

Sha1Digest sha1(ByteView data) {
    Sha1Digest digest{};
    unsigned int len = 0;
    // EVP_Digest must return 1 and must report exactly 20 written bytes, the array's size;
    // anything else counts as failure and raises RuntimeError.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 ||
        len != digest.size())
        throw RuntimeError("SHA-1 digest failed");
    return digest;
}

}  // namespace qvk

#endif
