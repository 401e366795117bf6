// Our zlib decoder against zlib's (and libdeflate's) on the same streams, in
// the same run. Prints, per corpus (text, binary, records):
//   inflate.<corpus>.corpus: its size and how well zlib compresses it
//   inflate.<corpus>.mbps: inflateZlib's throughput, MB/s of decoded output
//   inflate.<corpus>.vs_zlib: inflateZlib / zlib's uncompress, throughput
//   inflate.<corpus>.vs_libdeflate: inflateZlib / libdeflate
//   inflate.<corpus>.stream.mbps, .stream.vs_zlib: ZlibInflater / zlib's inflate
// Higher is better. The corpora are generated from fixed seeds, so they are
// the same bytes on every machine. The buffers are alike on both sides: whole
// buffers are freshly allocated per decode, ours by inflateZlib and the
// others' as a vector of the output's size; streams go 64 KiB at a time
// into a 64 KiB window, and each decoder allocates its state per stream.
//   inflate_bench [--quick]   --quick: 1 MB corpora and 2,000 records, one
//                             repetition, for a smoke run of the checks

#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/zlib.h"

namespace {

constexpr std::size_t kRecordSize = 288;
constexpr std::uint64_t kLimit = 67108864;  // what the update list reader passes
constexpr std::size_t kPiece = 65536;       // input pieces of the streaming form, as the network gives them

struct Sizes {
    std::size_t corpus = 32u << 20;
    std::size_t records = 100000;
    int repetitions = 7;
};

// ---------------------------------------------------------------------------
// Corpora. Plain generators with fixed seeds: the same bytes everywhere,
// shaped like what the launcher inflates (text lists and configs, program
// files, archive table records), compressing about as well as such files.
// ---------------------------------------------------------------------------

struct Rng {
    std::mt19937_64 engine;
    explicit Rng(std::uint64_t seed) : engine(seed) {}
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    // Rank 0 most often, like word frequencies: about 1/(rank + 1).
    std::size_t zipf(std::size_t n) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(engine);
        return std::min(n - 1, static_cast<std::size_t>(std::exp(u * std::log(static_cast<double>(n) + 1.0)) - 1.0));
    }
};

std::vector<std::string> makeVocabulary(Rng& rng, std::size_t n) {
    static const char* const onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t",
                                         "v", "w", "z", "st", "tr", "pl", "ch", "sh", "th", "gr", "br", "cl"};
    static const char* const vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "ie", "y"};
    static const char* const codas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "ng", "st", "ck", "m"};
    std::vector<std::string> words;
    while (words.size() < n) {
        std::string w;
        for (std::size_t s = 0, syllables = 1 + rng.below(3); s < syllables; ++s)
            w += std::string(onsets[rng.below(26)]) + vowels[rng.below(10)] + codas[rng.below(13)];
        words.push_back(w);
    }
    return words;
}

