// The displacement pass on all threads: the cosine spectrum's forward and
// inverse transform of a side^3 float grid, mode 1 (smoothed surface points
// and normals, seven filtered grids) and mode 2 (the inverse map) on a
// sphere's surface channel, for sides 200 and 400. Mode 1 at 400^3 needs
// about 4 GB and half a minute per run, so it is left out. Prints cells per
// second.
#include "bench/bench_util.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/volume_shader/cos_spectrum.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

// The displacement texture: a linear ramp in uvw, so evaluating it adds little to the measured
// time. The second argument is ignored.
KUtils::AColor waves(const KUtils::Vector& uvw, const KUtils::Vector&) {
    return KUtils::AColor(0.3f * uvw.x, -0.2f * uvw.y, 0.4f * uvw.z, 1.0f);
}

// The shader is owned here, but frame is a raw pointer that main has to release, after the shader
// that was set up with it.
struct Volume {
    CindralFrameData* frame = nullptr;
    std::unique_ptr<fixtures::TestVolumeShader> shader;
};
std::map<int, Volume> g_volumes;

// Returns the volume for this side, building it on first use. The map keeps it, so the mode 1 and
// mode 2 runs at side 200 share one shader and its grid.
fixtures::TestVolumeShader* shaderOf(int side) {
    Volume& v = g_volumes[side];
    if (v.shader) return v.shader.get();
    const int size[3] = {side, side, side};
    const float c = 0.5f * float(side);
    // The sphere sits in the middle with a radius of 0.4 sides, 80 cells at side 200. The surface
    // slot below reads ChT, the one channel requested here.
    v.frame = fixtures::makeSphere(size, KUtils::Vector(c, c, c), 0.4f * float(side), 1000.0f,
                                       {GridChannels::ChT});
    if (!v.frame) return nullptr;
    v.shader.reset(new fixtures::TestVolumeShader());
    fixtures::ShaderSetup setup;
    setup.frame = v.frame;
    setup.slotChannel[VolumeShader::kSlotSurface] = GridChannels::ChT;
    setup.settings.surfaceLevel = 500.0f;
    setup.settings.sampler = 1;
    if (!fixtures::prepareShader(*v.shader, setup)) return nullptr;
    v.shader->textures[VolumeShader::kTexDisplacement] = waves;
    return v.shader.get();
}

void BM_Spectrum(benchmark::State& state) {
    const int side = int(state.range(0));
    const int size[3] = {side, side, side};
    // Widening the first factor keeps the product in size_t; side 400 gives 64 million floats, or
    // 256 MB.
    std::vector<float> grid(size_t(side) * side * side);
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = float(i % 977) * 0.001f;
    CDLUtils::CosSpectrum<3> spectrum;
    for (auto _ : state) {
        // readBack runs only if setup succeeded. Both use the same grid, so an iteration starts
        // from what the one before left there.
        if (!spectrum.setup(grid.data(), size) || !spectrum.readBack(grid.data(), size)) {
            state.SkipWithError("spectrum failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(grid.size()));
}

void BM_Displacement(benchmark::State& state) {
    const int side = int(state.range(0));
    fixtures::TestVolumeShader* shader = shaderOf(side);
    if (!shader) {
        state.SkipWithError("no volume");
        return;
    }
    // Set on each run because the shader is shared between the modes and still holds the previous
    // run's choice.
    shader->settings.displacementMode = int(state.range(1));
    for (auto _ : state) {
        // A true result means the pass stopped early, the reverse of the spectrum calls above.
        if (shader->prepareDisplacement(true)) {
            state.SkipWithError("displacement stopped");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * shader->cellCount());
    // The shader lives on in g_volumes until main ends, so its result grids are freed here to keep
    // them from taking memory during later runs.
    shader->displacementSource.freeData();
    shader->displacementNormals.freeData();
}

// The cell counts are written out by hand and must match the side in the name: 8e6 is 200^3 and
// 64e6 is 400^3. A row that didn't run has time 0 and is skipped. For example, 8e6 cells in 0.5 s
// print 16.00.
void printSummary(const bench_util::SummaryReporter& r) {
    std::printf("\nDisplacement, all threads: cells per second (millions)\n");
    struct Row {
        const char* label;
        const char* name;
        double cells;
    } rows[] = {
        {"spectrum forward + inverse 200^3", "BM_Spectrum/200", 8e6},
        {"spectrum forward + inverse 400^3", "BM_Spectrum/400", 64e6},
        {"mode 1 (smoothed normals) 200^3", "BM_Displacement/200/1", 8e6},
        {"mode 2 (inverse map) 200^3", "BM_Displacement/200/2", 8e6},
        {"mode 2 (inverse map) 400^3", "BM_Displacement/400/2", 64e6},
    };
    for (const Row& row : rows) {
        const double t = r.find(row.name);
        if (t > 0) std::printf("  %-36s %10.2f\n", row.label, row.cells / t / 1e6);
    }
}

}  // namespace

// A fixed count of two iterations skips the library's search for a suitable number, which would
// repeat these slow passes. The summary's names leave out the iteration and real-time suffixes, as
// nameOf does.
BENCHMARK(BM_Spectrum)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Displacement)
    ->Args({200, 1})
    ->Args({200, 2})
    ->Args({400, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

int main(int argc, char** argv) {
    const int result = bench_util::runWithSummary(argc, argv, printSummary);
    // Runs after the summary, when the volumes are no longer needed. The shader goes first because
    // it was set up with a pointer to the frame.
    for (auto& v : g_volumes) {
        v.second.shader.reset();
        if (v.second.frame) releaseFrameData(v.second.frame);
    }
    return result;
}
