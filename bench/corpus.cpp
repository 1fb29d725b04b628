// Every record of the real Skyrim SE plugins of the corpus (plugins/skyrim-se and
// plugins/skyrim-se-more) through the C interface under the built-in package, against walking the
// same records' subrecords through the C interface with every payload byte read, in the same run:
//   - a C record view of every record, every field, struct member and array item visited, the
//     view freed (goal: at most 30x the walk, and at least 10 M values a second on one core);
//   - the full snapshot of every record (goal: at most 4x the view, at least 400 MB of JSON a
//     second);
//   - the validation report of every record (goal: at most 1.5x the view);
//   - opening every record for editing and finishing it without edits (goal: at most 2x the view).
// The same again over the plugins whose documents fit, those whose every record's snapshot is
// under 16 MiB of JSON (some plugins hold records whose documents run to 95 MB): the view, the
// snapshot and the report (BM_*Fit, with the same goals), and each record's snapshot followed by
// its report (BM_SnapshotReportFit, goal: at most the two goals' sum, 5.5x the view). Of those,
// the records whose snapshot is a long text, on one thread and on four threads at once, each
// making the whole set (BM_SnapshotLong, wall time of a pass). Loading measures every record's
// snapshot once to choose them, and prints how many plugins and records fit.
// Before the timings it prints the allocations a record costs through the C view (goal: at most
// 8), counted by malloc and friends replaced in this program, and through the validation report
// (which decodes the record as the view does but builds no C structures).
//
// Each benchmark runs five times, interleaved in random order with the others, and every figure
// is the median; --benchmark_repetitions=N runs each N times instead (1 for a quick pass, as
// bench/side_by_side.py runs it many times over).
//
// The bench skips with a message when the corpus is absent.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvex.h"
#include "ratio.hpp"

