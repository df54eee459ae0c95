// A 256^3 cache frame with four grid channels (smoke, temperature, velocity X,
// fuel; smoke-like data inside a ball, zero outside) and one particle system
// of 10^6 particles (positions, velocities, IDs), written as a .qer file with
// the test writer. The .qer reader reads it header only and whole, the whole
// read followed by the decoding of every grid channel, and then of every
// particle channel. Side by side, OpenVDB reads the same content from a .vdb
// file through io::File, delayed loading off, so that every voxel and point
// is in memory: the four grids as the .qer gives them back (active where
// nonzero) and the particles as a point grid with the same positions,
// velocities and IDs, written with its default compression. The summary
// prints the ratios (aim: the .qer frame ready in memory at least 2x faster
// than OpenVDB).
#include "bench/bench_util.h"
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/qer_reader.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tools/cachegen/qer_writer.h"

#include <benchmark/benchmark.h>

#ifdef QER_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/points/PointAttribute.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/tools/PointIndexGrid.h>
#endif

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace qer = cachegen::qer;

const int kSize = 256;
const size_t kCells = size_t(kSize) * kSize * kSize;
const int kParticles = 1000000;
const int kGridChannels[4] = {2, 1, 4, 10};
// Particle channel types: positions, velocities, IDs (two words each).
const int kParticleChannels[3] = {0, 1, 10};
const char* const kGridNames[4] = {"smoke", "temperature", "velx", "fuel"};

float hashNoise(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return float(h & 0xFFFF) / 65535.0f;
}

// Channel c at cell (x, y, z): smooth inside a ball of radius 100, 0 outside.
float cellValue(int c, int x, int y, int z) {
    float dx = float(x - 128), dy = float(y - 128), dz = float(z - 128);
    float r = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (r > 100.0f) return 0.0f;
    float fall = 1.0f - r / 100.0f;
    switch (c) {
        case 0: return fall * (0.8f + 0.2f * std::sin(float(x) * 0.1f) * std::cos(float(z) * 0.07f));
        case 1: return 300.0f * fall + 20.0f * std::sin(float(y) * 0.05f);
        case 2: return 2.0f * std::sin(float(x + y) * 0.03f) * fall;
        default: return fall > 0.5f ? 1.0f : fall * 2.0f;
    }
}

void usePool();

struct Files {
    std::string dir;
    std::string qer;
    std::string vdb;
    bool ready = false;
    bool vdbReady = false;
};

