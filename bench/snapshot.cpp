// The JSON faces of decoded records through the C functions, against opening a C record view of
// the same records in the same run: the full snapshot of every record (goal: at most 3x the
// view), its strings snapshot, and the validation report (goal: at most 2x the view).
//
// The plugin, package and handlers are those of the decoding bench (decode_fixture.hpp).
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "decode_fixture.hpp"
#include "ffi/semantic_handles.hpp"
#include "orvex.h"
#include "ratio.hpp"

namespace fx = orvex::bench::decode_fixture;

namespace {

struct Input {
    OrvexPlugin* plugin = nullptr;
    OrvexSemanticContext* context = nullptr;
    std::vector<const OrvexRecord*> records;
};

const Input& input() {
    static const Input in = [] {
        Input i;
        i.plugin = orvex_plugin_open(fx::plugin_path().c_str(), ORVEX_GAME_SKYRIM_SE);
        if (!i.plugin) throw std::runtime_error(orvex_last_error());
        // The bench registers its own handlers, so the context is made here, not from a file.
        i.context = new OrvexSemanticContext(fx::make_context());
        for (int k = 0; k < fx::kRecords; ++k) {
            const OrvexRecord* r = orvex_plugin_find_record(i.plugin, 0x800 + std::uint32_t(k));
            if (!r) throw std::runtime_error("record missing");
            i.records.push_back(r);
        }
        // Every record's subrecord list is parsed once and kept: parse them all before timing.
        for (const OrvexRecord* r : i.records) orvex_record_view_free(orvex_record_view_new(i.context, r, false));
        return i;
    }();
    return in;
}

void BM_RecordView(benchmark::State& state) {
    const Input& in = input();
    for (auto _ : state) {
        for (const OrvexRecord* r : in.records) {
            OrvexRecordView* v = orvex_record_view_new(in.context, r, false);
            if (!v) throw std::runtime_error(orvex_last_error());
            benchmark::DoNotOptimize(orvex_record_view_field_count(v));
            orvex_record_view_free(v);
        }
    }
}

template <char* (*F)(const OrvexSemanticContext*, const OrvexRecord*, bool)>
void BM_Json(benchmark::State& state) {
    const Input& in = input();
    // The texts' length is measured once, outside the timing: a host that needs it pays for it.
    std::uint64_t bytes_per_pass = 0;
    for (const OrvexRecord* r : in.records) {
        char* s = F(in.context, r, false);
        if (!s) throw std::runtime_error(orvex_last_error());
        bytes_per_pass += std::char_traits<char>::length(s);
        orvex_string_free(s);
    }
    for (auto _ : state) {
        for (const OrvexRecord* r : in.records) {
            char* s = F(in.context, r, false);
            if (!s) throw std::runtime_error(orvex_last_error());
            benchmark::DoNotOptimize(s[0]);
            orvex_string_free(s);
        }
    }
    state.counters["bytes_per_second"] =
        benchmark::Counter(double(bytes_per_pass) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Validate(benchmark::State& state) {
    const Input& in = input();
    for (auto _ : state) {
        for (const OrvexRecord* r : in.records) {
            char* s = orvex_semantic_validate_json(in.context, r, false, 0);
            if (!s) throw std::runtime_error(orvex_last_error());
            benchmark::DoNotOptimize(s[0]);
            orvex_string_free(s);
        }
    }
}

// Each pass takes about a second, so every ratio counts by the median of three passes, run
// interleaved with the others.
BENCHMARK(BM_RecordView)->Unit(benchmark::kMillisecond)->Repetitions(3)->DisplayAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_Json, orvex_semantic_snapshot_json)
    ->Name("BM_Snapshot")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_Json, orvex_semantic_strings_snapshot_json)
    ->Name("BM_StringsSnapshot")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->Repetitions(3)->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    (void)input();
    const int rc = orvex::bench::run(argc, argv,
                                     {{"BM_Snapshot", "BM_RecordView", "full snapshot / record view (goal <= 3)"},
                                      {"BM_StringsSnapshot", "BM_RecordView", "strings snapshot / record view"},
                                      {"BM_Validate", "BM_RecordView", "validation report / record view (goal <= 2)"}},
                                     true);
    orvex_semantic_context_free(input().context);
    orvex_plugin_free(input().plugin);
    std::filesystem::remove_all(std::filesystem::path(fx::plugin_path()).parent_path());
    return rc;
}
