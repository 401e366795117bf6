#pragma once
// MD5, Base64 and random GUIDs from the system's crypto provider. Failures
// raise LauncherError with the provider step's name, the same text on every
// system ("MD5 unavailable", "BCryptCreateHash failed", ...).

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

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2, data3;
    std::array<std::uint8_t, 8> data4;
};
Guid newGuid();  // raises "CoCreateGuid failed"

}  // namespace platform
