// Replacing one record deep inside a synthetic 100 MB plugin, against copying the same file
// (read it, write it through the same durable file output) in the same run.
#include <fstream>
#include <random>

#include "io/atomic_file.hpp"
#include "orvex.h"
#include "plugin_builder.hpp"
#include "ratio.hpp"
#include "temp_dir.hpp"

using namespace orvex::test;

namespace {

constexpr std::uint32_t kTarget = 0x00123456;

// About 100 MB: 40 top-level groups of CELL blocks, each cell with its persistent and
// temporary children; record payloads of 200 B to 2 KB.
struct Fixture {
    TempDir dir;
    std::string source = dir.file("Big.esp");
    std::string output = dir.file("Patched.esp");
    std::string copy = dir.file("Copy.esp");
    std::size_t size = 0;

    Fixture() {
        std::mt19937 rng(7);
        std::uint32_t next_id = 0x800;
        std::ofstream out(source, std::ios::binary);
        HeaderOptions h;
        h.masters = {"Skyrim.esm"};
        const Bytes header = tes4_header(h);
        out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        size = header.size();
        bool placed = false;
        for (int top = 0; size < (100u << 20); ++top) {
            std::vector<Bytes> blocks;
            for (int b = 0; b < 10; ++b) {
                std::vector<Bytes> cells;
                for (int c = 0; c < 25; ++c) {
                    const std::uint32_t cell_id = 0x01000000 | next_id++;
                    std::vector<Bytes> refs;
                    for (int r = 0; r < 10; ++r) {
                        std::uint32_t id = 0x01000000 | next_id++;
                        if (!placed && top == 20) {
                            id = 0x01000000 | kTarget;
                            placed = true;
                        }
                        Bytes data(200 + rng() % 1800, std::uint8_t(r));
                        refs.push_back(record("REFR", {subrecord("NAME", le32(0x14)), subrecord("DATA", data)}, {.form_id = id}));
                    }
                    cells.push_back(record("CELL", {subrecord("EDID", zstr("Cell" + std::to_string(cell_id)))}, {.form_id = cell_id}));
                    cells.push_back(group_u32(cell_id, 6, group_u32(cell_id, 9, cat(refs))));
                }
                blocks.push_back(group_u32(std::uint32_t(b), 3, cat(cells)));
            }
            const Bytes g = group_top("CELL", group_u32(std::uint32_t(top), 2, cat(blocks)));
            out.write(reinterpret_cast<const char*>(g.data()), std::streamsize(g.size()));
            size += g.size();
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PatchOneRecordToFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        OrvexPlugin* plugin = orvex_plugin_open(f.source.c_str(), ORVEX_GAME_SKYRIM_SE);
        OrvexPluginPatcher* patcher = orvex_plugin_patcher_new(plugin);
        orvex_plugin_free(plugin);
        OrvexWritableRecord* r = orvex_writable_record_new(reinterpret_cast<const uint8_t*>("REFR"), 0, 0x01000000 | kTarget, 44);
        const uint8_t name[4] = {0x15, 0, 0, 0};
        orvex_writable_record_add_subrecord(r, reinterpret_cast<const uint8_t*>("NAME"), name, 4);
        if (orvex_plugin_patcher_replace_record(patcher, 0x01000000 | kTarget, r) != 0 ||
            orvex_plugin_patcher_write_to_file(patcher, f.output.c_str()) != 0) {
            state.SkipWithError(orvex_last_error());
        }
        orvex_writable_record_free(r);
        orvex_plugin_patcher_free(patcher);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(f.size));
}

void BM_CopyFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        std::ifstream in(f.source, std::ios::binary);
        std::vector<std::uint8_t> bytes(f.size);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!orvex::io::write_file_atomically(f.copy, bytes)) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(f.size));
}

BENCHMARK(BM_PatchOneRecordToFile)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    return orvex::bench::run(argc, argv,
                             {{"BM_PatchOneRecordToFile/min_time:3.000", "BM_CopyFile/min_time:3.000", "replace one record in 100 MB / copy the file (goal <= 3)"}});
}
