// Extracting every entry of an archive through the C interface, entry after entry in the
// archive's order on one thread (orvex_archive_extract, then orvex_bytes_free), against
// decompressing the same streams, read from the same mapped file, directly with libdeflate and
// liblz4. Also: opening an archive of 100,000 entries and listing them, per entry.
//
// Two kinds of archives, each as a version-104 BSA (zlib streams) and a version-105 BSA (LZ4
// frames):
//   - Mixed: about 95 MB of unpacked data in files sized as a game archive's are (most of 4 to
//     256 KB, one in twenty of 256 KB to 6 MB, in a random order of sizes; see archive_files.hpp),
//     zlib at level 6 (to about a fifth) and LZ4 frames of the block sizes the archive writer
//     uses (to about a half). Each of these benchmarks runs five times, interleaved in random
//     order with the others; every figure is the median.
//   - Synthetic: ORVEX_BENCH_ARCHIVE_MB megabytes of unpacked data (default 1024), half in each
//     version, in entries of 256 KiB. To keep their creation quick, 32 distinct payloads are
//     compressed once and their streams repeated; every entry still lies at its own place in the
//     file and is decoded in full on every extraction.
// Each archive is written when the first benchmark that reads it runs, so that
// --benchmark_filter=Mixed does not write the large synthetic ones.
//
// The direct baselines take a buffer of the entry's size from malloc for every entry and free it
// after the decoder call. That is what the C interface must do: every extraction hands the host
// a new buffer of the entry's size, which the host releases. One buffer reused for every entry
// would give the baseline a saving no extraction through the interface can have, and would leave
// out of it the cost of getting memory for each large entry, which the library's choice of
// memory is judged on.
#include <fcntl.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive_bytes.hpp"
#include "archive_files.hpp"
#include "orvex.h"
#include "ratio.hpp"
#include "temp_dir.hpp"

using orvex::test::Bytes;

namespace {

constexpr std::size_t kEntrySize = 256 * 1024;  // of the synthetic archives
constexpr std::size_t kDistinct = 32;
constexpr std::size_t kMixedBytes = 95u << 20;

std::size_t total_mb() {
    if (const char* v = std::getenv("ORVEX_BENCH_ARCHIVE_MB")) {
        const long mb = std::strtol(v, nullptr, 10);
        if (mb > 0) return static_cast<std::size_t>(mb);
    }
    return 1024;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Game-data-like bytes: runs of a small alphabet mixed with noise (compresses to about 40%).
Bytes payload(std::mt19937& rng) {
    Bytes b(kEntrySize);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i % 97 < 60 ? 'a' + rng() % 8 : rng() % 256);
    }
    return b;
}

// An LZ4 frame as the archive writer makes one for a file of this size.
Bytes lz4_frame(const Bytes& data) {
    const LZ4F_preferences_t prefs = orvex::bench::archive_lz4_prefs(data.size());
    Bytes out(LZ4F_compressFrameBound(data.size(), &prefs));
    const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    if (LZ4F_isError(n)) fail("lz4 compression failed");
    out.resize(n);
    return out;
}

// A file to write: its compressed stream and the length it unpacks to.
struct Packed {
    const Bytes* stream;
    std::uint32_t size;
};

// A file as written: its path, where its stream lies in the archive (after the u32 of the
// unpacked length), the stream's length and the length it unpacks to.
struct File {
    std::string name;
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t size;
};

