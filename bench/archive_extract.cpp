// Extracting a large synthetic archive entry by entry through the C interface, against
// decompressing the same streams, read from the same mapped files, directly with libdeflate and
// liblz4. Also: opening an archive of 100,000 entries and listing them, per entry.
//
// The synthetic archives hold ORVEX_BENCH_ARCHIVE_MB megabytes of unpacked data (default 1024),
// half in a version-104 BSA (zlib streams) and half in a version-105 BSA (LZ4 frames), in
// entries of 256 KiB. To keep their creation quick, 32 distinct payloads are compressed once and
// their streams repeated; every entry still lies at its own place in the file and is decoded in
// full on every extraction.
#include <fcntl.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive_bytes.hpp"
#include "orvex.h"
#include "ratio.hpp"
#include "temp_dir.hpp"

using orvex::test::Bytes;

namespace {

constexpr std::size_t kEntrySize = 256 * 1024;
constexpr std::size_t kDistinct = 32;

std::size_t total_mb() {
    if (const char* v = std::getenv("ORVEX_BENCH_ARCHIVE_MB")) {
        const long mb = std::strtol(v, nullptr, 10);
        if (mb > 0) return static_cast<std::size_t>(mb);
    }
    return 1024;
}

// Game-data-like bytes: runs of a small alphabet mixed with noise (compresses to about 40%).
Bytes payload(std::mt19937& rng) {
    Bytes b(kEntrySize);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i % 97 < 60 ? 'a' + rng() % 8 : rng() % 256);
    }
    return b;
}

struct Stream {
    std::uint64_t offset;  // of the stream in the archive file (after the u32 length)
    std::uint32_t length;
};

struct Synthetic {
    std::string path;
    std::vector<std::string> names;
    std::vector<Stream> streams;
};

// Writes a TES4 BSA with flag 0x4 (every file compressed): `count` files in folders of 256.
Synthetic write_bsa(const std::string& path, std::uint32_t version, std::size_t count, const std::vector<Bytes>& packed) {
    const std::size_t per_folder = 256;
    const std::size_t folders = (count + per_folder - 1) / per_folder;
    const std::size_t record = version == 105 ? 24 : 16;
    Synthetic s{path, {}, {}};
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
            const Bytes& p = packed[i % packed.size()];
            const std::string file = "file" + std::to_string(i) + ".bin";
            put_u64(dir, 0);
            put_u32(dir, static_cast<std::uint32_t>(p.size() + 4));
            put_u32(dir, static_cast<std::uint32_t>(data_at));
            s.names.push_back("data/folder" + std::to_string(f) + "/" + file);
            s.streams.push_back({data_at + 4, static_cast<std::uint32_t>(p.size())});
            data_at += p.size() + 4;
            orvex::test::append(name_block, orvex::test::zstr(file));
        }
    }
    orvex::test::append(dir, name_block);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(dir.data()), static_cast<std::streamsize>(dir.size()));
    const std::uint32_t unpacked = kEntrySize;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes& p = packed[i % packed.size()];
        out.write(reinterpret_cast<const char*>(&unpacked), 4);
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return s;
}

struct Mapped {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    explicit Mapped(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        size = static_cast<std::size_t>(st.st_size);
        data = static_cast<const std::uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
        ::close(fd);
    }
    ~Mapped() { ::munmap(const_cast<std::uint8_t*>(data), size); }
};

struct World {
    orvex::test::TempDir dir;
    Synthetic zlib, lz4, many_bsa, many_ba2;
    OrvexArchive* zlib_archive = nullptr;
    OrvexArchive* lz4_archive = nullptr;
    std::unique_ptr<Mapped> zlib_map, lz4_map;

