// The plugin cache with many plugins: adding 16 or 255 plugins of 10,000 records each
// (a master, then plugins overriding part of it and adding their own forms, some of them
// light), and resolving every form through orvex_plugin_cache_resolve. A resolve must cost
// the same with 255 plugins as with 16; it is also compared with a lookup in a
// std::unordered_map keyed by (name, id) holding the same forms.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex.h"
#include "plugin_builder.hpp"
#include "ratio.hpp"

namespace t = orvex::test;

namespace {

constexpr int kRecordsPerPlugin = 10000;
constexpr int kOverrides = 2000;  // of the master's forms, per plugin after the first
constexpr std::size_t kResolvesPerIteration = 1 << 16;

struct Form {
    std::string plugin;  // lower-cased, as a host would keep it
    std::uint32_t id;
};

std::string plugin_name(int i) { return i == 0 ? "Base.esm" : "Plugin" + std::to_string(i) + (i % 16 == 15 ? ".esl" : ".esp"); }
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// The bytes of plugin i.
t::Bytes make_plugin(int i) {
    t::HeaderOptions h;
    if (i > 0) h.masters = {"Base.esm"};
    if (i % 16 == 15) h.flags = 0x200;  // light
    std::vector<t::Bytes> recs;
    recs.reserve(kRecordsPerPlugin);
    std::mt19937 rng(i);
    for (int r = 0; r < kRecordsPerPlugin; ++r) {
        std::uint32_t fid;
        if (i == 0) {
            fid = 0x800 + r;
        } else if (r < kOverrides) {
            fid = 0x800 + rng() % kRecordsPerPlugin;  // top byte 0: the master's form
        } else {
            fid = 0x01000000 | (0x800 + r);  // top byte 1: a form of this plugin
        }
        t::RecordOptions o;
        o.form_id = fid;
        recs.push_back(t::record("MISC", {t::subrecord("DATA", t::le32(std::uint32_t(r)))}, o));
    }
    return t::cat({t::tes4_header(h), t::group_top("MISC", recs)});
}

const std::vector<t::Bytes>& plugin_files() {
    static const std::vector<t::Bytes> files = [] {
        std::vector<t::Bytes> v;
        for (int i = 0; i < 255; ++i) v.push_back(make_plugin(i));
        return v;
    }();
    return files;
}

// Every form the first n plugins define: plugin by plugin in file order, or shuffled.
std::vector<Form> forms_of(int n, bool shuffled) {
    std::vector<Form> forms;
    for (int i = 0; i < n; ++i) {
        const int first = i == 0 ? 0 : kOverrides;
        for (int r = first; r < kRecordsPerPlugin; ++r) forms.push_back({lower(plugin_name(i)), std::uint32_t(0x800 + r)});
    }
    if (shuffled) std::shuffle(forms.begin(), forms.end(), std::mt19937(7));
    return forms;
}

std::vector<OrvexPlugin*> open_plugins(int n) {
    std::vector<OrvexPlugin*> v;
    for (int i = 0; i < n; ++i) {
        const auto& f = plugin_files()[i];
        v.push_back(orvex_plugin_open_from_bytes(f.data(), f.size(), ORVEX_GAME_SKYRIM_SE));
        if (!v.back()) std::fprintf(stderr, "open failed: %s\n", orvex_last_error());
    }
    return v;
}

OrvexPluginCache* build_cache(int n) {
    OrvexPluginCache* cache = orvex_plugin_cache_new();
    auto plugins = open_plugins(n);
    for (int i = 0; i < n; ++i) {
        if (orvex_plugin_cache_add(cache, plugin_name(i).c_str(), plugins[i]) != 0)
            std::fprintf(stderr, "add failed: %s\n", orvex_last_error());
    }
    return cache;
}

struct Fixture {
    OrvexPluginCache* cache;
    std::vector<Form> in_order, shuffled;
};

Fixture& fixture(int n) {
    static std::unordered_map<int, Fixture> fixtures;
    auto it = fixtures.find(n);
    if (it == fixtures.end()) {
        it = fixtures.emplace(n, Fixture{build_cache(n), forms_of(n, false), forms_of(n, true)}).first;
        std::size_t found = 0;
        for (const auto& f : it->second.in_order) found += orvex_plugin_cache_resolve(it->second.cache, f.plugin.c_str(), f.id) != nullptr;
        std::printf("%d plugins: %zu forms indexed, %zu of %zu expected forms resolve\n", n,
                    orvex_plugin_cache_record_count(it->second.cache), found, it->second.in_order.size());
    }
    return it->second;
}

void BM_Add(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    plugin_files();
    for (auto _ : state) {
        state.PauseTiming();
        auto plugins = open_plugins(n);
        state.ResumeTiming();
        OrvexPluginCache* cache = orvex_plugin_cache_new();
        for (int i = 0; i < n; ++i) orvex_plugin_cache_add(cache, plugin_name(i).c_str(), plugins[i]);
        benchmark::DoNotOptimize(orvex_plugin_cache_record_count(cache));
        state.PauseTiming();
        orvex_plugin_cache_free(cache);
        state.ResumeTiming();
    }
    state.counters["per_record"] =
        benchmark::Counter(double(n) * kRecordsPerPlugin, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Resolves kResolvesPerIteration forms per iteration, going round the list of all forms:
// range(1) 0 walks them plugin by plugin in file order (as a host walking its plugins
// does), 1 in random order.
void BM_Resolve(benchmark::State& state) {
    Fixture& fx = fixture(static_cast<int>(state.range(0)));
    const std::vector<Form>& forms = state.range(1) ? fx.shuffled : fx.in_order;
    std::size_t k = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kResolvesPerIteration; ++i) {
            const Form& f = forms[k];
            k = k + 1 == forms.size() ? 0 : k + 1;
            benchmark::DoNotOptimize(orvex_plugin_cache_resolve(fx.cache, f.plugin.c_str(), f.id));
        }
    }
    state.counters["per_resolve"] =
        benchmark::Counter(double(kResolvesPerIteration), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::uint32_t>& p) const noexcept {
        return std::hash<std::string>{}(p.first) * 31 + p.second;
    }
};

// The same forms in a std::unordered_map, looked up with the same (name, id) pairs.
void BM_StdMapLookup(benchmark::State& state) {
    Fixture& fx = fixture(static_cast<int>(state.range(0)));
    std::unordered_map<std::pair<std::string, std::uint32_t>, const OrvexRecord*, PairHash> map;
    for (const auto& f : fx.in_order) map.emplace(std::pair{f.plugin, f.id}, orvex_plugin_cache_resolve(fx.cache, f.plugin.c_str(), f.id));
    const std::vector<Form>& forms = state.range(1) ? fx.shuffled : fx.in_order;
    std::size_t k = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kResolvesPerIteration; ++i) {
            const Form& f = forms[k];
            k = k + 1 == forms.size() ? 0 : k + 1;
            auto it = map.find(std::pair<std::string, std::uint32_t>{f.plugin, f.id});
            benchmark::DoNotOptimize(it);
        }
    }
    state.counters["per_resolve"] =
        benchmark::Counter(double(kResolvesPerIteration), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Add)->Arg(16)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resolve)->Args({16, 0})->Args({255, 0})->Args({16, 1})->Args({255, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdMapLookup)->Args({255, 0})->Args({255, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return orvex::bench::run(argc, argv,
                             {{"BM_Resolve/255/0", "BM_Resolve/16/0", "resolve cost in file order, 255 vs 16 plugins (goal ~1)"},
                              {"BM_Resolve/255/1", "BM_Resolve/16/1", "resolve cost in random order, 255 vs 16 plugins"},
                              {"BM_Resolve/255/0", "BM_StdMapLookup/255/0", "resolve vs std::unordered_map, file order, 255 plugins"},
                              {"BM_Resolve/255/1", "BM_StdMapLookup/255/1", "resolve vs std::unordered_map, random order, 255 plugins"}});
}
