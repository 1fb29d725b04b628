#pragma once
// Runs the registered benchmarks and prints, for each (subject, baseline) pair, the subject's
// time per iteration as a ratio of the baseline's, both measured in the same run (a benchmark
// registered with repetitions by the median of its repetitions).
//
//   int main(int argc, char** argv) {
//       return orvex::bench::run(argc, argv, {{"BM_Library", "BM_Direct", "library / direct"}});
//   }
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvex::bench {

struct Pair {
    std::string subject;
    std::string baseline;
    std::string label;
    bool throughput = false;  // print baseline/subject (a speed ratio) instead of subject/baseline
};

// A counter of one benchmark printed after the ratios, multiplied by `scale`.
struct Rate {
    std::string benchmark;
    std::string counter;
    std::string label;
    double scale = 1;
    std::string unit;
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // A benchmark run with repetitions counts by its median, which one burst of noise on a
        // shared machine does not move; without repetitions, by its one run.
        for (const auto& r : runs) {
            std::string name = r.run_name.str();
            if (const auto at = name.find("/repeats:"); at != std::string::npos) name.erase(at);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[name] = r.GetAdjustedRealTime();
                counters[name] = r.counters;
                medians.insert(name);
            } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians.contains(name)) {
                times[name] = r.GetAdjustedRealTime();
                counters[name] = r.counters;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, benchmark::UserCounters> counters;
    std::set<std::string> medians;
};

// With `interleave`, the repetitions of all benchmarks run interleaved in random order, so that
// a slow spell of a shared machine falls on both sides of a ratio alike.
inline int run(int argc, char** argv, const std::vector<Pair>& pairs, bool interleave = false,
               const std::vector<Rate>& rates = {}) {
    std::vector<char*> args(argv, argv + argc);
    std::string flag = "--benchmark_enable_random_interleaving=true";
    if (interleave) args.insert(args.begin() + 1, flag.data());
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& p : pairs) {
        auto s = reporter.times.find(p.subject);
        auto b = reporter.times.find(p.baseline);
        if (s == reporter.times.end() || b == reporter.times.end() || s->second <= 0 || b->second <= 0) continue;
        const double ratio = p.throughput ? b->second / s->second : s->second / b->second;
        std::printf("ratio %s: %.3f\n", p.label.c_str(), ratio);
    }
    for (const auto& r : rates) {
        auto b = reporter.counters.find(r.benchmark);
        if (b == reporter.counters.end()) continue;
        auto c = b->second.find(r.counter);
        if (c == b->second.end()) continue;
        std::printf("%s: %.1f %s\n", r.label.c_str(), double(c->second) * r.scale, r.unit.c_str());
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvex::bench
