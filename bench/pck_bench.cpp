// PCK archive reading against zlib (and OpenSSL's MD5) doing the same work in
// memory, in the same run. Prints:
//   pck.open100k.vs_zlib: time to open an archive whose table holds 100,000
//     zlib-compressed records / time zlib needs to inflate those records
//   pck.open100k.peak_bytes: heap growth at its highest while opening it
//   pck.open100k.peak_limit: twice the table's size plus 200 bytes a member
//   pck.open100k.peak_vs_limit: the one over the other, at most 1
//   pck.readall.vs_reference: throughput of reading and hashing every member of
//     a 1 GB archive / zlib inflate plus OpenSSL MD5 over the same members
// Both sides run alternately, best of several runs; the archives live in the
// temp folder (page cache) and are removed afterwards.
//   pck_bench [--quick]   --quick: small archives, one run each, for a smoke
//                         run that only checks what the benchmark checks

#include <malloc.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "core/md5.h"
#include "core/text.h"
#include "pck/pck_archive.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

// --- Heap accounting: bytes the allocator handed out, live and at peak, while
// armed (and only then, so that timed runs pay nothing for it). Blocks freed
// while armed that were allocated before are not subtracted.
namespace {
bool heapArmed = false;
std::size_t heapLive = 0;
std::size_t heapPeak = 0;
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (heapArmed) {
        heapLive += malloc_usable_size(p);
        heapPeak = std::max(heapPeak, heapLive);
    }
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    if (heapArmed) heapLive -= std::min(heapLive, malloc_usable_size(p));
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kKey1 = static_cast<std::int32_t>(3141592653u);
constexpr std::uint32_t kKey2 = 1732050807u;
struct Sizes {
    int members = 100000;
    int openRuns = 9;
    int samples = 48;
    std::size_t sampleMin = 64 * 1024, sampleSpread = 1024 * 1024;
    std::uint64_t readAllBytes = 1ull << 30;
    int readAllRuns = 3;
};

// CPU time of this thread: both sides are single-threaded, and other work on
// the machine then disturbs the ratio far less than it disturbs wall time.
double seconds(const std::function<void()>& f) {
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double t0 = now();
    f();
    return now() - t0;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pck_bench: %s\n", what);
    std::exit(1);
}

std::unique_ptr<PckArchive> openArchive(const fs::path& path, bool writable = false) {
    return PckArchive::open(platform::widePath(path), kKey1, kKey2, writable);
}

// Names as the client's archives hold them: a few folders, numbered files.
std::wstring memberName(int i) {
    static const wchar_t* folders[] = {L"surfaces\\ui\\icon\\item_", L"configs\\element\\npc_",
                                       L"surfaces\\maps\\world\\tile_", L"gfx\\effects\\skill_"};
    std::wstring number = decimal(static_cast<std::int64_t>(i));
    number.insert(0, 6 - std::min<std::size_t>(6, number.size()), L'0');
    return folders[i % 4] + number + (i % 3 == 0 ? L".dds" : L".txt");
}

// zlib with one stream reset between records, its fastest use.
struct ZlibInflater {
    z_stream s{};
    ZlibInflater() {
        if (inflateInit(&s) != Z_OK) fail("inflateInit");
    }
    ~ZlibInflater() { inflateEnd(&s); }
    std::size_t run(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t room) {
        inflateReset(&s);
        s.next_in = const_cast<Bytef*>(in);
        s.avail_in = static_cast<uInt>(size);
        s.next_out = out;
        s.avail_out = static_cast<uInt>(room);
        if (inflate(&s, Z_FINISH) != Z_STREAM_END) fail("zlib refused a stream");
        return room - s.avail_out;
    }
};

void benchOpen(const fs::path& dir, const Sizes& sizes) {
    const int members = sizes.members;
    const fs::path path = dir / "open100k.pck";
    createPckArchive(platform::widePath(path), 3, kKey1, kKey2);
    {
        const auto archive = openArchive(path, true);
        for (int i = 0; i < members; ++i) {
            const std::string data = std::to_string(i);
            archive->putEntry(memberName(i), Bytes(data.begin(), data.end()));
        }
        archive->saveFileTable(true);
    }

    std::vector<Bytes> records;
    std::int64_t tableBytes = 0;
    {
        const auto archive = openArchive(path);
        for (const PckEntry& entry : archive->entries())
            records.emplace_back(entry.storedRecord.begin(), entry.storedRecord.end());
        tableBytes = archive->length() - pckTailLength(3) - archive->tableOffset();
    }
    if (records.size() != static_cast<std::size_t>(members)) fail("members missing");
    for (const Bytes& r : records)
        if (looksLikePlainRecord(r, 3)) fail("a record is not compressed");

    Bytes scratch(static_cast<std::size_t>(kPckMaxRecordLength));
    double ours = 1e9, zlibs = 1e9;
    for (int run = 0; run < sizes.openRuns; ++run) {
        std::unique_ptr<PckArchive> opened;  // closed outside the timing
        ours = std::min(ours, seconds([&] { opened = openArchive(path); }));
        if (opened->entries().size() != static_cast<std::size_t>(members)) fail("open lost members");
        opened.reset();
        zlibs = std::min(zlibs, seconds([&] {
                             ZlibInflater z;
                             std::size_t total = 0;
                             for (const Bytes& r : records)
                                 total += z.run(r.data(), r.size(), scratch.data(), scratch.size());
                             if (total != static_cast<std::size_t>(members) * kPckNewRecordV3) fail("zlib output");
                         }));
    }

    heapLive = heapPeak = 0;
    heapArmed = true;
    std::unique_ptr<PckArchive> measured = openArchive(path);
    heapArmed = false;
    measured.reset();
    std::printf("pck.open100k.peak_bytes: %zu\n", heapPeak);
    const auto limit = static_cast<std::size_t>(2 * tableBytes + 200 * static_cast<std::int64_t>(members));
    std::printf("pck.open100k.peak_limit: %zu\n", limit);
    std::printf("pck.open100k.peak_vs_limit: %.2f\n", static_cast<double>(heapPeak) / static_cast<double>(limit));
    std::printf("pck.open100k.table_bytes: %lld\n", static_cast<long long>(tableBytes));
    std::printf("pck.open100k.cpu_ms: %.1f\n", ours * 1e3);
    std::printf("pck.open100k.zlib_cpu_ms: %.1f\n", zlibs * 1e3);
    std::printf("pck.open100k.vs_zlib: %.2f\n", ours / zlibs);
    fs::remove(path);
}

// Member contents of several kinds, as a client holds them: text, tables of
// numbers, and pixel-like data with noise.
Bytes memberContent(std::mt19937& rng, std::size_t size, int kind) {
    static const char* words[] = {"npc",  "item", "skill", "=",   "level", "0",     "1",   "\r\n",
                                  "name", "id",   "quest", "map", ";",     "price", "icon", "\t"};
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (kind == 0) {
            const std::string w = words[rng() % 16];
            out.insert(out.end(), w.begin(), w.end());
            out.push_back(' ');
        } else if (kind == 1) {
            const std::uint32_t v = rng() % 1000;
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        } else {
            const auto base = static_cast<std::uint8_t>(out.size() / 64);
            out.push_back(static_cast<std::uint8_t>(base + rng() % 8));
        }
    }
    out.resize(size);
    return out;
}

