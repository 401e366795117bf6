/*
 * Provides hashing, P-256 signatures, Base64 and GUIDs on top of Windows' own APIs. CNG providers
 * are opened lazily, each under its own lock, and then shared by later calls. A hash context is
 * created, updated zero or more times and finished once. Verifying and signing rebuild a CNG key
 * blob from raw bytes on each call, so no key handle outlives the call. Failures throw
 * LauncherError, except in p256Verify, which answers false.
 */
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <wincrypt.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/error.h"

namespace platform {
namespace {

// One provider per algorithm for the process, opened on first use; null when
// it cannot be opened. A failed open is not remembered, so a later call
// tries again.
BCRYPT_ALG_HANDLE openOnce(std::mutex& lock, BCRYPT_ALG_HANDLE& provider, LPCWSTR algorithm) {
    // Held across the open as well, so that two first callers cannot each open a provider and lose
    // one of the handles.
    std::lock_guard<std::mutex> guard(lock);
    if (provider == nullptr) {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (::BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0) < 0) return nullptr;
        provider = h;
    }
    return provider;
}

BCRYPT_ALG_HANDLE md5Provider() {
    static std::mutex lock;
    static BCRYPT_ALG_HANDLE provider = nullptr;  // guarded by lock
    BCRYPT_ALG_HANDLE h = openOnce(lock, provider, BCRYPT_MD5_ALGORITHM);
    // Throwing here means that a hash context is never built on a null provider.
    if (h == nullptr) throw LauncherError("MD5 unavailable");
    return h;
}

BCRYPT_ALG_HANDLE sha256Provider() {
    static std::mutex lock;
    static BCRYPT_ALG_HANDLE provider = nullptr;  // guarded by lock
    BCRYPT_ALG_HANDLE h = openOnce(lock, provider, BCRYPT_SHA256_ALGORITHM);
    if (h == nullptr) throw LauncherError("SHA-256 unavailable");
    return h;
}

// Null when unavailable: its callers report that as their own step.
BCRYPT_ALG_HANDLE p256Provider() {
    static std::mutex lock;
    static BCRYPT_ALG_HANDLE provider = nullptr;  // guarded by lock
    return openOnce(lock, provider, BCRYPT_ECDSA_P256_ALGORITHM);
}

// For properties that are a single DWORD, such as the two lengths CngHash asks for.
DWORD providerProperty(BCRYPT_ALG_HANDLE alg, LPCWSTR name) {
    DWORD value = 0, got = 0;
    if (::BCryptGetProperty(alg, name, reinterpret_cast<PUCHAR>(&value), sizeof(value), &got, 0) < 0)
        throw LauncherError("BCryptGetProperty failed");
    return value;
}

}  // namespace

namespace {

// One running digest of the provider's algorithm, of `length` bytes.
struct CngHash {
    CngHash(BCRYPT_ALG_HANDLE alg, DWORD length) : digestLength(length) {
        // finish() writes `digestLength` bytes into the caller's array, so a provider that
        // disagrees about the length is refused before any hashing.
        if (providerProperty(alg, BCRYPT_HASH_LENGTH) != length) throw LauncherError("BCryptGetProperty failed");
        object.resize(providerProperty(alg, BCRYPT_OBJECT_LENGTH));
        if (::BCryptCreateHash(alg, &hash, object.data(), static_cast<ULONG>(object.size()), nullptr, 0, 0) < 0) {
            hash = nullptr;
            throw LauncherError("BCryptCreateHash failed");
        }
    }
    ~CngHash() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
    // A copy would destroy the same handle twice, and its handle would still work in the
    // original's `object`.
    CngHash(const CngHash&) = delete;
    CngHash& operator=(const CngHash&) = delete;

    void update(const void* data, std::size_t size) {
        // CNG takes a 32-bit length. Without this test a size of 0x100000000 would be cut to 0 and
        // nothing would be hashed; larger input must come in pieces.
        if (size > 0xFFFFFFFFu ||
            ::BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0) < 0)
            throw LauncherError("BCryptHashData failed");
    }
    // `digest` must have room for `digestLength` bytes. The hash is not created as reusable, so it
    // takes no update or second finish afterwards.
    void finish(std::uint8_t* digest) {
        if (::BCryptFinishHash(hash, digest, digestLength, 0) < 0) throw LauncherError("BCryptFinishHash failed");
    }