Files& files() {
    static Files f;
    if (f.ready) return f;
    f.dir = (std::filesystem::temp_directory_path() / ("qer_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(f.dir);
    f.qer = f.dir + "/frame.qer";
    f.vdb = f.dir + "/frame.vdb";

    qer::FileContent content;
    content.version = 6;
    content.gridSize = {kSize, kSize, kSize};
    int32_t mask = 0;
    for (int c = 0; c < 4; ++c) {
        qer::GridChannel g;
        g.number = kGridChannels[c];
        g.values.resize(kCells);
        for (int z = 0; z < kSize; ++z)
            for (int y = 0; y < kSize; ++y)
                for (int x = 0; x < kSize; ++x)
                    g.values[size_t(x) + size_t(kSize) * (size_t(y) + size_t(kSize) * size_t(z))] = cellValue(c, x, y, z);
        g.packing = qer::CodecPacking::quantised(1000.0f, 0.0f, 1, kSize);
        mask |= 1 << g.number;
        content.gridChannels.push_back(std::move(g));
    }
    content.channelMask = mask;
    content.particleStore = qer::ParticleStore::Record13;
    qer::ParticleSystem s;
    s.name = "liquid";
    s.particleCount = kParticles;
    qer::ParticleChannel pos, vel;
    pos.type = 0;
    vel.type = 1;
    pos.values.resize(size_t(kParticles) * 3);
    vel.values.resize(size_t(kParticles) * 3);
    for (int i = 0; i < kParticles; ++i)
        for (int k = 0; k < 3; ++k) {
            pos.values[size_t(i) * 3 + size_t(k)] = 28.0f + 200.0f * hashNoise(uint32_t(i * 3 + k));
            vel.values[size_t(i) * 3 + size_t(k)] = hashNoise(uint32_t(i * 7 + k)) - 0.5f;
        }
    pos.codec = qer::CodecPacking::quantised(1000.0f, 0.0f, 0, 32);
    vel.codec = qer::CodecPacking::quantised(1000.0f, 0.0f, 0, 32);
    s.channels = {pos, vel};
    for (int i = 0; i < kParticles; ++i) s.ids.push_back(uint64_t(i) * 3 + 1);
    content.particleSystems = {s};
    content.describeSystems = true;  // chunk 1000, as the simulator writes it
    if (!qer::writeQerFile(f.qer, content)) {
        std::fprintf(stderr, "qer_bench: cannot write %s\n", f.qer.c_str());
        std::exit(1);
    }
    std::printf("qer file: %.1f MB\n", double(std::filesystem::file_size(f.qer)) / 1e6);

#ifdef QER_BENCH_OPENVDB
    // The .vdb gets what the .qer gives back: its decoded grids and particles.
    usePool();
    CindralFrameData* frame = new CindralFrameData();
    CindralFramePartSys* system = nullptr;
    const void* particle[3] = {};
    bool decoded = ImportQer(f.qer.c_str(), frame, true, false, nullptr) == kQerRead &&
                   (system = frame->getParticleSystem(0)) != nullptr && system->getNumParticles() == kParticles;
    for (int k = 0; decoded && k < 3; ++k) decoded = (particle[k] = system->getChannelData(kParticleChannels[k], false));
    for (int c = 0; decoded && c < 4; ++c) decoded = frame->getChannel(kGridChannels[c]).denseValues() != nullptr;
    if (!decoded) {
        std::fprintf(stderr, "qer_bench: cannot decode %s\n", f.qer.c_str());
        std::exit(1);
    }
    openvdb::initialize();
    openvdb::GridPtrVec grids;
    for (int c = 0; c < 4; ++c) {
        openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
        grid->setName(kGridNames[c]);
        openvdb::FloatGrid::Accessor acc = grid->getAccessor();
        const float* v = frame->getChannel(kGridChannels[c]).denseValues();
        for (int z = 0; z < kSize; ++z)
            for (int y = 0; y < kSize; ++y)
                for (int x = 0; x < kSize; ++x) {
                    float value = v[size_t(x) + size_t(kSize) * (size_t(y) + size_t(kSize) * size_t(z))];
                    if (value != 0.0f) acc.setValue(openvdb::Coord(x, y, z), value);
                }
        grids.push_back(grid);
    }
    {
        // Points in the grids' space, about eight to a voxel of 4 cells.
        std::vector<openvdb::Vec3f> positions(kParticles), velocities(kParticles);
        std::vector<int64_t> ids(kParticles);
        const float* p = static_cast<const float*>(particle[0]);
        const float* v = static_cast<const float*>(particle[1]);
        for (size_t i = 0; i < size_t(kParticles); ++i) {
            positions[i] = openvdb::Vec3f(p[i * 3], p[i * 3 + 1], p[i * 3 + 2]);
            velocities[i] = openvdb::Vec3f(v[i * 3], v[i * 3 + 1], v[i * 3 + 2]);
            std::memcpy(&ids[i], static_cast<const char*>(particle[2]) + i * 8, 8);
        }
        using namespace openvdb::points;
        openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(4.0);
        PointAttributeVector<openvdb::Vec3f> positionList(positions), velocityList(velocities);
        PointAttributeVector<int64_t> idList(ids);
        openvdb::tools::PointIndexGrid::Ptr index =
            openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(positionList, *transform);
        PointDataGrid::Ptr points = createPointDataGrid<NullCodec, PointDataGrid>(*index, positionList, *transform);
        appendAttribute<openvdb::Vec3f>(points->tree(), "v");
        populateAttribute(points->tree(), index->tree(), "v", velocityList);
        appendAttribute<int64_t>(points->tree(), "id");
        populateAttribute(points->tree(), index->tree(), "id", idList);
        points->setName("liquid");
        grids.push_back(points);
    }
    delete frame;
    openvdb::io::File out(f.vdb);
    out.write(grids);
    out.close();
    std::printf("vdb file: %.1f MB\n", double(std::filesystem::file_size(f.vdb)) / 1e6);
    f.vdbReady = true;
#endif
    f.ready = true;
    return f;
}

struct Pool {
    Pool() {
        manager = KUtils::createThreadManager();
        if (manager) CDLUtils::setGlobalThreadManager(manager);
    }
    KUtils::WinThreadManager* manager = nullptr;
};

void usePool() { static Pool pool; }

void BM_QerHeaderOnly(benchmark::State& state) {
    Files& f = files();
    usePool();
    for (auto _ : state) {
        CindralFrameData* frame = new CindralFrameData();
        if (ImportQer(f.qer.c_str(), frame, true, true, nullptr) != kQerRead) {
            delete frame;
            state.SkipWithError("header read failed");
            return;
        }
        benchmark::DoNotOptimize(frame->gridSize[0]);
        delete frame;
    }
}
BENCHMARK(BM_QerHeaderOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

// Arg 0: the read alone; 1: the read and the decoding of every grid channel
// (particle channels stay packed until read); 2: also every particle
// channel read once.
void BM_QerWhole(benchmark::State& state) {
    Files& f = files();
    usePool();
    for (auto _ : state) {
        CindralFrameData* frame = new CindralFrameData();
        if (ImportQer(f.qer.c_str(), frame, true, false, nullptr) != kQerRead) {
            delete frame;
            state.SkipWithError("read failed");
            return;
        }
        if (state.range(0)) {
            for (int c : kGridChannels) {
                if (!frame->getChannel(c).valid) {
                    delete frame;
                    state.SkipWithError("channel decoding failed");
                    return;
                }
            }
        }
        if (state.range(0) > 1) {
            CindralFramePartSys* s = frame->getParticleSystem(0);
            bool read = s != nullptr;
            for (int k = 0; read && k < 3; ++k) read = s->getChannelData(kParticleChannels[k], false) != nullptr;
            if (!read) {
                delete frame;
                state.SkipWithError("particle channel decoding failed");
                return;
            }
        }
        benchmark::DoNotOptimize(frame->getChannel(2).data);
        delete frame;
    }
}
BENCHMARK(BM_QerWhole)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

#ifdef QER_BENCH_OPENVDB
void BM_OpenVdbRead(benchmark::State& state) {
    Files& f = files();
    for (auto _ : state) {
        openvdb::io::File in(f.vdb);
        in.open(false);  // no delayed loading: every voxel is read
        openvdb::GridPtrVecPtr grids = in.getGrids();
        in.close();
        if (!grids || grids->size() != 5) {
            state.SkipWithError("vdb read failed");
            return;
        }
        benchmark::DoNotOptimize(grids->front().get());
    }
}
BENCHMARK(BM_OpenVdbRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
#endif

void printSummary(const bench_util::SummaryReporter& r) {
    const double header = r.find("BM_QerHeaderOnly"), read = r.find("BM_QerWhole/0"), ready = r.find("BM_QerWhole/1");
    std::printf("\nBest of the repetitions (ms)\n");
    std::printf("  .qer header only            %8.2f\n", header * 1e3);
    std::printf("  .qer whole read             %8.2f\n", read * 1e3);
    const double all = r.find("BM_QerWhole/2");
    std::printf("  .qer read + grids decoded   %8.2f\n", ready * 1e3);
    std::printf("  ... + particles read        %8.2f\n", all * 1e3);
#ifdef QER_BENCH_OPENVDB
    const double vdb = r.find("BM_OpenVdbRead");
    std::printf("  OpenVDB grids + points      %8.2f\n", vdb * 1e3);
    std::printf("  (both files hold the four grids and the 10^6 particles)\n");
    if (ready > 0 && vdb > 0)
        std::printf("  OpenVDB / .qer frame ready in memory: %.2fx (aim: at least 2x; particles still packed)\n",
                    vdb / ready);
    if (all > 0 && vdb > 0) std::printf("  OpenVDB / .qer with every particle channel read: %.2fx\n", vdb / all);
#else
    std::printf("  (built without OpenVDB: no peer)\n");
#endif
    std::error_code e;
    std::filesystem::remove_all(files().dir, e);
}

}  // namespace

int main(int argc, char** argv) { return bench_util::runWithSummary(argc, argv, printSummary); }
