// CdlArray against std::vector on the same data: appending one element at a
// time, and searching a sorted array (findSorted against std::lower_bound).
// Each CdlArray run reports the ratio of its time to the std run of the same
// size as the counter "vs_std" (below 1: CdlArray is faster); a summary line
// follows the table.
#include "kelto_render_max/utils/cdl_array.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

class IntArray : public CDLUtils::CdlArray<int> {
public:
    bool compare(const int* a, const int* b) const override { return *a > *b; }
};

// Seconds per iteration of the std runs, by benchmark kind and size.
std::map<std::pair<std::string, long long>, double>& stdTimes() {
    static std::map<std::pair<std::string, long long>, double> times;
    return times;
}
// The last (measured) run of each kind and size; earlier calls only estimate
// the iteration count.
std::map<std::pair<std::string, long long>, std::string>& summary() {
    static std::map<std::pair<std::string, long long>, std::string> lines;
    return lines;
}

std::vector<int> sortedData(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i * 2;  // distinct, with gaps for misses
    return v;
}

std::vector<int> queries(int n) {
    std::mt19937 rng(12345);
    std::vector<int> q(4096);
    for (int& k : q) k = int(rng() % unsigned(2 * n));
    return q;
}

using Clock = std::chrono::steady_clock;

void record(benchmark::State& state, const std::string& kind, bool isStd, double seconds) {
    double perIter = seconds / double(state.iterations());
    auto key = std::make_pair(kind, (long long)state.range(0));
    if (isStd) {
        stdTimes()[key] = perIter;
        return;
    }
    auto found = stdTimes().find(key);
    if (found == stdTimes().end() || found->second <= 0) return;
    double ratio = perIter / found->second;
    state.counters["vs_std"] = ratio;
    char line[160];
    std::snprintf(line, sizeof(line), "%-8s n=%-8lld CdlArray / std = %.3f", kind.c_str(), (long long)state.range(0),
                  ratio);
    summary()[key] = line;
}

void BM_StdVectorAppend(benchmark::State& state) {
    const int n = int(state.range(0));
    auto start = Clock::now();
    for (auto _ : state) {
        std::vector<int> v;
        for (int i = 0; i < n; ++i) v.push_back(i);
        benchmark::DoNotOptimize(v.data());
    }
    record(state, "append", true, std::chrono::duration<double>(Clock::now() - start).count());
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_CdlArrayAppend(benchmark::State& state) {
    const int n = int(state.range(0));
    auto start = Clock::now();
    for (auto _ : state) {
        CDLUtils::CdlArray<int> a;
        for (int i = 0; i < n; ++i) a.setSize(a.count + 1, &i);
        benchmark::DoNotOptimize(a.data);
    }
    record(state, "append", false, std::chrono::duration<double>(Clock::now() - start).count());
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_StdLowerBound(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<int> v = sortedData(n);
    std::vector<int> q = queries(n);
    auto start = Clock::now();
    for (auto _ : state) {
        long long sum = 0;
        for (int k : q) sum += std::lower_bound(v.begin(), v.end(), k) - v.begin();
        benchmark::DoNotOptimize(sum);
    }
    record(state, "search", true, std::chrono::duration<double>(Clock::now() - start).count());
    state.SetItemsProcessed(state.iterations() * (long long)q.size());
}

void BM_CdlArrayFindSorted(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<int> v = sortedData(n);
    std::vector<int> q = queries(n);
    IntArray a;
    a.setSize(n, nullptr, true);
    std::copy(v.begin(), v.end(), a.data);
    auto start = Clock::now();
    for (auto _ : state) {
        long long sum = 0;
        for (int k : q) sum += a.findSorted(k, false);
        benchmark::DoNotOptimize(sum);
    }
    record(state, "search", false, std::chrono::duration<double>(Clock::now() - start).count());
    state.SetItemsProcessed(state.iterations() * (long long)q.size());
}

// The std runs are registered (and so run) before the CdlArray runs.
BENCHMARK(BM_StdVectorAppend)->Arg(1000)->Arg(100000);
BENCHMARK(BM_CdlArrayAppend)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdLowerBound)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_CdlArrayFindSorted)->Arg(1000)->Arg(1000000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nCdlArray time relative to std (below 1: CdlArray faster)\n");
    for (const auto& entry : summary()) std::printf("%s\n", entry.second.c_str());
    return 0;
}