// Headers, sources, configuration and prose: lines of Zipf-distributed
// words, identifiers and numbers, as in the text files of a client or a
// compiler's include folder.
Bytes textCorpus(std::size_t size) {
    Rng rng(101);
    const auto words = makeVocabulary(rng, 6000);
    static const char* const types[] = {"int", "unsigned int", "char", "const char *", "size_t", "uint8_t",
                                        "uint16_t", "uint32_t", "uint64_t", "void", "double", "float", "bool"};
    std::string s;
    const auto word = [&] { return words[rng.zipf(words.size())]; };
    const auto ident = [&] {
        std::string id = word();
        for (std::size_t k = 0, extra = rng.below(3); k < extra; ++k) id += (rng.chance(50) ? "_" : "") + word();
        return id;
    };
    std::size_t indent = 0;
    while (s.size() < size) {
        const std::size_t kind = rng.below(100);
        s.append(indent * 4, ' ');
        if (kind < 30) {  // prose, wrapped
            s += rng.chance(50) ? "// " : " * ";
            for (std::size_t k = 0, n = 6 + rng.below(10); k < n; ++k) s += (k ? " " : "") + word();
            s += rng.chance(30) ? ".\n" : "\n";
        } else if (kind < 50) {  // declaration
            s += std::string(rng.chance(40) ? "static inline " : "extern ") + types[rng.zipf(13)] + " " + ident() + "(";
            for (std::size_t k = 0, n = rng.below(4); k < n; ++k)
                s += (k ? ", " : "") + std::string(types[rng.zipf(13)]) + " " + word();
            s += ");\n";
        } else if (kind < 62) {  // constant
            char number[32];
            std::snprintf(number, sizeof number, rng.chance(50) ? " 0x%04zX\n" : " %zu\n", rng.zipf(70000));
            s += "#define " + ident() + number;
        } else if (kind < 75) {  // field or key = value
            char number[32];
            std::snprintf(number, sizeof number, "%zu", rng.zipf(5000));
            s += rng.chance(50) ? std::string(types[rng.zipf(13)]) + " " + ident() + ";\n"
                                : ident() + " = " + (rng.chance(50) ? std::string(number) : word() + "." + word()) + "\n";
        } else if (kind < 85) {  // block open or close
            if (indent > 0 && rng.chance(50)) {
                s.resize(s.size() - 4);
                s += "}\n";
                --indent;
            } else {
                s += "struct " + ident() + " {\n";
                indent = std::min<std::size_t>(indent + 1, 4);
            }
        } else if (kind < 93) {  // call with arguments
            s += ident() + "(" + word() + ", " + std::to_string(rng.zipf(100)) + ", \"" + word() + " " + word() + "\");\n";
        } else {
            s.resize(s.size() - indent * 4);
            s += "\n";
        }
    }
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

// Program files: x86-64-like code made of common instruction patterns with
// registers, stack offsets, calls and jumps, between data: strings, tables
// of addresses, small integers and zero padding.
Bytes binaryCorpus(std::size_t size) {
    Rng rng(202);
    const auto words = makeVocabulary(rng, 3000);
    Bytes b;
    b.reserve(size + 65536);
    const auto put = [&](std::initializer_list<unsigned> bytes) {
        for (unsigned v : bytes) b.push_back(static_cast<std::uint8_t>(v));
    };
    const auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    const auto reg = [&] { return static_cast<unsigned>(rng.zipf(8)); };
    std::vector<std::size_t> functions{0};
    const std::uint64_t imageBase = 0x140001000;
    while (b.size() < size) {
        if (rng.chance(72)) {  // a function
            functions.push_back(b.size());
            put({0x55, 0x48, 0x89, 0xE5});
            put({0x48, 0x83, 0xEC, static_cast<unsigned>(8 * (1 + rng.zipf(16)))});
            for (std::size_t k = 0, n = 10 + rng.zipf(300); k < n; ++k) {
                switch (rng.zipf(12)) {
                    case 0:  // mov reg, [rbp - disp]
                        put({0x48, 0x8B, 0x45 | (reg() << 3), static_cast<unsigned>(0x100 - 8 * (1 + rng.zipf(16)))});
                        break;
                    case 1:  // mov [rbp - disp], reg
                        put({0x48, 0x89, 0x45 | (reg() << 3), static_cast<unsigned>(0x100 - 8 * (1 + rng.zipf(16)))});
                        break;
                    case 2:  // mov reg, reg
                        put({0x48, 0x89, 0xC0 | (reg() << 3) | reg()});
                        break;
                    case 3: {  // call a function before
                        const std::size_t target = functions[functions.size() - 1 - rng.zipf(functions.size())];
                        put({0xE8});
                        put32(static_cast<std::uint32_t>(target - (b.size() + 4)));
                        break;
                    }
                    case 4:  // test reg, reg; jcc short
                        put({0x48, 0x85, 0xC0 | (reg() << 3) | reg(), 0x74 + static_cast<unsigned>(rng.below(2)),
                             static_cast<unsigned>(rng.zipf(120))});
                        break;
                    case 5:  // mov reg, imm32
                        put({0xB8 + reg()});
                        put32(static_cast<std::uint32_t>(rng.zipf(4096)));
                        break;
                    case 6:  // lea reg, [rip + data]
                        put({0x48, 0x8D, 0x05 | (reg() << 3)});
                        put32(static_cast<std::uint32_t>(rng.below(1 << 22)));
                        break;
                    case 7:  // cmp reg, imm8
                        put({0x48, 0x83, 0xF8 | reg(), static_cast<unsigned>(rng.zipf(64))});
                        break;
                    case 8:  // add/sub reg, reg
                        put({0x48, rng.chance(50) ? 0x01u : 0x29u, 0xC0 | (reg() << 3) | reg()});
                        break;
                    case 9:  // xor eax, eax
                        put({0x31, 0xC0});
                        break;
                    case 10:  // mov reg, [reg + disp8]
                        put({0x48, 0x8B, 0x40 | (reg() << 3) | reg(), static_cast<unsigned>(8 * rng.zipf(32))});
                        break;
                    default:  // jmp near
                        put({0xE9});
                        put32(static_cast<std::uint32_t>(rng.zipf(2000)));
                }
            }
            put({0xC9, 0xC3});
            while (b.size() % 16) b.push_back(0xCC);
            continue;
        }
        switch (rng.below(4)) {
            case 0:  // strings
                for (std::size_t k = 0, n = 1 + rng.zipf(40); k < n; ++k) {
                    for (std::size_t w = 0, m = 1 + rng.below(6); w < m; ++w) {
                        const std::string& word = words[rng.zipf(words.size())];
                        b.insert(b.end(), word.begin(), word.end());
                        b.push_back(w + 1 < m ? ' ' : 0);
                    }
                }
                break;
            case 1:  // addresses, ascending
                for (std::size_t k = 0, n = 4 + rng.zipf(200), at = rng.below(1 << 20); k < n; ++k) {
                    at += 8 * (1 + rng.zipf(64));
                    put32(static_cast<std::uint32_t>(imageBase + at));
                    put32(static_cast<std::uint32_t>((imageBase + at) >> 32));
                }
                break;
            case 2:  // small integers
                for (std::size_t k = 0, n = 4 + rng.zipf(300); k < n; ++k) put32(static_cast<std::uint32_t>(rng.zipf(1000)));
                break;
            default:  // padding
                b.insert(b.end(), 16 * (1 + rng.zipf(128)), 0);
        }
    }
    b.resize(size);
    return b;
}

// An archive's file table: one 288-byte record per member, its path zero
// padded to 260 bytes, then offset, size and stored length; each record is
// its own zlib stream, as archives store them.
std::vector<Bytes> recordCorpus(std::size_t count) {
    Rng rng(303);
    const auto words = makeVocabulary(rng, 800);
    static const char* const roots[] = {"gfx", "models", "textures", "configs", "surfaces", "sfx", "interfaces", "maps"};
    static const char* const extensions[] = {"dds", "ski", "smd", "bmd", "ecm", "gfx", "txt", "ini", "xml", "wav", "sdr"};
    std::vector<Bytes> records;
    std::uint64_t offset = 0;
    while (records.size() < count) {
        std::string path = roots[rng.zipf(8)];
        for (std::size_t k = 0, n = 1 + rng.below(4); k < n; ++k) path += "\\" + words[rng.zipf(words.size())];
        path += "_" + std::to_string(rng.zipf(500)) + "." + extensions[rng.zipf(11)];
        Bytes r(kRecordSize, 0);
        std::copy(path.begin(), path.end(), r.begin());
        const std::uint32_t size = static_cast<std::uint32_t>(64 + rng.zipf(4u << 20));
        const std::uint32_t stored = rng.chance(70) ? size / (2 + static_cast<std::uint32_t>(rng.below(4))) : size;
        for (int k = 0; k < 8; ++k) r[264 + k] = static_cast<std::uint8_t>(offset >> (8 * k));
        for (int k = 0; k < 4; ++k) r[272 + k] = static_cast<std::uint8_t>(size >> (8 * k));
        for (int k = 0; k < 4; ++k) r[276 + k] = static_cast<std::uint8_t>(stored >> (8 * k));
        offset += stored;
        records.push_back(std::move(r));
    }
    return records;
}

// ---------------------------------------------------------------------------
// Decoders
// ---------------------------------------------------------------------------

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

// What a consumer of the windows does here: look at each once.
struct Consumer {
    bool checking = false;
    std::uint64_t bytes = 0;
    std::uint64_t mix = 0;
    Bytes copy;  // when checking
    void take(const std::uint8_t* data, std::size_t size) {
        bytes += size;
        if (size) mix += data[0] + data[size - 1];
        if (checking) copy.insert(copy.end(), data, data + size);
    }
};

void streamOurs(const Bytes& compressed, Consumer& c) {
    ZlibInflater inflater(kLimit);
    for (std::size_t at = 0; at < compressed.size(); at += kPiece) {
        inflater.feed(compressed.data() + at, std::min(kPiece, compressed.size() - at));
        for (auto w = inflater.read(); !w.empty(); w = inflater.read()) c.take(w.data(), w.size());
    }
    inflater.finish();
    for (auto w = inflater.read(); !w.empty(); w = inflater.read()) c.take(w.data(), w.size());
    if (!inflater.complete()) std::abort();
}

void streamZlib(const Bytes& compressed, Consumer& c) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) std::abort();
    const std::unique_ptr<std::uint8_t[]> window(new std::uint8_t[ZlibInflater::kWindowSize]);
    std::size_t at = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (s.avail_in == 0) {
            const std::size_t n = std::min(kPiece, compressed.size() - at);
            s.next_in = const_cast<Bytef*>(compressed.data() + at);
            s.avail_in = static_cast<uInt>(n);
            at += n;
        }
        s.next_out = window.get();
        s.avail_out = static_cast<uInt>(ZlibInflater::kWindowSize);
        rc = inflate(&s, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
        c.take(window.get(), ZlibInflater::kWindowSize - s.avail_out);
    }
    inflateEnd(&s);
}