// Writes a TES4 BSA with flag 0x4 (every file compressed): the files in this order, in folders
// of 256. Returns the files in the order of their data.
std::vector<File> write_bsa(const std::string& path, std::uint32_t version, const std::vector<Packed>& files) {
    const std::size_t count = files.size();
    const std::size_t per_folder = 256;
    const std::size_t folders = (count + per_folder - 1) / per_folder;
    const std::size_t record = version == 105 ? 24 : 16;
    std::vector<File> written;
    std::vector<std::string> folder_names;
    for (std::size_t f = 0; f < folders; ++f) folder_names.push_back("data\\folder" + std::to_string(f));
    std::size_t blocks = 0, names = 0;
    for (std::size_t i = 0; i < count; ++i) names += ("file" + std::to_string(i) + ".bin").size() + 1;
    for (std::size_t f = 0; f < folders; ++f) {
        const std::size_t n = std::min(per_folder, count - f * per_folder);
        blocks += 1 + folder_names[f].size() + 1 + 16 * n;
    }
    std::uint64_t data_at = 36 + record * folders + blocks + names;

    Bytes dir = orvex::test::str(std::string("BSA\0", 4));
    using orvex::test::put_u32;
    using orvex::test::put_u64;
    put_u32(dir, version);
    put_u32(dir, 36);
    put_u32(dir, 0x1 | 0x2 | 0x4);
    put_u32(dir, static_cast<std::uint32_t>(folders));
    put_u32(dir, static_cast<std::uint32_t>(count));
    put_u32(dir, 0);
    put_u32(dir, static_cast<std::uint32_t>(names));
    put_u32(dir, 0);
    for (std::size_t f = 0; f < folders; ++f) {
        put_u64(dir, 0);
        put_u32(dir, static_cast<std::uint32_t>(std::min(per_folder, count - f * per_folder)));
        put_u32(dir, 0);
        if (version == 105) put_u64(dir, 0);
    }
    Bytes name_block;
    for (std::size_t f = 0; f < folders; ++f) {
        dir.push_back(static_cast<std::uint8_t>(folder_names[f].size() + 1));
        orvex::test::append(dir, orvex::test::zstr(folder_names[f]));
        for (std::size_t i = f * per_folder; i < std::min(count, (f + 1) * per_folder); ++i) {
            const auto length = static_cast<std::uint32_t>(files[i].stream->size());
            const std::string file = "file" + std::to_string(i) + ".bin";
            put_u64(dir, 0);
            put_u32(dir, length + 4);
            put_u32(dir, static_cast<std::uint32_t>(data_at));
            written.push_back({"data/folder" + std::to_string(f) + "/" + file, data_at + 4, length, files[i].size});
            data_at += length + 4;
            orvex::test::append(name_block, orvex::test::zstr(file));
        }
    }
    orvex::test::append(dir, name_block);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(dir.data()), static_cast<std::streamsize>(dir.size()));
    for (const Packed& p : files) {
        out.write(reinterpret_cast<const char*>(&p.size), 4);
        out.write(reinterpret_cast<const char*>(p.stream->data()), static_cast<std::streamsize>(p.stream->size()));
    }
    if (!out) fail("cannot write " + path);
    return written;
}

struct Mapped {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    explicit Mapped(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) fail("cannot open " + path);
        size = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) fail("cannot map " + path);
        data = static_cast<const std::uint8_t*>(p);
    }
    ~Mapped() { ::munmap(const_cast<std::uint8_t*>(data), size); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
};

// A written archive, open through the C interface and mapped for the direct baselines.
struct Archive {
    std::vector<File> files;
    OrvexArchive* handle;
    Mapped map;
    std::int64_t unpacked = 0;