// ----- Allocation counting -------------------------------------------------------------------
//
// The allocator's entry points are replaced here and forward to glibc's own; every call made
// while counting is on is counted, whichever library makes it. (The benchmarks are built against
// older trees too, whose test support may lack a header for these.)

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
bool g_counting = false;  // the bench is single-threaded
std::uint64_t g_allocations = 0;
inline void count_one() {
    if (g_counting) ++g_allocations;
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    count_one();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    count_one();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    count_one();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t n) {
    count_one();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    count_one();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    count_one();
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace {

struct Corpus {
    std::vector<OrvexPlugin*> plugins;
    OrvexSemanticContext* context = nullptr;
    struct Item {
        const OrvexRecord* record;
        bool localized;
    };
    std::vector<Item> records;
    std::uint64_t values = 0;          // per pass of views
    std::uint64_t payload_bytes = 0;   // per pass of walks
    std::uint64_t snapshot_bytes = 0;  // per pass of snapshots
    // The records of the plugins whose documents fit, and the same figures for them.
    std::vector<Item> fit;
    std::uint64_t fit_values = 0;
    std::uint64_t fit_snapshot_bytes = 0;
    // Of those, the records whose snapshot is a long text (handed out as a block of its own).
    std::vector<Item> long_texts;
    std::uint64_t long_text_bytes = 0;
};

// Texts from this length on (with their NUL) are long.
constexpr std::size_t kLongText = std::size_t{64} << 10;

// A plugin's documents fit when every one of its records' snapshots is shorter.
constexpr std::size_t kFitDocument = std::size_t{16} << 20;

Corpus& corpus() {
    static Corpus c;
    return c;
}

template <class F>
void each_record(const OrvexGroup* g, F& f) {
    for (std::size_t i = 0; i < orvex_group_child_count(g); ++i) {
        if (orvex_group_child_is_record(g, i)) f(orvex_group_child_as_record(g, i));
        else each_record(orvex_group_child_as_group(g, i), f);
    }
}

// Reads every value of a view and counts them.
struct Visitor {
    std::uint64_t values = 0;
    std::uint64_t sink = 0;

    void field(const OrvexNamedField& f, const OrvexFieldMetadata& meta) {
        sink += static_cast<unsigned char>(f.name[0]) + meta.span_end;
        value(f.value);
    }

    void value(const OrvexFieldValue& v) {
        ++values;
        sink += v.tag;
        switch (v.tag) {
            case ORVEX_FIELD_STRING: sink += static_cast<unsigned char>(v.payload.string_value[0]); break;
            case ORVEX_FIELD_BYTES:
                if (v.payload.bytes.len != 0) sink += v.payload.bytes.data[v.payload.bytes.len - 1];
                break;
            case ORVEX_FIELD_STRUCT: {
                const OrvexFieldEntries* e = v.payload.entries;
                const std::size_t n = orvex_field_entries_len(e);
                for (std::size_t i = 0; i < n; ++i) {
                    OrvexFieldMetadata meta;
                    orvex_field_entries_metadata(e, i, &meta);
                    field(*orvex_field_entries_get(e, i), meta);
                }
                break;
            }
            case ORVEX_FIELD_ARRAY: {
                const OrvexFieldValues* a = v.payload.values;
                const std::size_t n = orvex_field_values_len(a);
                for (std::size_t i = 0; i < n; ++i) value(*orvex_field_values_get(a, i));
                break;
            }
            default: sink += v.payload.uint_value; break;
        }
    }

    // Makes, reads and frees the view of one record; false when it cannot be made.
    bool record(const OrvexSemanticContext* context, const OrvexRecord* record, bool localized) {
        OrvexRecordView* view = orvex_record_view_new(context, record, localized);
        if (view == nullptr) return false;
        const std::size_t n = orvex_record_view_field_count(view);
        for (std::size_t i = 0; i < n; ++i) {
            OrvexFieldMetadata meta;
            orvex_record_view_field_metadata(view, i, &meta);
            field(*orvex_record_view_field_get(view, i), meta);
        }
        orvex_record_view_free(view);
        return true;
    }
};

// The length of a record's snapshot.
std::size_t snapshot_length(const OrvexSemanticContext* context, const Corpus::Item& item) {
    char* s = orvex_semantic_snapshot_json(context, item.record, item.localized);
    if (s == nullptr) throw std::runtime_error(orvex_last_error());
    const std::size_t n = std::strlen(s);
    orvex_string_free(s);
    return n;
}

// Whether the corpus holds plugins; loads them, the context and the list of records that the
// view decodes, and of those the records of the plugins whose documents fit. Every record's
// subrecord list is parsed once and kept: the first view does it.
bool load() {
    Corpus& c = corpus();
    const std::filesystem::path root = std::filesystem::path(ORVEX_CORPUS_DIR) / "plugins";
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"skyrim-se", "skyrim-se-more"}) {
        const auto folder = root / dir;
        if (!std::filesystem::is_directory(folder)) {
            std::printf("corpus folder not found: %s\n", folder.c_str());
            continue;
        }
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const auto ext = e.path().extension().string();
            if (ext == ".esp" || ext == ".esm" || ext == ".esl") files.push_back(e.path());
        }
    }
    if (files.empty()) return false;
    std::sort(files.begin(), files.end());

    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
    orvex_schema_catalog_free(catalog);
    c.context = orvex_semantic_context_new(package);
    orvex_schema_package_free(package);
    if (c.context == nullptr) throw std::runtime_error(orvex_last_error());

    std::size_t failed = 0;
    std::size_t fit_plugins = 0;
    std::size_t largest = 0;
    Visitor visitor;
    for (const auto& path : files) {
        OrvexPlugin* p = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
        if (p == nullptr) {
            std::printf("skipped %s: %s\n", path.filename().c_str(), orvex_last_error());
            continue;
        }
        c.plugins.push_back(p);
        const bool localized = orvex_plugin_is_localized(p);
        const std::size_t first = c.records.size();
        const std::uint64_t values = visitor.values;
        auto take = [&](const OrvexRecord* r) {
            if (visitor.record(c.context, r, localized)) c.records.push_back({r, localized});
            else ++failed;
        };
        for (std::size_t i = 0; i < orvex_plugin_group_count(p); ++i) each_record(orvex_plugin_group_get(p, i), take);
        std::size_t plugin_largest = 0;
        std::uint64_t plugin_bytes = 0;
        std::vector<std::size_t> lengths;
        for (std::size_t i = first; i < c.records.size(); ++i) {
            const std::size_t n = snapshot_length(c.context, c.records[i]);
            lengths.push_back(n);
            plugin_largest = std::max(plugin_largest, n);
            plugin_bytes += n;
        }
        c.snapshot_bytes += plugin_bytes;
        largest = std::max(largest, plugin_largest);
        if (plugin_largest < kFitDocument) {
            ++fit_plugins;
            c.fit.insert(c.fit.end(), c.records.begin() + std::ptrdiff_t(first), c.records.end());
            c.fit_values += visitor.values - values;
            c.fit_snapshot_bytes += plugin_bytes;
            for (std::size_t i = 0; i < lengths.size(); ++i) {
                if (lengths[i] + 1 < kLongText) continue;
                c.long_texts.push_back(c.records[first + i]);
                c.long_text_bytes += lengths[i];
            }
        }
    }
    c.values = visitor.values;
    for (const auto& item : c.records) {
        const std::ptrdiff_t n = orvex_record_subrecord_count(item.record);
        for (std::ptrdiff_t i = 0; i < n; ++i) c.payload_bytes += orvex_subrecord_bytes(orvex_record_subrecord_get(item.record, std::size_t(i))).len;
    }
    std::printf("corpus: %zu plugins, %zu records (%zu without a view left out), %" PRIu64 " values, %.1f MB of payload\n",
                c.plugins.size(), c.records.size(), failed, c.values, double(c.payload_bytes) / 1e6);
    std::printf("plugins whose documents fit (every record's snapshot under %zu MiB): %zu plugins, "
                "%zu records, %" PRIu64 " values, %.1f MB of JSON of %.1f MB (the largest document %.1f MB)\n",
                kFitDocument >> 20, fit_plugins, c.fit.size(), c.fit_values, double(c.fit_snapshot_bytes) / 1e6,
                double(c.snapshot_bytes) / 1e6, double(largest) / 1e6);
    std::printf("of those, records whose snapshot is a long text (%zu KiB or more): %zu, %.1f MB of JSON\n", kLongText >> 10,
                c.long_texts.size(), double(c.long_text_bytes) / 1e6);
    return true;
}