    World() {
        const std::size_t mb = total_mb();
        const std::size_t per_archive = std::max<std::size_t>(1, mb * 1024 * 1024 / kEntrySize / 2);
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
        zlib = write_bsa(dir.file("zlib.bsa"), 104, per_archive, zs);
        lz4 = write_bsa(dir.file("lz4.bsa"), 105, per_archive, ls);
        zlib_archive = orvex_archive_open(zlib.path.c_str());
        lz4_archive = orvex_archive_open(lz4.path.c_str());
        if (!zlib_archive || !lz4_archive) {
            std::fprintf(stderr, "open failed: %s\n", orvex_last_error());
            std::exit(1);
        }
        zlib_map = std::make_unique<Mapped>(zlib.path);
        lz4_map = std::make_unique<Mapped>(lz4.path);

        // 100,000 small entries: a BSA (compressed by default, names embedded, as Skyrim SE
        // archives are) and a general BA2.
        std::vector<orvex::test::Tes4Folder> folders;
        std::vector<orvex::test::Ba2GnrlFile> files;
        const Bytes small = orvex::test::tes4_compressed(Bytes(64, 'x'), 105);
        for (std::size_t i = 0; i < 100000; ++i) {
            if (i % 250 == 0) folders.push_back({"meshes\\set" + std::to_string(i / 250), {}});
            const std::string name = "item" + std::to_string(i) + ".nif";
            folders.back().files.push_back({name, orvex::test::tes4_embed(folders.back().name + "\\" + name, small)});
            files.push_back(orvex::test::ba2_file("meshes/set" + std::to_string(i / 250) + "/" + name, Bytes(16, 'y'), false));
        }
        many_bsa.path = dir.file("many.bsa");
        many_ba2.path = dir.file("many.ba2");
        const Bytes bsa = orvex::test::tes4_archive(105, 0x1 | 0x2 | 0x4 | 0x100, folders);
        const Bytes ba2 = orvex::test::ba2_gnrl(1, files);
        std::ofstream(many_bsa.path, std::ios::binary).write(reinterpret_cast<const char*>(bsa.data()), static_cast<std::streamsize>(bsa.size()));
        std::ofstream(many_ba2.path, std::ios::binary).write(reinterpret_cast<const char*>(ba2.data()), static_cast<std::streamsize>(ba2.size()));
    }
    ~World() {
        orvex_archive_free(zlib_archive);
        orvex_archive_free(lz4_archive);
    }
};

World& world() {
    static World w;
    return w;
}

void library(benchmark::State& state, OrvexArchive* a, const Synthetic& s) {
    for (auto _ : state) {
        for (const auto& name : s.names) {
            size_t len = 0;
            uint8_t* p = orvex_archive_extract(a, name.c_str(), &len);
            if (!p || len != kEntrySize) state.SkipWithError(orvex_last_error());
            benchmark::DoNotOptimize(p);
            orvex_bytes_free(p, len);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.names.size() * kEntrySize));
}

void BM_ZlibArchiveLibrary(benchmark::State& state) { library(state, world().zlib_archive, world().zlib); }
void BM_Lz4ArchiveLibrary(benchmark::State& state) { library(state, world().lz4_archive, world().lz4); }

// What a caller would do by hand with the stream positions known: a buffer of the declared
// size and one decoder call.
void BM_ZlibArchiveDirect(benchmark::State& state) {
    const auto& s = world().zlib;
    const Mapped& m = *world().zlib_map;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const auto& st : s.streams) {
            auto* out = static_cast<std::uint8_t*>(std::malloc(kEntrySize));
            std::size_t n = 0;
            if (libdeflate_zlib_decompress(d, m.data + st.offset, st.length, out, kEntrySize, &n) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("inflate failed");
            benchmark::DoNotOptimize(out);
            std::free(out);
        }
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.streams.size() * kEntrySize));
}

void BM_Lz4ArchiveDirect(benchmark::State& state) {
    const auto& s = world().lz4;
    const Mapped& m = *world().lz4_map;
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    for (auto _ : state) {
        for (const auto& st : s.streams) {
            auto* out = static_cast<std::uint8_t*>(std::malloc(kEntrySize));
            std::size_t dst = kEntrySize, src = st.length;
            if (LZ4F_isError(LZ4F_decompress(ctx, out, &dst, m.data + st.offset, &src, nullptr)) || dst != kEntrySize)
                state.SkipWithError("lz4 failed");
            benchmark::DoNotOptimize(out);
            std::free(out);
        }
    }
    LZ4F_freeDecompressionContext(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.streams.size() * kEntrySize));
}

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

void BM_OpenList100kBsa(benchmark::State& state) { open_and_list(state, world().many_bsa.path); }
void BM_OpenList100kBa2(benchmark::State& state) { open_and_list(state, world().many_ba2.path); }

BENCHMARK(BM_ZlibArchiveLibrary)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ZlibArchiveDirect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Lz4ArchiveLibrary)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Lz4ArchiveDirect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_OpenList100kBsa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenList100kBa2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    world();
    return orvex::bench::run(argc, argv,
                             {{"BM_ZlibArchiveLibrary/min_time:2.000", "BM_ZlibArchiveDirect/min_time:2.000", "zlib archive extraction speed, library vs libdeflate (goal >= 0.9)", true},
                              {"BM_Lz4ArchiveLibrary/min_time:2.000", "BM_Lz4ArchiveDirect/min_time:2.000", "LZ4 archive extraction speed, library vs liblz4 (goal >= 0.9)", true}});
}