    Archive(const std::string& path, std::uint32_t version, const std::vector<Packed>& packed)
        : files(write_bsa(path, version, packed)), handle(orvex_archive_open(path.c_str())), map(path) {
        if (!handle) fail(std::string("open failed: ") + orvex_last_error());
        for (const File& f : files) unpacked += f.size;
    }
    ~Archive() { orvex_archive_free(handle); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
};

const orvex::test::TempDir& scratch() {
    static const orvex::test::TempDir dir;
    return dir;
}

struct Archives {
    Archive v104, v105;
};

const Archives& synthetic() {
    static const Archives a = [] {
        const std::size_t per_archive = std::max<std::size_t>(1, total_mb() * 1024 * 1024 / kEntrySize / 2);
        std::printf("synthetic archives: %zu MB unpacked in %zu entries of %zu KiB (%zu zlib, %zu LZ4)\n",
                    per_archive * 2 * kEntrySize / (1024 * 1024), per_archive * 2, kEntrySize / 1024, per_archive,
                    per_archive);
        std::mt19937 rng(7);
        std::vector<Bytes> zs, ls;
        for (std::size_t i = 0; i < kDistinct; ++i) {
            const Bytes p = payload(rng);
            zs.push_back(orvex::test::zlib_compress(p));
            ls.push_back(orvex::test::lz4_frame(p));
        }
        std::vector<Packed> z, l;
        for (std::size_t i = 0; i < per_archive; ++i) {
            z.push_back({&zs[i % kDistinct], kEntrySize});
            l.push_back({&ls[i % kDistinct], kEntrySize});
        }
        return Archives{Archive(scratch().file("zlib.bsa"), 104, z), Archive(scratch().file("lz4.bsa"), 105, l)};
    }();
    return a;
}

const Archives& mixed() {
    static const Archives a = [] {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<Bytes> zs, ls;
        std::vector<Packed> z, l;
        std::size_t total = 0, large = 0, zlib_bytes = 0, lz4_bytes = 0;
        const std::vector<Bytes> files = orvex::bench::archive_files(kMixedBytes);
        zs.reserve(files.size());
        ls.reserve(files.size());
        for (const Bytes& f : files) {
            zs.push_back(orvex::test::zlib_compress(f));
            ls.push_back(lz4_frame(f));
            z.push_back({&zs.back(), static_cast<std::uint32_t>(f.size())});
            l.push_back({&ls.back(), static_cast<std::uint32_t>(f.size())});
            total += f.size();
            if (f.size() >= 256'000) ++large;
            zlib_bytes += zs.back().size();
            lz4_bytes += ls.back().size();
        }
        std::printf("mixed archives: %.1f MB unpacked in %zu files (%zu of 256 KB or more), %.1f MB as zlib, "
                    "%.1f MB as LZ4 (made in %.1f s)\n",
                    static_cast<double>(total) / 1e6, files.size(), large, static_cast<double>(zlib_bytes) / 1e6,
                    static_cast<double>(lz4_bytes) / 1e6,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        return Archives{Archive(scratch().file("mixed104.bsa"), 104, z), Archive(scratch().file("mixed105.bsa"), 105, l)};
    }();
    return a;
}

// 100,000 small entries: a BSA (compressed by default, names embedded, as Skyrim SE archives
// are) and a general BA2.
struct Listed {
    std::string bsa, ba2;
};

const Listed& many() {
    static const Listed l = [] {
        std::vector<orvex::test::Tes4Folder> folders;
        std::vector<orvex::test::Ba2GnrlFile> files;
        const Bytes small = orvex::test::tes4_compressed(Bytes(64, 'x'), 105);
        for (std::size_t i = 0; i < 100000; ++i) {
            if (i % 250 == 0) folders.push_back({"meshes\\set" + std::to_string(i / 250), {}});
            const std::string name = "item" + std::to_string(i) + ".nif";
            folders.back().files.push_back({name, orvex::test::tes4_embed(folders.back().name + "\\" + name, small)});
            files.push_back(orvex::test::ba2_file("meshes/set" + std::to_string(i / 250) + "/" + name, Bytes(16, 'y'), false));
        }
        Listed out{scratch().file("many.bsa"), scratch().file("many.ba2")};
        orvex::test::write_file(out.bsa, orvex::test::tes4_archive(105, 0x1 | 0x2 | 0x4 | 0x100, folders));
        orvex::test::write_file(out.ba2, orvex::test::ba2_gnrl(1, files));
        return out;
    }();
    return l;
}

void library(benchmark::State& state, const Archive& a) {
    for (auto _ : state) {
        for (const File& f : a.files) {
            size_t len = 0;
            uint8_t* p = orvex_archive_extract(a.handle, f.name.c_str(), &len);
            if (!p || len != f.size) {
                state.SkipWithError(p ? "wrong length" : orvex_last_error());
                orvex_bytes_free(p, len);
                break;
            }
            benchmark::DoNotOptimize(p);
            orvex_bytes_free(p, len);
        }
    }
    state.SetBytesProcessed(state.iterations() * a.unpacked);
}

// What a caller would do by hand with the stream positions known: a buffer of the entry's size
// and one decoder call.
void direct_zlib(benchmark::State& state, const Archive& a) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const File& f : a.files) {
            auto* out = static_cast<std::uint8_t*>(std::malloc(f.size));
            std::size_t n = 0;
            const libdeflate_result r = libdeflate_zlib_decompress(d, a.map.data + f.offset, f.length, out, f.size, &n);
            benchmark::DoNotOptimize(out);
            std::free(out);
            if (r != LIBDEFLATE_SUCCESS || n != f.size) {
                state.SkipWithError("inflate failed");
                break;
            }
        }
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(state.iterations() * a.unpacked);
}

void direct_lz4(benchmark::State& state, const Archive& a) {
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    for (auto _ : state) {
        for (const File& f : a.files) {
            auto* out = static_cast<std::uint8_t*>(std::malloc(f.size));
            std::size_t dst = f.size, src = f.length;
            const std::size_t r = LZ4F_decompress(ctx, out, &dst, a.map.data + f.offset, &src, nullptr);
            benchmark::DoNotOptimize(out);
            std::free(out);
            if (r != 0 || dst != f.size) {
                state.SkipWithError("lz4 failed");
                break;
            }
        }
    }
    LZ4F_freeDecompressionContext(ctx);
    state.SetBytesProcessed(state.iterations() * a.unpacked);
}

void BM_ExtractMixed104Library(benchmark::State& state) { library(state, mixed().v104); }
void BM_ExtractMixed104Direct(benchmark::State& state) { direct_zlib(state, mixed().v104); }
void BM_ExtractMixed105Library(benchmark::State& state) { library(state, mixed().v105); }
void BM_ExtractMixed105Direct(benchmark::State& state) { direct_lz4(state, mixed().v105); }
void BM_ZlibArchiveLibrary(benchmark::State& state) { library(state, synthetic().v104); }
void BM_ZlibArchiveDirect(benchmark::State& state) { direct_zlib(state, synthetic().v104); }
void BM_Lz4ArchiveLibrary(benchmark::State& state) { library(state, synthetic().v105); }
void BM_Lz4ArchiveDirect(benchmark::State& state) { direct_lz4(state, synthetic().v105); }

void open_and_list(benchmark::State& state, const std::string& path) {
    std::size_t entries = 0;
    for (auto _ : state) {
        OrvexArchive* a = orvex_archive_open(path.c_str());
        if (!a) {
            state.SkipWithError(orvex_last_error());
            break;
        }
        entries = orvex_archive_file_count(a);
        std::uint64_t sizes = 0;
        for (std::size_t i = 0; i < entries; ++i) {
            const OrvexArchiveEntry* e = orvex_archive_entry_get(a, i);
            char* p = orvex_archive_entry_path(e);
            sizes += orvex_archive_entry_uncompressed_size(e);
            orvex_archive_entry_path_free(p);
        }
        benchmark::DoNotOptimize(sizes);
        orvex_archive_free(a);
    }
    state.counters["time_per_entry"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OpenList100kBsa(benchmark::State& state) { open_and_list(state, many().bsa); }
void BM_OpenList100kBa2(benchmark::State& state) { open_and_list(state, many().ba2); }

BENCHMARK(BM_ExtractMixed104Library)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_ExtractMixed104Direct)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_ExtractMixed105Library)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_ExtractMixed105Direct)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_ZlibArchiveLibrary)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ZlibArchiveDirect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Lz4ArchiveLibrary)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Lz4ArchiveDirect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_OpenList100kBsa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenList100kBa2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return orvex::bench::run(
        argc, argv,
        {{"BM_ExtractMixed104Library", "BM_ExtractMixed104Direct", "v104 (zlib) extraction speed, files sized as a game archive's, library vs libdeflate", true},
         {"BM_ExtractMixed105Library", "BM_ExtractMixed105Direct", "v105 (LZ4) extraction speed, files sized as a game archive's, library vs liblz4", true},
         {"BM_ZlibArchiveLibrary/min_time:2.000", "BM_ZlibArchiveDirect/min_time:2.000", "zlib archive extraction speed, library vs libdeflate (goal >= 0.9)", true},
         {"BM_Lz4ArchiveLibrary/min_time:2.000", "BM_Lz4ArchiveDirect/min_time:2.000", "LZ4 archive extraction speed, library vs liblz4 (goal >= 0.9)", true}},
        true);
}