Bytes zlibCompress(const Bytes& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK) fail("compress2");
    out.resize(size);
    return out;
}

// An archive as the game's own tools write it, its members stored as zlib
// streams. PckArchive stores the data it puts uncompressed, so the file is
// laid out here, with the format's record and tail encoders: header, member
// data, table, tail, and the length field.
void writeCompressedArchive(const fs::path& path, const std::vector<std::pair<std::wstring, const Bytes*>>& stored,
                            const std::vector<std::size_t>& sizes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const auto put = [&file](const Bytes& bytes) {
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    Bytes header(static_cast<std::size_t>(pckHeaderLength(3)), 0);
    writeLe32(header, 0, kPckSignature);
    put(header);
    auto at = static_cast<std::uint64_t>(header.size());
    Bytes table;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        put(*stored[i].second);
        PckEntry entry;
        entry.path = stored[i].first;
        entry.offset = at;
        entry.size = static_cast<std::int32_t>(sizes[i]);
        entry.storedLength = static_cast<std::int32_t>(stored[i].second->size());
        entry.recordLength = kPckNewRecordV3;
        entry.modified = true;
        const Bytes record = encodeTableRecord(entry, 3);
        const auto length = static_cast<std::uint32_t>(record.size());
        appendLe(table, 4, length ^ static_cast<std::uint32_t>(kKey1));
        appendLe(table, 4, length ^ kKey2);
        table.insert(table.end(), record.begin(), record.end());
        at += stored[i].second->size();
    }
    put(table);
    PckTail tail;
    tail.version = 3;
    tail.tableOffset = static_cast<std::int64_t>(at);
    tail.count = static_cast<std::int32_t>(stored.size());
    const Bytes tailBytes = tail.encode(kKey1);
    put(tailBytes);
    Bytes lengthField(8, 0);
    writeLe64(lengthField, 0, at + table.size() + tailBytes.size());
    file.seekp(4);
    put(lengthField);
    if (!file.flush()) fail("cannot write the archive");
}

