#pragma once
// Runs the registered benchmarks and prints, for each (subject, baseline) pair, the subject's
// time per iteration as a ratio of the baseline's, both measured in the same run.
//
//   int main(int argc, char** argv) {
//       return orvex::bench::run(argc, argv, {{"BM_Library", "BM_Direct", "library / direct"}});
//   }
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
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
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

inline int run(int argc, char** argv, const std::vector<Pair>& pairs) {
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
