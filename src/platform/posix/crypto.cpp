#include "platform/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {

struct Md5Context::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Md5Context::Md5Context() : state(std::make_unique<State>()) {
    const EVP_MD* md = EVP_md5();
    if (md == nullptr) throw LauncherError("MD5 unavailable");
    state->ctx = EVP_MD_CTX_new();
    if (state->ctx == nullptr || EVP_DigestInit_ex(state->ctx, md, nullptr) != 1)
        throw LauncherError("BCryptCreateHash failed");
}

Md5Context::~Md5Context() = default;
Md5Context::Md5Context(Md5Context&&) noexcept = default;
Md5Context& Md5Context::operator=(Md5Context&&) noexcept = default;

void md5Update(Md5Context& ctx, const void* data, std::size_t size) {
    if (!ctx.state || EVP_DigestUpdate(ctx.state->ctx, data, size) != 1)
        throw LauncherError("BCryptHashData failed");
}

std::array<std::uint8_t, 16> md5Finish(Md5Context& ctx) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int len = 0;
    if (!ctx.state || EVP_DigestFinal_ex(ctx.state->ctx, digest.data(), &len) != 1 || len != digest.size())
        throw LauncherError("BCryptFinishHash failed");
    return digest;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    if (size > (static_cast<std::size_t>(1) << 30)) throw LauncherError("CryptBinaryToString size failed");
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    if (n < 0) throw LauncherError("CryptBinaryToString failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Guid newGuid() {
    std::uint8_t raw[16];
    std::size_t have = 0;
    while (have < sizeof(raw)) {
        const ssize_t n = ::getrandom(raw + have, sizeof(raw) - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw LauncherError("CoCreateGuid failed");
        }
        have += static_cast<std::size_t>(n);
    }
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4, as CoCreateGuid
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
    Guid g{};
    g.data1 = static_cast<std::uint32_t>(raw[0]) << 24 | static_cast<std::uint32_t>(raw[1]) << 16 |
              static_cast<std::uint32_t>(raw[2]) << 8 | raw[3];
    g.data2 = static_cast<std::uint16_t>(raw[4] << 8 | raw[5]);
    g.data3 = static_cast<std::uint16_t>(raw[6] << 8 | raw[7]);
    for (int i = 0; i < 8; ++i) g.data4[static_cast<std::size_t>(i)] = raw[8 + i];
    return g;
}

}  // namespace platform
