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
                medians.insert(name);
            } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians.contains(name)) {
                times[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

// With `interleave`, the repetitions of all benchmarks run interleaved in random order, so that
// a slow spell of a shared machine falls on both sides of a ratio alike.
inline int run(int argc, char** argv, const std::vector<Pair>& pairs, bool interleave = false) {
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
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvex::bench