    // CNG's working memory for the hash, sized by the provider. It must stay in place until
    // BCryptDestroyHash, which holds because the destructor's body runs before members are freed.
    std::vector<UCHAR> object;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD digestLength;
};

}  // namespace

// Kept behind a pointer, so moving a context hands over the pointer while the hash and its working
// memory stay where they are.
struct Md5Context::State {
    CngHash hash{md5Provider(), 16};
};

Md5Context::Md5Context() : state(std::make_unique<State>()) {}
Md5Context::~Md5Context() = default;
Md5Context::Md5Context(Md5Context&&) noexcept = default;
Md5Context& Md5Context::operator=(Md5Context&&) noexcept = default;

void md5Update(Md5Context& ctx, const void* data, std::size_t size) {
    // The state is null once the context has been moved from; using it then throws instead of
    // dereferencing null.
    if (!ctx.state) throw LauncherError("BCryptHashData failed");
    ctx.state->hash.update(data, size);
}

std::array<std::uint8_t, 16> md5Finish(Md5Context& ctx) {
    std::array<std::uint8_t, 16> digest{};
    if (!ctx.state) throw LauncherError("BCryptFinishHash failed");
    ctx.state->hash.finish(digest.data());
    return digest;
}

struct Sha256Context::State {
    CngHash hash{sha256Provider(), 32};
};

Sha256Context::Sha256Context() : state(std::make_unique<State>()) {}
Sha256Context::~Sha256Context() = default;
Sha256Context::Sha256Context(Sha256Context&&) noexcept = default;
Sha256Context& Sha256Context::operator=(Sha256Context&&) noexcept = default;

void sha256Update(Sha256Context& ctx, const void* data, std::size_t size) {
    if (!ctx.state) throw LauncherError("BCryptHashData failed");
    ctx.state->hash.update(data, size);
}

Sha256Digest sha256Finish(Sha256Context& ctx) {
    Sha256Digest digest{};
    if (!ctx.state) throw LauncherError("BCryptFinishHash failed");
    ctx.state->hash.finish(digest.data());
    return digest;
}

namespace {

// Owns one CNG key, so that it is destroyed on throws and early returns alike.
struct KeyHandle {
    BCRYPT_KEY_HANDLE h = nullptr;
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (h != nullptr) ::BCryptDestroyKey(h);
    }
};

// Bytes in one P-256 number, 256 / 8: X, Y and the secret scalar each take this much.
constexpr ULONG kCoordinate = 32;

// BCRYPT_ECCKEY_BLOB, then X and Y, then (private blobs) the scalar d.
struct EccPublicBlob {
    BCRYPT_ECCKEY_BLOB header;
    UCHAR xy[2 * kCoordinate];
};
struct EccPrivateBlob {
    BCRYPT_ECCKEY_BLOB header;
    UCHAR xy[2 * kCoordinate];
    UCHAR d[kCoordinate];
    // Clears the secret on every way out, throws included. A plain memset on a dying object could
    // be optimised away.
    ~EccPrivateBlob() { ::SecureZeroMemory(d, sizeof(d)); }
};
// The structs are handed to CNG as raw bytes with sizeof as the length, so padding would shift the
// fields and spoil that length.
static_assert(sizeof(EccPublicBlob) == sizeof(BCRYPT_ECCKEY_BLOB) + 64);
static_assert(sizeof(EccPrivateBlob) == sizeof(BCRYPT_ECCKEY_BLOB) + 96);

}  // namespace

// False covers a missing provider and a key CNG will not import as well as a signature that does
// not match; the caller cannot tell these apart.
bool p256Verify(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature) {
    BCRYPT_ALG_HANDLE alg = p256Provider();
    if (alg == nullptr) return false;
    EccPublicBlob blob{};
    blob.header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    blob.header.cbKey = kCoordinate;
    std::copy(key.begin(), key.end(), blob.xy);
    KeyHandle handle;
    if (::BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle.h, reinterpret_cast<PUCHAR>(&blob),
                              sizeof(blob), 0) < 0) {
        // Resets whatever the failed call may have left, so that KeyHandle does not destroy a key
        // it never got.
        handle.h = nullptr;
        return false;
    }
    // CNG's ECDSA signature is r || s already, as ours is.
    return ::BCryptVerifySignature(handle.h, nullptr, const_cast<PUCHAR>(digest.data()),
                                   static_cast<ULONG>(digest.size()), const_cast<PUCHAR>(signature.data()),
                                   static_cast<ULONG>(signature.size()), 0) == 0;
}

