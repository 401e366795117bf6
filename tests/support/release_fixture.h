#pragma once
// The two release key pairs of tests/fixtures (release-key-a, release-key-b):
// test keys, published with the tests, that no launcher for players knows.

#include <fstream>
#include <sstream>
#include <string>

#include "core/release.h"
#include "platform/crypto.h"

#ifndef VORNELA_FIXTURES_DIR
#error "VORNELA_FIXTURES_DIR must name tests/fixtures"
#endif

inline std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(VORNELA_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// 'a' or 'b'.
inline platform::P256KeyPair releaseTestKey(char which) {
    return parseSecretKey(fixtureText(std::string("release-key-") + which + ".secret")).value();
}

// The text signed by `key`, as a mirror's two files.
inline std::string releaseSignatureOf(const std::string& text, const platform::P256KeyPair& key) {
    platform::Sha256Context ctx;
    platform::sha256Update(ctx, text.data(), text.size());
    return formatReleaseSignature(key.publicKey, platform::p256Sign(key, platform::sha256Finish(ctx)));
}
