// The response curve as the Birth operator uses it (a 1024-entry table per
// curve and evaluation) and a full repaint of a curve-editor control.
#include "thinking_particles/curves/diagram_control.h"

#include <benchmark/benchmark.h>

namespace {

using CDLUtils::Bezier;

// Each key becomes three points: a handle 45 before it, the key, and a handle 45 after it at the
// same height. Key 1 fills points 3 to 5 with x = 855, 900 and 945, all at y = 1.
Bezier temperatureCurve() {
    Bezier b;
    b.flags = Bezier::kConstrained;
    const float keys[3][2] = {{720, 0}, {900, 1}, {1080, 0}};
    b.points.setSize(9);
    for (int k = 0; k < 3; ++k) {
        b.points.data[3 * k] = Bezier::Point(keys[k][0] - 45, keys[k][1]);
        b.points.data[3 * k + 1] = Bezier::Point(keys[k][0], keys[k][1]);
        b.points.data[3 * k + 2] = Bezier::Point(keys[k][0] + 45, keys[k][1]);
    }
    return b;
}

void BM_ResponseTable(benchmark::State& state) {
    Bezier b = temperatureCurve();
    float table[1024];
    for (auto _ : state) {
        // Dividing by 1023 puts the last entry exactly on 1800. Just entries 410 to 613 fall
        // between the outer keys at 720 and 1080.
        for (int k = 0; k < 1024; ++k) table[k] = b.valueAt(float(k) * 1800.0f / 1023.0f);
        benchmark::DoNotOptimize(table);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ResponseTable);

void BM_PaintControl(benchmark::State& state) {
    CDLUtils::CDiagramControl c;
    c.ResizeBackBuffer(int(state.range(0)), int(state.range(0)) * 3 / 4);
    c.markSize = 9;
    c.setAxisRange(0, 0, 1800, false, false);
    c.setAxisRange(1, -0.1f, 1.1f, false, false);
    // The curve is set and synced once before the loop, so the loop times OnPaint alone. The items
    // reported are pixels: 200 * 150 or 800 * 600.
    c.curve = temperatureCurve();
    c.syncCurve(true);
    for (auto _ : state) {
        c.OnPaint(nullptr);
        benchmark::DoNotOptimize(c.backBuffer.pixels[0]);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(c.backBuffer.width) * c.backBuffer.height);
}
BENCHMARK(BM_PaintControl)->Arg(200)->Arg(800);

}  // namespace

BENCHMARK_MAIN();
