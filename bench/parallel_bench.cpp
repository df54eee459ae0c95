// The job system against OpenMP (GCC's libgomp) on the same machine:
//  - the cost of one empty run on all cores (start to wait) against an empty
//    `parallel for` with one iteration per thread;
//  - a compute-bound pass of 10^8 items from 1 thread to all cores, both ways.
// After the runs it prints the overhead ratio and the parallel efficiency
// (time on 1 thread / (time on N threads · N)) of both.
#include "bench/bench_util.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"

#include <benchmark/benchmark.h>

#if defined(_OPENMP)
#include <omp.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const long long kItems = 100000000;

int allCores() { return KUtils::getDefaultThreadCount(); }

const long long kBlock = 4096;
const long long kBlocks = (kItems + kBlock - 1) / kBlock;

// The same loop for both: a few multiply-adds per item of one block of 4096
// items, compute-bound, no memory traffic.
__attribute__((noinline)) double computeBlock(long long block) {
    const long long first = block * kBlock;
    const long long last = first + kBlock < kItems ? first + kBlock : kItems;
    float sum = 0.0f;
    for (long long i = first; i < last; ++i) {
        float x = float(i & 1023) * 0.001f;
        for (int k = 0; k < 8; ++k) x = x * 0.999f + 0.5f;
        sum += x;
    }
    return double(sum);
}

class EmptyJob : public CDLUtils::CdlParallel {
public:
    const char* getName() override { return "EmptyJob"; }
    void doParallelJob(CDLUtils::Job*) override {}
};

class ComputeJob : public CDLUtils::CdlParallel {
public:
    const char* getName() override { return "ComputeJob"; }
    // The job's range is a range of blocks; the abort poll comes every block
    // (4096 items).
    void doParallelJob(CDLUtils::Job* job) override {
        double sum = 0.0;
        for (long long b = job->start; b < job->end; ++b) {
            if (isAborted()) break;
            sum += computeBlock(b);
        }
        sums[size_t(job->threadIndex)] = sum;
    }
    std::vector<double> sums = std::vector<double>(1024, 0.0);
};

void BM_CdlParallelEmptyRun(benchmark::State& state) {
    EmptyJob job;
    if (!job.initThreads(allCores())) {
        state.SkipWithError("no jobs");
        return;
    }
    for (auto _ : state) job.run(0);
    state.counters["threads"] = job.threads;
}
BENCHMARK(BM_CdlParallelEmptyRun)->UseRealTime()->Repetitions(5);

void BM_OpenMPEmptyParallelFor(benchmark::State& state) {
#if defined(_OPENMP)
    const int threads = allCores();
    for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int i = 0; i < threads; ++i) benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
#else
    state.SkipWithError("built without OpenMP");
#endif
}
BENCHMARK(BM_OpenMPEmptyParallelFor)->UseRealTime()->Repetitions(5);

void BM_CdlParallelCompute(benchmark::State& state) {
    ComputeJob job;
    const int threads = int(state.range(0));
    if (!job.initThreads(threads) || !job.splitRange(kBlocks)) {
        state.SkipWithError("no jobs");
        return;
    }
    for (auto _ : state) {
        job.run(0);
        double total = 0;
        for (int t = 0; t < threads; ++t) total += job.sums[size_t(t)];
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_OpenMPCompute(benchmark::State& state) {
#if defined(_OPENMP)
    const int threads = int(state.range(0));
    for (auto _ : state) {
        double total = 0.0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : total)
        for (long long b = 0; b < kBlocks; ++b) total += computeBlock(b);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
#else
    state.SkipWithError("built without OpenMP");
#endif
}

void threadCounts(benchmark::internal::Benchmark* b) {
    const int all = allCores();
    for (int t = 1; t < all; t *= 2) b->Arg(t);
    b->Arg(all);
}
BENCHMARK(BM_CdlParallelCompute)->Apply(threadCounts)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_OpenMPCompute)->Apply(threadCounts)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

using bench_util::SummaryReporter;

void printSummary(const SummaryReporter& r) {
    const int all = allCores();
    const double cdlEmpty = r.find("BM_CdlParallelEmptyRun");
    const double ompEmpty = r.find("BM_OpenMPEmptyParallelFor");
    std::printf("\nSummary on %d threads\n", all);
    if (cdlEmpty > 0 && ompEmpty > 0)
        std::printf("  empty run: CdlParallel %.2f us, OpenMP %.2f us, ratio %.2f (aim: at most 2)\n", cdlEmpty * 1e6,
                    ompEmpty * 1e6, cdlEmpty / ompEmpty);
    for (const char* kind : {"BM_CdlParallelCompute", "BM_OpenMPCompute"}) {
        const double one = r.find(std::string(kind) + "/1");
        const double many = r.find(std::string(kind) + "/" + std::to_string(all));
        if (one > 0 && many > 0)
            std::printf("  %s: 1 thread %.1f ms, %d threads %.1f ms, speed-up %.2f, efficiency %.0f%% (aim: 85%%)\n",
                        kind + 3, one * 1e3, all, many * 1e3, one / many, 100.0 * one / (many * all));
    }
    // Where the machine itself does not scale, both fall short alike: the
    // time ratio at each thread count shows what the job system adds.
    std::printf("  compute time CdlParallel / OpenMP:");
    std::vector<int> counts;
    for (int t = 1; t < all; t *= 2) counts.push_back(t);
    counts.push_back(all);
    for (int t : counts) {
        const double cdl = r.find("BM_CdlParallelCompute/" + std::to_string(t));
        const double omp = r.find("BM_OpenMPCompute/" + std::to_string(t));
        if (cdl > 0 && omp > 0) std::printf(" %d: %.2f", t, cdl / omp);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) { return bench_util::runWithSummary(argc, argv, printSummary); }
