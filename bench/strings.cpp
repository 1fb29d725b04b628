// Opening a .STRINGS table of 200,000 entries and looking every id up, against reading the
// file's bytes once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvex.h"
#include "ratio.hpp"
#include "string_table_builder.hpp"

namespace {

// One id is pushed per entry, so BM_LookupEveryId's item count of iterations times this value
// matches the number of lookups it makes.
constexpr std::uint32_t kEntries = 200000;

// Builds the table file once in the temp directory and keeps what the benchmarks need: the
// shuffled ids to look up and the file size for byte rates; the destructor deletes the file.
struct Fixture {
    std::string path;
    std::vector<std::uint32_t> ids;
    std::size_t bytes = 0;

    Fixture() {
        // The process id in the name keeps separate runs from writing to the same file at the same
        // time.
        path = (std::filesystem::temp_directory_path() / ("orvex-bench-" + std::to_string(::getpid()) + "_english.STRINGS")).string();
        // The fixed seed gives the same table and the same lookup order on every run.
        std::mt19937 rng(7);
        orvex::test::StringTableFile f(false);
        std::uint32_t id = 0;
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            // Each step adds 1 to 3, so the ids strictly increase and never repeat; steps of 2, 1
            // and 3 give ids 2, 3 and 6.
            id += 1 + rng() % 3;  // ids with gaps, as in a game's tables
            // Each text is 8 to 63 lowercase letters long.
            std::string s(8 + rng() % 56, ' ');
            for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
            f.add(id, s);
            ids.push_back(id);
        }
        const auto b = f.bytes();
        bytes = b.size();
        orvex::test::write_file(path, b);
        // The file was built in ascending id order; shuffling afterwards makes the lookups hit the
        // table in random order.
        std::shuffle(ids.begin(), ids.end(), rng);
    }
    ~Fixture() { std::filesystem::remove(path); }
};

// A function-local static is built on first use only, and its destructor removes the file at
// program exit.
const Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_OpenTable(benchmark::State& state) {
    const auto& fx = fixture();
    for (auto _ : state) {
        OrvexStringTable* st = orvex_string_table_open(fx.path.c_str());
        if (!st) state.SkipWithError(orvex_last_error());
        benchmark::DoNotOptimize(st);
        orvex_string_table_free(st);
    }
    // Each iteration counts the whole file size, so its rate compares directly with
    // BM_ReadFileBytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fx.bytes));
}

void BM_ReadFileBytes(benchmark::State& state) {
    const auto& fx = fixture();
    for (auto _ : state) {
        // A fresh buffer for each read, as a caller reading the file would use.
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[fx.bytes]);
        int fd = ::open(fx.path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t got = 0;
        // read may return fewer bytes than asked, so this loops until the buffer is full; a zero
        // or negative return stops it early.
        while (got < fx.bytes) {
            ssize_t n = ::read(fd, buf.get() + got, fx.bytes - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buf.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fx.bytes));
}

void BM_LookupEveryId(benchmark::State& state) {
    const auto& fx = fixture();
    // The table is opened once outside the timed loop, so only the lookups are measured.
    OrvexStringTable* st = orvex_string_table_open(fx.path.c_str());
    for (auto _ : state) {
        std::size_t total = 0;
        for (std::uint32_t id : fx.ids) {
            std::size_t len = 0;
            benchmark::DoNotOptimize(orvex_string_table_get(st, id, &len));
            // Summing the lengths and passing the total to DoNotOptimize keeps the lookups from
            // being optimized away.
            total += len;
        }
        benchmark::DoNotOptimize(total);
    }
    orvex_string_table_free(st);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_OpenTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupEveryId)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The entry pairs BM_OpenTable with BM_ReadFileBytes under a label that names the comparison.
    return orvex::bench::run(argc, argv, {{"BM_OpenTable", "BM_ReadFileBytes", "open 200,000-entry STRINGS / read its bytes once"}});
}