void report(const char* name, const std::vector<Sample>& samples, int repetitions) {
    std::size_t total = 0, packed = 0;
    for (const auto& s : samples) total += s.original.size(), packed += s.compressed.size();
    std::printf("inflate.%s.corpus: %zu bytes in %zu streams, %.2f:1 by zlib\n", name, total, samples.size(),
                static_cast<double>(total) / static_cast<double>(packed));

    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    const auto zlibWhole = [&](const Sample& s) {
        Bytes out(s.original.size());
        uLongf len = static_cast<uLongf>(out.size());
        if (uncompress(out.data(), &len, s.compressed.data(), static_cast<uLong>(s.compressed.size())) != Z_OK)
            out.clear();
        return out;
    };
    const auto libdeflateWhole = [&](const Sample& s) {
        Bytes out(s.original.size());
        std::size_t got = 0;
        if (libdeflate_zlib_decompress(ld, s.compressed.data(), s.compressed.size(), out.data(), out.size(), &got) !=
            LIBDEFLATE_SUCCESS)
            out.clear();
        return out;
    };

    // Every decoder gives the original, once, outside the timing.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        Consumer ours, theirs;
        ours.checking = theirs.checking = true;
        streamOurs(s.compressed, ours);
        streamZlib(s.compressed, theirs);
        if (inflateZlib(s.compressed, kLimit) != s.original || zlibWhole(s) != s.original ||
            libdeflateWhole(s) != s.original || ours.copy != s.original || theirs.copy != s.original) {
            std::fprintf(stderr, "%s: outputs differ at sample %zu\n", name, i);
            std::exit(1);
        }
    }

    // Repetitions interleave the decoders, so that a busy moment of the
    // machine does not fall on one of them only; the best of each counts.
    std::uint64_t sink = 0;
    double ours = 1e30, zlib = 1e30, libdeflate = 1e30, oursStream = 1e30, zlibStream = 1e30;
    for (int r = 0; r < repetitions; ++r) {
        ours = std::min(ours, seconds([&] {
            for (const auto& s : samples) sink += inflateZlib(s.compressed, kLimit).size();
        }));
        zlib = std::min(zlib, seconds([&] {
            for (const auto& s : samples) sink += zlibWhole(s).size();
        }));
        libdeflate = std::min(libdeflate, seconds([&] {
            for (const auto& s : samples) sink += libdeflateWhole(s).size();
        }));
        Consumer a, b;
        oursStream = std::min(oursStream, seconds([&] {
            for (const auto& s : samples) streamOurs(s.compressed, a);
        }));
        zlibStream = std::min(zlibStream, seconds([&] {
            for (const auto& s : samples) streamZlib(s.compressed, b);
        }));
        sink += a.mix + b.mix;
        if (a.bytes != total || b.bytes != total) std::abort();
    }
    libdeflate_free_decompressor(ld);
    if (sink == 0) std::puts("");  // keeps the loops observable

    std::printf("inflate.%s.mbps: %.1f\n", name, static_cast<double>(total) / ours / 1e6);
    std::printf("inflate.%s.vs_zlib: %.2f\n", name, zlib / ours);
    std::printf("inflate.%s.vs_libdeflate: %.2f\n", name, libdeflate / ours);
    std::printf("inflate.%s.stream.mbps: %.1f\n", name, static_cast<double>(total) / oursStream / 1e6);
    std::printf("inflate.%s.stream.vs_zlib: %.2f\n", name, zlibStream / oursStream);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Sizes sizes;
    if (argc > 1) {
        if (argc > 2 || std::string(argv[1]) != "--quick") {
            std::fprintf(stderr, "usage: inflate_bench [--quick]\n");
            return 2;
        }
        sizes = {1u << 20, 2000, 1};
    }
    // Large buffers come fresh from the system every time, as when a
    // launcher decodes a payload once; glibc would otherwise keep freed
    // pages for the next repetition depending on what was freed before.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    const Bytes text = textCorpus(sizes.corpus);
    report("text", {{text, zlibCompress(text, 6)}}, sizes.repetitions);
    const Bytes binary = binaryCorpus(sizes.corpus);
    report("binary", {{binary, zlibCompress(binary, 6)}}, sizes.repetitions);

    std::vector<Sample> records;
    for (Bytes& r : recordCorpus(sizes.records)) {
        Bytes z = zlibCompress(r, Z_DEFAULT_COMPRESSION);
        records.push_back({std::move(r), std::move(z)});
    }
    report("records", records, sizes.repetitions);
    return 0;
}
