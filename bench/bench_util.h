// Shared by the benchmarks that print a summary after their runs: a console
// reporter that keeps the best time of every benchmark, and a main that runs
// the benchmarks with the global thread manager installed.
#pragma once

#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_util {

// Keeps the best real time per iteration of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                // The best of the repetitions: other work on the machine only
                // ever adds time.
                const double t = run.real_accumulated_time / double(run.iterations);
                const std::string name = nameOf(run);
                auto it = seconds.find(name);
                if (it == seconds.end() || t < it->second) seconds[name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // The best seconds per iteration of "function/args", 0 when it did not run.
    double find(const std::string& name) const {
        auto it = seconds.find(name);
        return it == seconds.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> seconds;

private:
    // "function/args", without the repetition and time-type parts.
    static std::string nameOf(const Run& run) {
        const benchmark::BenchmarkName& n = run.run_name;
        return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
    }
};

// The body of a benchmark's main: runs the benchmarks the arguments select
// with a thread manager installed as the global one, then prints the summary.
inline int runWithSummary(int argc, char** argv, void (*printSummary)(const SummaryReporter&)) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KUtils::WinThreadManager* pool = KUtils::createThreadManager();
    if (!pool) {
        std::fprintf(stderr, "no thread pool\n");
        return 1;
    }
    CDLUtils::setGlobalThreadManager(pool);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    CDLUtils::releaseGlobalThreadManager();
    KUtils::destroyThreadManager(pool);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_util