P256KeyPair p256Generate() {
    BCRYPT_ALG_HANDLE alg = p256Provider();
    if (alg == nullptr) throw LauncherError("BCryptGenerateKeyPair failed");
    KeyHandle handle;
    if (::BCryptGenerateKeyPair(alg, &handle.h, 256, 0) < 0) {
        handle.h = nullptr;
        throw LauncherError("BCryptGenerateKeyPair failed");
    }
    // A generated key cannot be used or exported until it is finalized.
    if (::BCryptFinalizeKeyPair(handle.h, 0) < 0) throw LauncherError("BCryptFinalizeKeyPair failed");
    EccPrivateBlob blob{};
    ULONG got = 0;
    // The fields are read at fixed offsets, so size, magic and coordinate length must all match
    // before anything is copied out.
    if (::BCryptExportKey(handle.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, reinterpret_cast<PUCHAR>(&blob), sizeof(blob),
                          &got, 0) < 0 ||
        got != sizeof(blob) || blob.header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC ||
        blob.header.cbKey != kCoordinate)
        throw LauncherError("BCryptExportKey failed");
    P256KeyPair pair{};
    std::copy(blob.xy, blob.xy + sizeof(blob.xy), pair.publicKey.begin());
    std::copy(blob.d, blob.d + sizeof(blob.d), pair.secret.begin());
    return pair;
}

// Imports the pair, signs the digest and checks the result with p256Verify; a failure at any of
// these steps gives the same error text.
P256Signature p256Sign(const P256KeyPair& key, const Sha256Digest& digest) {
    BCRYPT_ALG_HANDLE alg = p256Provider();
    if (alg == nullptr) throw LauncherError("BCryptSignHash failed");
    EccPrivateBlob blob{};
    blob.header.dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
    blob.header.cbKey = kCoordinate;
    std::copy(key.publicKey.begin(), key.publicKey.end(), blob.xy);
    std::copy(key.secret.begin(), key.secret.end(), blob.d);
    KeyHandle handle;
    if (::BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, &handle.h, reinterpret_cast<PUCHAR>(&blob),
                              sizeof(blob), 0) < 0) {
        handle.h = nullptr;
        throw LauncherError("BCryptSignHash failed");
    }
    P256Signature out{};
    ULONG got = 0;
    if (::BCryptSignHash(handle.h, nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                         out.data(), static_cast<ULONG>(out.size()), &got, 0) < 0 ||
        got != out.size())
        throw LauncherError("BCryptSignHash failed");
    // The provider need not check that the secret belongs to the public key
    // (Wine's signs anyway); a signature for a public key nobody holds is
    // refused here, as OpenSSL's pairwise check refuses it on POSIX.
    if (!p256Verify(key.publicKey, digest, out)) throw LauncherError("BCryptSignHash failed");
    return out;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    // Answered without calling the system, so `data` may be null when `size` is 0.
    if (size == 0) return std::string();
    DWORD chars = 0;
    // The first call only asks for the length, terminating zero included: one byte needs 5
    // characters here, and the second call then reports 4. The limit keeps that count within a
    // DWORD, as 0x3FFFFFFF bytes make 1431655764 characters.
    if (size > 0x3FFFFFFFu || !::CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, nullptr, &chars))
        throw LauncherError("CryptBinaryToString size failed");
    std::string out(chars, '\0');
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, out.data(), &chars))
        throw LauncherError("CryptBinaryToString failed");
    out.resize(chars);  // the count excludes the terminating zero
    return out;
}

Guid newGuid() {
    GUID g;
    if (FAILED(::CoCreateGuid(&g))) throw LauncherError("CoCreateGuid failed");
    Guid out{};
    // Copied field by field, so the two types need not share a layout; the first three parts keep
    // their numeric values.
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    for (int i = 0; i < 8; ++i) out.data4[static_cast<std::size_t>(i)] = g.Data4[i];
    return out;
}

}  // namespace platform