void benchReadAll(const fs::path& dir, const Sizes& sizes) {
    struct Sample {
        Bytes compressed;
        std::size_t size;
    };
    std::mt19937 rng(7);
    std::vector<Sample> samples;
    for (int i = 0; i < sizes.samples; ++i) {
        const std::size_t size = sizes.sampleMin + rng() % sizes.sampleSpread;
        const Bytes content = memberContent(rng, size, i % 3);
        samples.push_back({zlibCompress(content), size});
    }

    const fs::path path = dir / "readall.pck";
    std::vector<const Sample*> order;
    {
        std::vector<std::pair<std::wstring, const Bytes*>> stored;
        std::vector<std::size_t> plainSizes;
        for (std::uint64_t bytes = 0; bytes < sizes.readAllBytes;) {
            const Sample& s = samples[order.size() % samples.size()];
            stored.emplace_back(memberName(static_cast<int>(order.size())), &s.compressed);
            plainSizes.push_back(s.size);
            order.push_back(&s);
            bytes += s.compressed.size();
        }
        writeCompressedArchive(path, stored, plainSizes);
    }
    std::uint64_t plainBytes = 0;
    for (const Sample* s : order) plainBytes += s->size;

    std::vector<std::uint8_t> out(2 * 1024 * 1024);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::wstring ourDigests, theirDigests;
    double ours = 1e9, theirs = 1e9;
    for (int run = 0; run < sizes.readAllRuns; ++run) {
        ours = std::min(ours, seconds([&] {
                            ourDigests.clear();
                            const auto archive = openArchive(path);
                            if (archive->entries().size() != order.size()) fail("members missing");
                            for (const PckEntry& entry : archive->entries())
                                ourDigests += LegacyFormat::md5Hex(archive->readEntry(entry));
                        }));
        theirs = std::min(theirs, seconds([&] {
                              theirDigests.clear();
                              ZlibInflater z;
                              for (const Sample* s : order) {
                                  const std::size_t n =
                                      z.run(s->compressed.data(), s->compressed.size(), out.data(), out.size());
                                  unsigned char digest[16];
                                  unsigned int length = 0;
                                  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
                                  EVP_DigestUpdate(md, out.data(), n);
                                  EVP_DigestFinal_ex(md, digest, &length);
                                  for (unsigned char b : digest) {
                                      static const wchar_t* hex = L"0123456789ABCDEF";
                                      theirDigests += hex[b >> 4];
                                      theirDigests += hex[b & 15];
                                  }
                              }
                          }));
    }
    EVP_MD_CTX_free(md);
    if (ourDigests != theirDigests) fail("digests differ");

    std::printf("pck.readall.archive_bytes: %llu\n", static_cast<unsigned long long>(fs::file_size(path)));
    std::printf("pck.readall.members: %zu\n", order.size());
    std::printf("pck.readall.cpu_mbps: %.1f\n", static_cast<double>(plainBytes) / 1e6 / ours);
    std::printf("pck.readall.reference_cpu_mbps: %.1f\n", static_cast<double>(plainBytes) / 1e6 / theirs);
    std::printf("pck.readall.vs_reference: %.2f\n", theirs / ours);
    fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    Sizes sizes;
    for (int a = 1; a < argc; ++a) {
        if (std::string(argv[a]) != "--quick") {
            std::fprintf(stderr, "usage: pck_bench [--quick]\n");
            return 2;
        }
        sizes.members = 2000;
        sizes.openRuns = 1;
        sizes.samples = 6;
        sizes.sampleMin = 16 * 1024;
        sizes.sampleSpread = 64 * 1024;
        sizes.readAllBytes = 4u << 20;
        sizes.readAllRuns = 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("vornela-pck-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        benchOpen(dir, sizes);
        benchReadAll(dir, sizes);
    } catch (const std::exception& e) {
        fs::remove_all(dir);
        fail(e.what());
    }
    fs::remove_all(dir);
    return 0;
}
