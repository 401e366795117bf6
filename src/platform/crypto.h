#pragma once
// MD5, SHA-256, P-256 signatures, Base64 and random GUIDs from the system's
// crypto provider. Failures raise LauncherError with the provider step's
// name, the same text on every system ("MD5 unavailable", "BCryptCreateHash
// failed", ...).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// One running MD5 digest; any thread may own one. Move-only.
struct Md5Context {
    Md5Context();  // raises "MD5 unavailable", "BCryptGetProperty failed", "BCryptCreateHash failed"
    ~Md5Context();
    Md5Context(Md5Context&&) noexcept;
    Md5Context& operator=(Md5Context&&) noexcept;

    struct State;
    std::unique_ptr<State> state;
};

// `size` is at most 0xFFFFFFFF: callers split larger buffers.
void md5Update(Md5Context& ctx, const void* data, std::size_t size);  // raises "BCryptHashData failed"
std::array<std::uint8_t, 16> md5Finish(Md5Context& ctx);             // raises "BCryptFinishHash failed"

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// Raises "CryptBinaryToString size failed" / "CryptBinaryToString failed".
std::string base64Encode(const std::uint8_t* data, std::size_t size);

// One running SHA-256 digest; any thread may own one. Move-only.
struct Sha256Context {
    Sha256Context();  // raises "SHA-256 unavailable", "BCryptGetProperty failed", "BCryptCreateHash failed"
    ~Sha256Context();
    Sha256Context(Sha256Context&&) noexcept;
    Sha256Context& operator=(Sha256Context&&) noexcept;

    struct State;
    std::unique_ptr<State> state;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// `size` is at most 0xFFFFFFFF: callers split larger buffers.
void sha256Update(Sha256Context& ctx, const void* data, std::size_t size);  // raises "BCryptHashData failed"
Sha256Digest sha256Finish(Sha256Context& ctx);                            // raises "BCryptFinishHash failed"

// ECDSA over NIST P-256 on SHA-256 digests. Every number is big-endian and
// of fixed width; a signature is r || s.
using P256PublicKey = std::array<std::uint8_t, 64>;  // X || Y of the public point
using P256SecretKey = std::array<std::uint8_t, 32>;  // the private scalar
using P256Signature = std::array<std::uint8_t, 64>;

struct P256KeyPair {
    P256SecretKey secret;
    P256PublicKey publicKey;
};

// True only for a valid signature of `digest` by `key`. A key that is no
// point of the curve, a malformed signature or a provider that fails all
// give false; nothing raises. Any thread.
bool p256Verify(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature);

// A new key pair from the system's random source. Raises
// "BCryptGenerateKeyPair failed" (or the export step's name).
P256KeyPair p256Generate();

// Raises "BCryptSignHash failed" when the provider refuses the key (a
// secret that does not belong to the public key, say) or the signing.
P256Signature p256Sign(const P256KeyPair& key, const Sha256Digest& digest);

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2, data3;
    std::array<std::uint8_t, 8> data4;
};
Guid newGuid();  // raises "CoCreateGuid failed"

}  // namespace platform
