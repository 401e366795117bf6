/*
 * Provides MD5 and SHA-256 running digests, P-256 key generation, signing and verification, Base64
 * text and random GUIDs, mostly through OpenSSL. Both digest contexts hold an EvpHash, which they
 * feed on update and close on finish. Keys and signatures pass between callers and OpenSSL as
 * fixed-size raw numbers: p256Key builds an EVP_PKEY from them for p256Verify and p256Sign, while
 * p256Generate takes a new key apart. A failure in OpenSSL throws LauncherError, except in
 * p256Verify, where it is the answer false.
 */
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.h"

namespace platform {

namespace {

// One running digest of `md`; the texts name the CNG steps, as on Windows.
struct EvpHash {
    EvpHash(const EVP_MD* md, const char* unavailable) {
        if (md == nullptr) throw LauncherError(unavailable);
        ctx = EVP_MD_CTX_new();
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
            // A constructor that throws gets no destructor call, so the context is freed here;
            // EVP_MD_CTX_free accepts null.
            EVP_MD_CTX_free(ctx);
            throw LauncherError("BCryptCreateHash failed");
        }
    }
    ~EvpHash() { EVP_MD_CTX_free(ctx); }
    EvpHash(const EvpHash&) = delete;
    EvpHash& operator=(const EvpHash&) = delete;

    void update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx, data, size) != 1) throw LauncherError("BCryptHashData failed");
    }
    // N has to be the digest size of `md`, 16 for MD5 and 32 for SHA-256, because OpenSSL writes
    // that many bytes whatever N says. The final step ends the digest, so a context is good for
    // one finish and takes no more data after it.
    template <std::size_t N>
    std::array<std::uint8_t, N> finish() {
        std::array<std::uint8_t, N> digest{};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != N)
            throw LauncherError("BCryptFinishHash failed");
        return digest;
    }

    EVP_MD_CTX* ctx = nullptr;
};

}  // namespace

struct Md5Context::State {
    EvpHash hash{EVP_md5(), "MD5 unavailable"};
};

Md5Context::Md5Context() : state(std::make_unique<State>()) {}
// Deleting the state needs its full type, so the destructor and the moves are defined after State.
Md5Context::~Md5Context() = default;
Md5Context::Md5Context(Md5Context&&) noexcept = default;
Md5Context& Md5Context::operator=(Md5Context&&) noexcept = default;

void md5Update(Md5Context& ctx, const void* data, std::size_t size) {
    // A moved-from context has no state left; it throws here, where a plain dereference would be
    // undefined behaviour.
    if (!ctx.state) throw LauncherError("BCryptHashData failed");
    ctx.state->hash.update(data, size);
}

std::array<std::uint8_t, 16> md5Finish(Md5Context& ctx) {
    if (!ctx.state) throw LauncherError("BCryptFinishHash failed");
    return ctx.state->hash.finish<16>();
}

struct Sha256Context::State {
    EvpHash hash{EVP_sha256(), "SHA-256 unavailable"};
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
    if (!ctx.state) throw LauncherError("BCryptFinishHash failed");
    return ctx.state->hash.finish<32>();
}

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Wipes the number before freeing it, as a Bignum here holds a secret scalar.
struct BnClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SigFree>;

