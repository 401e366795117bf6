#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <wincrypt.h>

#include <mutex>
#include <vector>

#include "platform/error.h"

namespace platform {
namespace {

// One provider for the process, opened on first use. A failed open is not
// remembered, so a later call tries again.
BCRYPT_ALG_HANDLE md5Provider() {
    static std::mutex lock;
    static BCRYPT_ALG_HANDLE provider = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (provider == nullptr) {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0)
            throw LauncherError("MD5 unavailable");
        provider = h;
    }
    return provider;
}

DWORD providerProperty(BCRYPT_ALG_HANDLE alg, LPCWSTR name) {
    DWORD value = 0, got = 0;
    if (::BCryptGetProperty(alg, name, reinterpret_cast<PUCHAR>(&value), sizeof(value), &got, 0) < 0)
        throw LauncherError("BCryptGetProperty failed");
    return value;
}

}  // namespace

struct Md5Context::State {
    std::vector<UCHAR> object;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD digestLength = 0;
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

Md5Context::Md5Context() : state(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE alg = md5Provider();
    state->digestLength = providerProperty(alg, BCRYPT_HASH_LENGTH);
    state->object.resize(providerProperty(alg, BCRYPT_OBJECT_LENGTH));
    if (state->digestLength != 16) throw LauncherError("BCryptGetProperty failed");
    if (::BCryptCreateHash(alg, &state->hash, state->object.data(), static_cast<ULONG>(state->object.size()),
                           nullptr, 0, 0) < 0) {
        state->hash = nullptr;
        throw LauncherError("BCryptCreateHash failed");
    }
}

Md5Context::~Md5Context() = default;
Md5Context::Md5Context(Md5Context&&) noexcept = default;
Md5Context& Md5Context::operator=(Md5Context&&) noexcept = default;

void md5Update(Md5Context& ctx, const void* data, std::size_t size) {
    if (!ctx.state || size > 0xFFFFFFFFu ||
        ::BCryptHashData(ctx.state->hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size),
                         0) < 0)
        throw LauncherError("BCryptHashData failed");
}

std::array<std::uint8_t, 16> md5Finish(Md5Context& ctx) {
    std::array<std::uint8_t, 16> digest{};
    if (!ctx.state || ::BCryptFinishHash(ctx.state->hash, digest.data(), 16, 0) < 0)
        throw LauncherError("BCryptFinishHash failed");
    return digest;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (size == 0) return std::string();
    DWORD chars = 0;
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
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    for (int i = 0; i < 8; ++i) out.data4[static_cast<std::size_t>(i)] = g.Data4[i];
    return out;
}

}  // namespace platform
