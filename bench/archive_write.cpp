// Writing a compressed archive of about 256 MB in about 1,800 files through the C functions: a
// zlib-compressed TES4 v104 BSA and an LZ4-compressed v105 one, each with the worker pool
// limited to one thread and with all threads. The baselines, measured in the same run, compress
// the same files on one thread with libdeflate at level 6 and with LZ4 frames of the archive's
// block sizes. Prints each format's parallel speed-up beside the number of cores, and its
// one-thread write against its codec alone.
//
// The files (archive_files.hpp) are sized as an archive's are: most of 4 to 256 KB, one in
// twenty of 256 KB to 6 MB, so that the write meets every size its compressors treat apart (LZ4
// blocks of 64 KB, 256 KB and 4 MB; files larger than a worker's earlier ones).
//
// The archive goes to /dev/shm when it exists, so that the disk does not set the pace.
#include <libdeflate.h>
#include <lz4frame.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive_files.hpp"
#include "bsa/write/pool.hpp"
#include "orvex.h"
#include "ratio.hpp"

namespace {

struct Entry {
    std::string path;
    std::vector<std::uint8_t> data;
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> e = [] {
        std::vector<Entry> out;
        for (auto& data : orvex::bench::archive_files(256u << 20)) {
            const std::size_t i = out.size();
            out.push_back({"data/folder" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".nif", std::move(data)});
        }
        return out;
    }();
    return e;
}

std::int64_t total_bytes() {
    std::int64_t t = 0;
    for (const auto& e : entries()) t += static_cast<std::int64_t>(e.data.size());
    return t;
}

std::string destination() {
    const std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    return (dir / "orvex-bench-archive-write.bsa").string();
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write_archive(benchmark::State& state, std::uint32_t format) {
    const std::string dest = destination();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        OrvexBsaWriter* w = orvex_bsa_writer_new(format);
        orvex_bsa_writer_set_compress(w, true);
        for (const auto& e : entries()) orvex_bsa_writer_add(w, e.path.c_str(), e.data.data(), e.data.size());
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        if (orvex_bsa_writer_write_to(w, dest.c_str()) != 0) state.SkipWithError(orvex_last_error());
        state.PauseTiming();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += process_cpu_seconds() - cpu0;
        orvex_bsa_writer_free(w);
        state.ResumeTiming();
    }
    std::filesystem::remove(dest);
    state.SetBytesProcessed(state.iterations() * total_bytes());
    // Cores the write kept busy on average: below the pool's size when other processes take
    // the machine's cores, which caps the speed-up whatever the pool does.
    state.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
}

void BM_Write(benchmark::State& state) {
    const auto format = static_cast<std::uint32_t>(state.range(0));
    if (state.range(1) == 1) {
        const orvex::bsa::ThreadLimit one(1);
        write_archive(state, format);
    } else {
        write_archive(state, format);
    }
}

void BM_LibdeflateOneThread(benchmark::State& state) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        for (const auto& e : entries()) {
            out.resize(libdeflate_zlib_compress_bound(c, e.data.size()));
            const std::size_t n = libdeflate_zlib_compress(c, e.data.data(), e.data.size(), out.data(), out.size());
            benchmark::DoNotOptimize(n);
        }
    }
    libdeflate_free_compressor(c);
    state.SetBytesProcessed(state.iterations() * total_bytes());
}

void BM_Lz4OneThread(benchmark::State& state) {
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        for (const auto& e : entries()) {
            const LZ4F_preferences_t prefs = orvex::bench::archive_lz4_prefs(e.data.size());
            out.resize(LZ4F_compressFrameBound(e.data.size(), &prefs));
            const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), e.data.data(), e.data.size(), &prefs);
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}

BENCHMARK(BM_LibdeflateOneThread)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Lz4OneThread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Write)
    ->ArgNames({"format", "one_thread"})
    ->Args({ORVEX_BSA_FORMAT_TES4_104, 1})
    ->Args({ORVEX_BSA_FORMAT_TES4_104, 0})
    ->Args({ORVEX_BSA_FORMAT_TES4_105, 1})
    ->Args({ORVEX_BSA_FORMAT_TES4_105, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const unsigned cores = std::thread::hardware_concurrency();
    const auto pool = static_cast<int>(orvex::bsa::pool_threads());
    std::printf("cores: %u, worker pool threads: %d, data: %.0f MB in %zu files, archive: %s\n", cores, pool,
                static_cast<double>(total_bytes()) / (1 << 20), entries().size(), destination().c_str());
    const std::string goal = "goal >= 0.7 x " + std::to_string(pool) + " = " + std::to_string(0.7 * pool).substr(0, 4);
    auto name = [](int format, int one) {
        return "BM_Write/format:" + std::to_string(format) + "/one_thread:" + std::to_string(one) + "/iterations:3/real_time";
    };
    return orvex::bench::run(
        argc, argv,
        {{name(2, 0), name(2, 1), "v104 (zlib) parallel speed-up, all threads vs one (" + std::to_string(pool) + " threads; " + goal + ")", true},
         {name(2, 1), "BM_LibdeflateOneThread/iterations:2/real_time", "v104 one-thread write vs libdeflate level 6 alone (speed; 1.0 = no overhead)", true},
         {name(3, 0), name(3, 1), "v105 (LZ4) parallel speed-up, all threads vs one (" + std::to_string(pool) + " threads)", true},
         {name(3, 1), "BM_Lz4OneThread/iterations:3/real_time", "v105 one-thread write vs LZ4 frames alone (speed; 1.0 = no overhead)", true}});
}
