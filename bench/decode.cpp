// Decoding every record of a plugin into fields, against opening it and walking every record's
// subrecords in the same run.
//
// The synthetic plugin holds 100,000 uncompressed records of one item-like type with about 20
// subrecords each: structs, arrays with u32-prefixed and callback counts, unions chosen by a
// form-version expression and by a callback, zstrings, lstrings, form ids with targets,
// enumerations, flags, scaled floats and a repeat. The bench registers its own count and
// selector handlers.
//
// Besides the timings it prints: fields decoded per second on one core; bytes allocated per
// decoded value (a replaced operator new counts them), also for records whose 60 KB subrecord
// holds 10,000 elements each put to an inclusion handler; and the time of matching 100,000
// subrecords (a repeat of a choice) against 10,000.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "core/plugin.hpp"
#include "decode_fixture.hpp"
#include "plugin_builder.hpp"
#include "filler_text.hpp"
#include "ratio.hpp"
#include "compile.hpp"
#include "semantic/view.hpp"

// ----- Allocation counting -------------------------------------------------------------------

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocated{0};
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that new and delete match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace orvex::test;
namespace sem = orvex::semantic;

namespace {

constexpr int kWideRecords = 100;
constexpr int kWideElements = 10000;

using orvex::bench::decode_fixture::kRecords;
using orvex::bench::decode_fixture::plugin_path;

const sem::SemanticContext& context() {
    static const sem::SemanticContext ctx = orvex::bench::decode_fixture::make_context();
    return ctx;
}

std::uint64_t count_values(const sem::FieldValue& v) {
    std::uint64_t n = 1;
    if (const auto* s = v.get_if<sem::StructValue>()) {
        for (const auto& m : s->members) n += count_values(m.value);
    } else if (const auto* a = v.get_if<sem::ArrayValue>()) {
        for (const auto& e : a->elements) n += count_values(e);
    }
    return n;
}

struct Totals {
    std::uint64_t fields = 0;
    std::uint64_t values = 0;
};

Totals decode_records(const orvex::core::Plugin& plugin) {
    Totals t;
    const sem::SemanticContext& ctx = context();
    for (const orvex::core::Record& r : plugin.records()) {
        auto view = sem::RecordView::create(ctx, r, false);
        if (!view) continue;  // the file header
        auto fields = view->fields();
        if (!fields) throw std::runtime_error(fields.error().to_string());
        t.fields += fields->size();
        for (const auto& f : *fields) t.values += count_values(f.value);
    }
    return t;
}

Totals decode_file() {
    auto p = orvex::core::Plugin::open(plugin_path(), orvex::core::Game::SkyrimSE);
    if (!p) throw std::runtime_error(p.error().to_string());
    return decode_records(**p);
}

std::uint64_t walk_file() {
    auto p = orvex::core::Plugin::open(plugin_path(), orvex::core::Game::SkyrimSE);
    if (!p) throw std::runtime_error(p.error().to_string());
    std::uint64_t sum = 0;
    for (const orvex::core::Record& r : (*p)->records()) {
        auto subs = r.subrecords();
        if (!subs) throw std::runtime_error(subs.error().to_string());
        for (orvex::core::SubRecord s : *subs) sum += s.as_bytes().size() + s.signature().as_u32();
    }
    return sum;
}

void BM_Decode(benchmark::State& state) {
    std::uint64_t fields = 0;
    for (auto _ : state) {
        const Totals t = decode_file();
        fields += t.fields;
        benchmark::DoNotOptimize(t.values);
    }
    state.counters["fields_per_second"] = benchmark::Counter(double(fields), benchmark::Counter::kIsRate);
}
void BM_Walk(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(walk_file());
}

// ----- Matching ----------------------------------------------------------------------------

std::vector<orvex::core::WritableSubRecord> match_list(std::size_t n) {
    std::vector<orvex::core::WritableSubRecord> subs;
    subs.reserve(n);
    for (std::size_t i = 0; subs.size() < n; ++i) {
        if (i % 3 == 0) {
            subs.push_back({orvex::core::Signature("AAAA"), {1}});
        } else {
            subs.push_back({orvex::core::Signature("BBBB"), {2}});
            subs.push_back({orvex::core::Signature("CCCC"), {3}});
        }
    }
    subs.resize(n);
    return subs;
}

void BM_Match(benchmark::State& state) {
    const auto subs = match_list(std::size_t(state.range(0)));
    const auto& root = context().schema().record(orvex::core::Signature("MTCH"))->root;
    for (auto _ : state) {
        auto m = sem::interpret(root, orvex::core::Signature("MTCH"), 44, std::span<const orvex::core::WritableSubRecord>(subs));
        if (!m) throw std::runtime_error(m.error().to_string());
        benchmark::DoNotOptimize(m->assignments.data());
    }
}

// Decoding runs a few iterations a second, so one burst of load on a shared machine skews a
// single measurement: both sides of the ratio count by the median of five.
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Match)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Bytes allocated per decoded value while `f` runs (the plugin already open).
template <class F>
double bytes_per_value(F&& f) {
    g_allocated = 0;
    g_counting = true;
    const Totals t = f();
    g_counting = false;
    return t.values ? double(g_allocated.load()) / double(t.values) : 0.0;
}

void report_allocations() {
    auto plugin = orvex::core::Plugin::open(plugin_path(), orvex::core::Game::SkyrimSE);
    if (!plugin) throw std::runtime_error(plugin.error().to_string());
    for (const orvex::core::Record& r : (*plugin)->records()) (void)r.subrecords();  // parse outside the count
    const double plain = bytes_per_value([&] { return decode_records(**plugin); });

    // Records of one 60 KB subrecord: 10,000 six-byte elements, each put to the inclusion handler.
    Bytes element;
    for (int k = 0; k < kWideElements; ++k) append(element, cat({le16(std::uint16_t(k)), le32(std::uint32_t(k))}));
    std::vector<orvex::core::Record> wide;
    const orvex::core::SubRecordData data[] = {{orvex::core::Signature("BIGD"), element}};
    for (int i = 0; i < kWideRecords; ++i) {
        wide.push_back(orvex::core::Record::from_subrecords(orvex::core::Signature("WIDE"), 0, orvex::core::FormId(0x900 + i), 44, data));
        (void)wide.back().subrecords();
    }
    const double with_inclusion = bytes_per_value([&] {
        Totals t;
        for (const auto& r : wide) {
            auto view = sem::RecordView::create(context(), r, false);
            auto fields = view->fields();
            if (!fields) throw std::runtime_error(fields.error().to_string());
            for (const auto& f : *fields) t.values += count_values(f.value);
        }
        return t;
    });
    std::printf("bytes allocated per decoded value: %.1f\n", plain);
    std::printf("bytes allocated per decoded value, 10,000 elements put to an inclusion handler: %.1f (%.2fx)\n",
                with_inclusion, plain > 0 ? with_inclusion / plain : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    (void)context();
    (void)plugin_path();
    report_allocations();
    const int rc = orvex::bench::run(argc, argv,
                                     {{"BM_Decode", "BM_Walk", "decode / walk"},
                                      {"BM_Match/100000", "BM_Match/10000", "matching 100,000 / 10,000 subrecords"}},
                                     true);
    std::filesystem::remove_all(std::filesystem::path(plugin_path()).parent_path());
    return rc;
}