void count_allocations() {
    const Corpus& c = corpus();
    Visitor visitor;
    g_allocations = 0;
    g_counting = true;
    for (const auto& item : c.records) visitor.record(c.context, item.record, item.localized);
    g_counting = false;
    const double per_view = double(g_allocations) / double(c.records.size());
    g_allocations = 0;
    g_counting = true;
    for (const auto& item : c.records) orvex_string_free(orvex_semantic_validate_json(c.context, item.record, item.localized, 0));
    g_counting = false;
    const double per_validation = double(g_allocations) / double(c.records.size());
    std::printf("allocations per record: C record view %.1f (goal <= 8), validation report %.1f\n", per_view,
                per_validation);
}

void BM_Walk(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const auto& item : c.records) {
            const std::ptrdiff_t n = orvex_record_subrecord_count(item.record);
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const OrvexSubRecord* sr = orvex_record_subrecord_get(item.record, std::size_t(i));
                std::uint8_t sig[4];
                orvex_subrecord_signature(sr, sig);
                const OrvexBytes b = orvex_subrecord_bytes(sr);
                sum += sig[0];
                for (std::size_t k = 0; k < b.len; ++k) sum += b.data[k];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}

// A C record view of each record.
void view_pass(benchmark::State& state, const std::vector<Corpus::Item>& records, std::uint64_t values) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        Visitor visitor;
        for (const auto& item : records) visitor.record(c.context, item.record, item.localized);
        benchmark::DoNotOptimize(visitor.sink);
    }
    state.counters["values_per_second"] =
        benchmark::Counter(double(values) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The snapshot of each record.
void snapshot_pass(benchmark::State& state, const std::vector<Corpus::Item>& records, std::uint64_t bytes) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const auto& item : records) {
            char* s = orvex_semantic_snapshot_json(c.context, item.record, item.localized);
            benchmark::DoNotOptimize(s);
            orvex_string_free(s);
        }
    }
    state.counters["bytes_per_second"] =
        benchmark::Counter(double(bytes) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The validation report of each record.
void validate_pass(benchmark::State& state, const std::vector<Corpus::Item>& records) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const auto& item : records) {
            char* s = orvex_semantic_validate_json(c.context, item.record, item.localized, 0);
            benchmark::DoNotOptimize(s);
            orvex_string_free(s);
        }
    }
}

void BM_RecordView(benchmark::State& state) { view_pass(state, corpus().records, corpus().values); }
void BM_Snapshot(benchmark::State& state) { snapshot_pass(state, corpus().records, corpus().snapshot_bytes); }
void BM_Validate(benchmark::State& state) { validate_pass(state, corpus().records); }

void BM_OpenFinish(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const auto& item : c.records) {
            OrvexRecordEditor* e = orvex_record_editor_new(c.context, item.record, item.localized);
            if (e == nullptr) continue;
            orvex_writable_record_free(orvex_record_editor_finish(e));
            orvex_record_editor_free(e);
        }
    }
}

