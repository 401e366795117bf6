// inflateZlib against zlib's and libdeflate's decoders on the same streams,
// in the same run. Prints, per corpus (text, binary, records):
//   inflate.<corpus>.mbps: our throughput in MB/s of decoded output
//   inflate.<corpus>.vs_zlib: our throughput / zlib's
//   inflate.<corpus>.vs_libdeflate: our throughput / libdeflate's
// zlib and libdeflate get an output buffer of the exact size, allocated
// outside the timing; ours allocates its result, as callers use it.

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/zlib.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCorpusSize = 32u << 20;
constexpr std::size_t kRecordSize = 288;
constexpr std::size_t kRecordCount = 100000;
constexpr std::uint64_t kLimit = 67108864;  // what the update list reader passes
constexpr int kRepetitions = 7;

Bytes readFile(const fs::path& p, std::size_t max) {
    std::ifstream f(p, std::ios::binary);
    Bytes b(max);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(max));
    b.resize(static_cast<std::size_t>(f.gcount()));
    return b;
}

bool looksLikeText(const Bytes& b) {
    if (b.empty()) return false;
    const std::size_t n = std::min<std::size_t>(b.size(), 4096);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] == 0) return false;
    return true;
}

// Concatenates files under `roots` that pass `accept`, in a fixed order.
Bytes gather(const std::vector<std::string>& roots, const std::function<bool(const fs::path&, const Bytes&)>& accept) {
    std::vector<fs::path> files;
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (it->is_regular_file(sec) && !it->is_symlink(sec)) files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    Bytes corpus;
    for (const auto& f : files) {
        if (corpus.size() >= kCorpusSize) break;
        const Bytes b = readFile(f, std::min<std::size_t>(kCorpusSize - corpus.size(), 4u << 20));
        if (accept(f, b)) corpus.insert(corpus.end(), b.begin(), b.end());
    }
    return corpus;
}

// Fills up with generated prose when the machine has too few files.
void topUp(Bytes& corpus, bool text) {
    std::mt19937 rng(1);
    static const char* words[] = {"launcher", "update", "the", "client", "of", "archive", "version", "and",
                                  "server",   "file",   "a",   "list",   "to", "patch",   "data",    "in"};
    while (corpus.size() < kCorpusSize) {
        if (text) {
            const std::string w = words[rng() % 16];
            corpus.insert(corpus.end(), w.begin(), w.end());
            corpus.push_back(rng() % 12 ? ' ' : '\n');
        } else {
            corpus.push_back(static_cast<std::uint8_t>(rng() % 3 ? 0 : rng()));
        }
    }
    corpus.resize(kCorpusSize);
}

Bytes zlibCompress(const Bytes& in, int level) {
    uLongf len = compressBound(static_cast<uLong>(in.size()));
    Bytes out(len);
    if (compress2(out.data(), &len, in.data(), static_cast<uLong>(in.size()), level) != Z_OK) std::abort();
    out.resize(len);
    return out;
}

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Sample {
    Bytes original;
    Bytes compressed;
};

void report(const char* name, const std::vector<Sample>& samples) {
    std::size_t total = 0;
    for (const auto& s : samples) total += s.original.size();

    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    std::vector<Bytes> zOut, ldOut;
    for (const auto& s : samples) {
        zOut.emplace_back(s.original.size());
        ldOut.emplace_back(s.original.size());
    }

    // Correctness first, once, outside the timing.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        uLongf len = static_cast<uLongf>(s.original.size());
        const bool zOk = uncompress(zOut[i].data(), &len, s.compressed.data(), static_cast<uLong>(s.compressed.size())) ==
                             Z_OK &&
                         zOut[i] == s.original;
        std::size_t got = 0;
        const bool ldOk = libdeflate_zlib_decompress(ld, s.compressed.data(), s.compressed.size(), ldOut[i].data(),
                                                     ldOut[i].size(), &got) == LIBDEFLATE_SUCCESS &&
                          ldOut[i] == s.original;
        const bool oursOk = inflateZlib(s.compressed, kLimit) == s.original;
        if (!zOk || !ldOk || !oursOk) {
            std::fprintf(stderr, "%s: outputs differ at sample %zu (zlib %d, libdeflate %d, ours %d)\n", name, i, zOk,
                         ldOk, oursOk);
            std::exit(1);
        }
    }

    // Repetitions interleave the three decoders, so that a busy moment of the
    // machine does not fall on one of them only; the best of each counts.
    std::size_t sink = 0;
    double ours = 1e30, zlib = 1e30, libdeflate = 1e30;
    for (int r = 0; r < kRepetitions; ++r) {
        ours = std::min(ours, seconds([&] {
            for (const auto& s : samples) sink += inflateZlib(s.compressed, kLimit).size();
        }));
        zlib = std::min(zlib, seconds([&] {
            for (std::size_t i = 0; i < samples.size(); ++i) {
                uLongf len = static_cast<uLongf>(zOut[i].size());
                uncompress(zOut[i].data(), &len, samples[i].compressed.data(),
                           static_cast<uLong>(samples[i].compressed.size()));
                sink += len;
            }
        }));
        libdeflate = std::min(libdeflate, seconds([&] {
            for (std::size_t i = 0; i < samples.size(); ++i) {
                std::size_t got = 0;
                libdeflate_zlib_decompress(ld, samples[i].compressed.data(), samples[i].compressed.size(),
                                           ldOut[i].data(), ldOut[i].size(), &got);
                sink += got;
            }
        }));
    }
    libdeflate_free_decompressor(ld);
    if (sink == 0) std::puts("");  // keeps the loops observable

    std::printf("inflate.%s.mbps: %.1f\n", name, total / ours / 1e6);
    std::printf("inflate.%s.vs_zlib: %.2f\n", name, zlib / ours);
    std::printf("inflate.%s.vs_libdeflate: %.2f\n", name, libdeflate / ours);
    std::fflush(stdout);
}

}  // namespace

int main() {
    Bytes text = gather({"/usr/share/doc", "/usr/include"}, [](const fs::path& p, const Bytes& b) {
        const auto ext = p.extension().string();
        return ext != ".gz" && ext != ".xz" && ext != ".bz2" && ext != ".zip" && looksLikeText(b);
    });
    Bytes binary = gather({"/usr/lib/x86_64-linux-gnu", "/usr/bin"}, [](const fs::path& p, const Bytes& b) {
        const std::string name = p.filename().string();
        const bool library = p.parent_path() == "/usr/lib/x86_64-linux-gnu" && name.find(".so") != std::string::npos;
        return (library || p.parent_path() == "/usr/bin") && !b.empty() && !looksLikeText(b);
    });
    topUp(text, true);
    topUp(binary, false);

    report("text", {{text, zlibCompress(text, 6)}});
    report("binary", {{binary, zlibCompress(binary, 6)}});

    std::vector<Sample> records;
    records.reserve(kRecordCount);
    std::mt19937_64 rng(2);
    for (std::size_t i = 0; i < kRecordCount; ++i) {
        const Bytes& from = i % 2 ? binary : text;
        const std::size_t at = rng() % (from.size() - kRecordSize);
        Bytes r(from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + kRecordSize));
        records.push_back({r, zlibCompress(r, Z_DEFAULT_COMPRESSION)});
    }
    report("records", records);
    return 0;
}