// OpenSSL keeps a failure's reasons in a per-thread queue; a refusal here is
// an answer, not an error some later OpenSSL user of this thread should see.
struct ClearErrorsOnExit {
    ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// A P-256 key from its raw numbers: the public point always, the secret
// scalar when given. Null when OpenSSL refuses them (a point off the curve).
Pkey p256Key(const P256PublicKey& publicKey, const P256SecretKey* secret) {
    std::uint8_t point[65];
    point[0] = 0x04;  // uncompressed: X || Y follow
    std::copy(publicKey.begin(), publicKey.end(), point + 1);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    static char group[] = "prime256v1";
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)) != 1)
        return nullptr;
    // The builder keeps a pointer to the number until OSSL_PARAM_BLD_to_param copies it, so `d`
    // has to outlive that call and not just the branch below.
    Bignum d;
    if (secret != nullptr) {
        d.reset(BN_bin2bn(secret->data(), static_cast<int>(secret->size()), nullptr));
        if (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, secret != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

}  // namespace

// The signature is r || s, 32 big-endian bytes each, while EVP_PKEY_verify wants DER, so the
// numbers are re-encoded first. False covers a refused key, a malformed signature and a wrong one
// alike; the caller cannot tell them apart.
bool p256Verify(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature) {
    ClearErrorsOnExit clearErrors;
    Pkey pkey = p256Key(key, nullptr);
    if (!pkey) return false;
    EcdsaSig sig(ECDSA_SIG_new());
    if (!sig) return false;
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        // ECDSA_SIG_set0 takes ownership only when it succeeds, so on this path both numbers still
        // belong here; BN_free accepts null.
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char der[80];  // at most 72 for two 32-byte numbers
    unsigned char* cursor = der;
    // The bound of 72: each number needs 2 header bytes and up to 33 of content (a zero goes in
    // front when the top bit is set), so 2 * 35 = 70, plus 2 for the sequence. The first call only
    // measures; the second writes and moves `cursor`, leaving `der` at the start.
    const int derLength = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (derLength <= 0 || derLength > static_cast<int>(sizeof(der)) || i2d_ECDSA_SIG(sig.get(), &cursor) != derLength)
        return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derLength), digest.data(), digest.size()) == 1;
}

P256KeyPair p256Generate() {
    ClearErrorsOnExit clearErrors;
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!pkey) throw LauncherError("BCryptGenerateKeyPair failed");
    P256KeyPair pair{};
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        throw LauncherError("BCryptExportKey failed");
    Bignum d(raw);
    std::uint8_t point[65];
    std::size_t pointLength = 0;
    // BN_bn2binpad fills the front with zeros, so a scalar that needs just 31 bytes still comes
    // out as 32. The public key drops the 0x04 byte, which p256Key puts back.
    if (BN_bn2binpad(d.get(), pair.secret.data(), static_cast<int>(pair.secret.size())) !=
            static_cast<int>(pair.secret.size()) ||
        EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLength) != 1 ||
        pointLength != sizeof(point) || point[0] != 0x04)
        throw LauncherError("BCryptExportKey failed");
    std::copy(point + 1, point + sizeof(point), pair.publicKey.begin());
    return pair;
}

P256Signature p256Sign(const P256KeyPair& key, const Sha256Digest& digest) {
    ClearErrorsOnExit clearErrors;
    Pkey pkey = p256Key(key.publicKey, &key.secret);
    if (!pkey) throw LauncherError("BCryptSignHash failed");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // OpenSSL takes the two halves as given; a secret of another key would
    // sign for a public key nobody holds, so the pair is checked first.
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) throw LauncherError("BCryptSignHash failed");
    std::uint8_t der[80];  // at most 72 for two 32-byte numbers
    std::size_t derLength = sizeof(der);
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der, &derLength, digest.data(), digest.size()) != 1)
        throw LauncherError("BCryptSignHash failed");
    const unsigned char* cursor = der;
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!sig) throw LauncherError("BCryptSignHash failed");
    P256Signature out{};
    // DER drops leading zero bytes, so r and s can be shorter than 32 bytes; padding each to 32
    // keeps s at offset 32, where p256Verify looks for it.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
        throw LauncherError("BCryptSignHash failed");
    return out;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    // EVP_EncodeBlock counts in int. At the limit of 2^30 bytes the text is 1431655768 characters
    // long, still below 2^31.
    if (size > (static_cast<std::size_t>(1) << 30)) throw LauncherError("CryptBinaryToString size failed");
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // adds: 5 bytes give 4 * 2 + 1 = 9. The resize below cuts the NUL off, and empty input yields
    // an empty string.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    if (n < 0) throw LauncherError("CryptBinaryToString failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Guid newGuid() {
    std::uint8_t raw[16];
    std::size_t have = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `have` until all 16 are there.
    while (have < sizeof(raw)) {
        const ssize_t n = ::getrandom(raw + have, sizeof(raw) - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw LauncherError("CoCreateGuid failed");
        }
        have += static_cast<std::size_t>(n);
    }
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4, as CoCreateGuid
    // The top two bits become 10, the variant: 0xFF turns into 0xBF. In the line above, 0xAB turns
    // into 0x4B, so data3 starts with the hex digit 4.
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