void BM_RecordViewFit(benchmark::State& state) { view_pass(state, corpus().fit, corpus().fit_values); }
void BM_SnapshotFit(benchmark::State& state) { snapshot_pass(state, corpus().fit, corpus().fit_snapshot_bytes); }
void BM_ValidateFit(benchmark::State& state) { validate_pass(state, corpus().fit); }

// The snapshots that are long texts, made and released on one thread, and on four at once, each
// the whole set (the time of a pass): long texts are handed out and released through one table
// that every thread shares.
void BM_SnapshotLong(benchmark::State& state) { snapshot_pass(state, corpus().long_texts, corpus().long_text_bytes); }

// Each record's snapshot, then its report, each freed before the next call.
void BM_SnapshotReportFit(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const auto& item : c.fit) {
            char* s = orvex_semantic_snapshot_json(c.context, item.record, item.localized);
            benchmark::DoNotOptimize(s);
            orvex_string_free(s);
            s = orvex_semantic_validate_json(c.context, item.record, item.localized, 0);
            benchmark::DoNotOptimize(s);
            orvex_string_free(s);
        }
    }
}

// Registers the benchmarks: each runs five times, interleaved with the others, and every figure
// is the median, unless --benchmark_repetitions is given, which then applies.
void register_benchmarks(int argc, char** argv) {
    const bool repetitions_given = std::any_of(argv + 1, argv + argc, [](const char* a) {
        return std::strncmp(a, "--benchmark_repetitions", std::strlen("--benchmark_repetitions")) == 0;
    });
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"BM_Walk", BM_Walk},
        {"BM_RecordView", BM_RecordView},
        {"BM_Snapshot", BM_Snapshot},
        {"BM_Validate", BM_Validate},
        {"BM_OpenFinish", BM_OpenFinish},
        {"BM_RecordViewFit", BM_RecordViewFit},
        {"BM_SnapshotFit", BM_SnapshotFit},
        {"BM_ValidateFit", BM_ValidateFit},
        {"BM_SnapshotReportFit", BM_SnapshotReportFit},
    };
    for (const auto& [name, function] : benchmarks) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, function);
        b->Unit(benchmark::kMillisecond)->DisplayAggregatesOnly(true);
        if (!repetitions_given) b->Repetitions(5);
    }
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark("BM_SnapshotLong", BM_SnapshotLong);
    b->Unit(benchmark::kMillisecond)->DisplayAggregatesOnly(true)->UseRealTime()->Threads(1)->Threads(4);
    if (!repetitions_given) b->Repetitions(5);
}

}  // namespace

int main(int argc, char** argv) {
    if (!load()) {
        std::printf("skipped: no plugins of the corpus under %s/plugins\n", ORVEX_CORPUS_DIR);
        return 0;
    }
    count_allocations();
    register_benchmarks(argc, argv);
    const int rc = orvex::bench::run(
        argc, argv,
        {{"BM_RecordView", "BM_Walk", "C record view / walk (goal <= 30)"},
         {"BM_Snapshot", "BM_RecordView", "full snapshot / C record view (goal <= 4)"},
         {"BM_Validate", "BM_RecordView", "validation report / C record view (goal <= 1.5)"},
         {"BM_OpenFinish", "BM_RecordView", "editor open + finish / C record view (goal <= 2)"},
         {"BM_SnapshotFit", "BM_RecordViewFit", "full snapshot / C record view, documents that fit (goal <= 4)"},
         {"BM_ValidateFit", "BM_RecordViewFit", "validation report / C record view, documents that fit (goal <= 1.5)"},
         {"BM_SnapshotReportFit", "BM_RecordViewFit",
          "snapshot + report / C record view, documents that fit (goal <= 5.5)"}},
        true,
        {{"BM_RecordView", "values_per_second", "C record view values per second (goal >= 10 M)", 1e-6, "M"},
         {"BM_Snapshot", "bytes_per_second", "full snapshot MB of JSON per second (goal >= 400)", 1e-6, "MB"},
         {"BM_RecordViewFit", "values_per_second",
          "C record view values per second, documents that fit (goal >= 10 M)", 1e-6, "M"},
         {"BM_SnapshotFit", "bytes_per_second",
          "full snapshot MB of JSON per second, documents that fit (goal >= 400)", 1e-6, "MB"}});
    Corpus& c = corpus();
    orvex_semantic_context_free(c.context);
    for (OrvexPlugin* p : c.plugins) orvex_plugin_free(p);
    return rc;
}
