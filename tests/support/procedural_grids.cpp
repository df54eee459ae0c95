/*
 * Builds cache frames with computed contents, and triangle meshes that rays can be tested against.
 * The dense makers share makeDenseFrame and differ in the function that gives a cell its value;
 * the plume copies arrays from the generator, and the blobs take a round trip through a file and
 * the importer. Whichever way a frame is filled, it leaves through registered, which takes the
 * registry's reference. Until then the maker owns the frame and deletes it on failure.
 */
#include "tests/support/procedural_grids.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/cache/grid_channel.h"
#include "tests/support/temp_dir.h"
#include "tools/cachegen/procedural_plume.h"

#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

using KUtils::Vector;

namespace test_support {

namespace {

const float kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

// Takes over the frame: if the registry refuses it, the frame is deleted here, so callers must not
// touch their pointer after a null result.
CindralFrameData* registered(CindralFrameData* frame) {
    if (!frame) return nullptr;
    if (!acquireFrameData(frame)) {
        delete frame;
        return nullptr;
    }
    return frame;
}

}  // namespace

// The value function may be called from several threads at once on large grids, so it must not
// change shared state without its own locking. Cells are stored x fastest: in a 4 x 3 x 2 grid,
// cell (1, 2, 1) is at 1 + 4 * (2 + 3 * 1) = 21.
CindralFrameData* makeDenseFrame(const int size[3], const std::vector<int>& channels, const CellValue& value) {
    CindralFrameData* frame = new CindralFrameData();
    if (!frame) return nullptr;
    for (int a = 0; a < 3; ++a) frame->gridSize[a] = size[a];
    std::memcpy(frame->transform, kIdentity, sizeof kIdentity);
    const long long nx = size[0], ny = size[1];
    for (int ch : channels) {
        float* v = cdlAttachDenseChannel(&frame->channels[ch], frame->gridSize);
        if (!v) {
            delete frame;
            return nullptr;
        }
        frame->channelMask |= 1 << ch;
        // Large grids are filled by slices on several threads.
        const long long cells = nx * ny * size[2];
        // The limit is 262144 cells, so a 64 x 64 x 64 grid is the first cube to be split.
        // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
        const int threads = cells < (1 << 18)
                                ? 1
                                : int(std::min<unsigned>(std::max(std::thread::hardware_concurrency(), 1u), 64u));
        // Slices are dealt out in turn: with 4 threads, worker 1 fills z = 1, 5, 9 and so on. No
        // two workers write the same cell, so no lock is needed.
        auto fill = [&, v, ch](int first) {
            for (int z = first; z < size[2]; z += threads)
                for (int y = 0; y < size[1]; ++y)
                    for (int x = 0; x < size[0]; ++x) v[x + nx * (y + ny * z)] = value(ch, x, y, z);
        };
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t) workers.emplace_back(fill, t);
        // The calling thread does share 0 itself. The joins must come before this pass of the loop
        // ends, because fill refers to locals such as threads and nx.
        fill(0);
        for (std::thread& w : workers) w.join();
    }
    return registered(frame);
}

// A lo above hi on some axis matches no cell and gives a frame of zeros.
CindralFrameData* makeUniformBox(const int size[3], const int lo[3], const int hi[3], float value,
                                 const std::vector<int>& channels) {
    const int l[3] = {lo[0], lo[1], lo[2]}, h[3] = {hi[0], hi[1], hi[2]};
    return makeDenseFrame(size, channels, [=](int, int x, int y, int z) {
        const bool inside = x >= l[0] && x <= h[0] && y >= l[1] && y <= h[1] && z >= l[2] && z <= h[2];
        return inside ? value : 0.0f;
    });
}

// The centre is in cell indices. With radius 4 and value 2, a cell at distance 1 gets 2 * (1 -
// 1/4) = 1.5. Radius 0 fails the comparison for each cell, so the division by it is not reached.
CindralFrameData* makeSphere(const int size[3], const Vector& centre, float radius, float value,
                             const std::vector<int>& channels) {
    return makeDenseFrame(size, channels, [=](int, int x, int y, int z) {
        const Vector d = Vector(float(x), float(y), float(z)) - centre;
        const float r = std::sqrt(KUtils::dot(d, d));
        return r < radius ? value * (1.0f - r / radius) : 0.0f;
    });
}

CindralFrameData* makeFirePlume(const int size[3], uint32_t seed) {
    cachegen::PlumeOptions options;
    options.size = {{size[0], size[1], size[2]}};
    // Seeds that differ by a multiple of 1000 give the same plume: 1 and 1001 both pick frame 13.
    options.frame = 12 + int32_t(seed % 1000);  // a fully risen plume
    cachegen::PlumeFrame plume;
    if (!cachegen::makePlume(options, &plume)) return nullptr;
    CindralFrameData* frame = new CindralFrameData();
    if (!frame) return nullptr;
    for (int a = 0; a < 3; ++a) frame->gridSize[a] = size[a];
    std::memcpy(frame->transform, plume.transform.data(), sizeof frame->transform);
    frame->secondsPerFrame = plume.secondsPerFrame;
    // One diagonal element stands for all three axes, so this relies on a uniform scale. If it is
    // 8, a velocity of 0.5 is stored as 4 cells per second.
    const float cellsPerUnit = plume.transform[0];
    // The pointer to member lets a single loop read each array of the plume; scale is 1 for the
    // channels that need no change of unit.
    struct Source {
        int channel;
        std::vector<float> cachegen::PlumeFrame::*values;
        float scale;
    };
    const Source sources[] = {
        {GridChannels::ChT, &cachegen::PlumeFrame::temperature, 1.0f},
        {GridChannels::ChSmoke, &cachegen::PlumeFrame::smoke, 1.0f},
        {GridChannels::ChFuel, &cachegen::PlumeFrame::fuel, 1.0f},
        {GridChannels::ChVelX, &cachegen::PlumeFrame::velX, cellsPerUnit},
        {GridChannels::ChVelY, &cachegen::PlumeFrame::velY, cellsPerUnit},
        {GridChannels::ChVelZ, &cachegen::PlumeFrame::velZ, cellsPerUnit},
    };
    for (const Source& source : sources) {
        std::vector<float>& values = plume.*source.values;
        float* v = cdlAttachDenseChannel(&frame->channels[source.channel], frame->gridSize);
        // The copy below runs for values.size() cells, so a generator array of another length must
        // be refused before it is used.
        if (!v || values.size() != plume.cellCount()) {
            delete frame;
            return nullptr;
        }
        for (size_t i = 0; i < values.size(); ++i) v[i] = values[i] * source.scale;
        frame->channelMask |= 1 << source.channel;
        std::vector<float>().swap(values);  // large grids: one copy at a time
    }
    return registered(frame);
}

// The load is tried once and its outcome kept, so a failed load is not retried later in the
// process. call_once also makes threads that arrive during the load wait for its result.
bool loadSparseImport() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        openvdb::initialize();
        ready = (CacheIO::initCacheIO(CacheIO::kOpenVDB, EMBERON_IMPORTLIBS_DIR, EMBERON_IMPORTLIBS_SUFFIX) &
                 CacheIO::kOpenVDB) != 0;
    });
    return ready && CacheIO::openVDBReady();
}

// Scatters the blobs, samples their sum into one grid per channel, writes the grids to path and
// imports that file. The check for the importer comes first, so no file is written when it cannot
// be read back.
CindralFrameData* makeSparseBlobs(const std::string& path, const int size[3], int blobs, uint32_t seed,
                                  const std::vector<int>& channels) {
    if (!loadSparseImport()) return nullptr;
    struct Blob {
        Vector centre;
        float radius;
        float weight;
    };
    // The draws run in a fixed order for each blob: three centre coordinates, radius, weight.
    // Adding or moving a draw changes the blobs that existing seeds produce.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Blob> list;
    for (int i = 0; i < blobs; ++i) {
        Blob b;
        for (int a = 0; a < 3; ++a) b.centre[a] = unit(rng) * float(size[a] - 1);
        // The radius runs from 1.5 up to a quarter of the shortest side more: for 64 x 32 x 48
        // cells, from 1.5 to 9.5.
        b.radius = 1.5f + unit(rng) * 0.25f * float(std::min(size[0], std::min(size[1], size[2])));
        b.weight = 0.5f + unit(rng);
        list.push_back(b);
    }
    // OpenVDB's work stays on this thread (its thread pool is not seen by
    // the thread sanitizer); the grids are gone when the file is written.
    std::string mapping;
    const bool written = tbb::task_arena(1).execute([&] {
        openvdb::GridPtrVec grids;
        for (int ch : channels) {
            openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
            grid->setName("ch" + std::to_string(ch));
            openvdb::FloatGrid::Accessor acc = grid->getAccessor();
            for (int z = 0; z < size[2]; ++z)
                for (int y = 0; y < size[1]; ++y)
                    for (int x = 0; x < size[0]; ++x) {
                        // Overlapping blobs add up, so a cell can exceed the largest single weight
                        // of 1.5. The channel factor is 1.1 for channel 1 and 2 for channel 10.
                        // Cells that stay at 0 are not set, which keeps the grid sparse.
                        float value = 0.0f;
                        for (const Blob& b : list) {
                            const Vector d = Vector(float(x), float(y), float(z)) - b.centre;
                            const float r = std::sqrt(KUtils::dot(d, d));
                            if (r < b.radius)
                                value += b.weight * (1.0f - r / b.radius) * (1.0f + 0.1f * float(ch));
                        }
                        if (value != 0.0f) acc.setValue(openvdb::Coord(x, y, z), value);
                    }
            // The corners keep the grid's box at the whole size.
            acc.setValueOn(openvdb::Coord(0, 0, 0), 0.0f);
            // This comes after the fill, so a blob that reaches one of these two corners has its
            // value there replaced by 0.
            acc.setValueOn(openvdb::Coord(size[0] - 1, size[1] - 1, size[2] - 1), 0.0f);
            grids.push_back(grid);
            // Pairs each channel number with its grid name for the importer; channels 1 and 10
            // give "1,ch1;10,ch10;". The names must match those given to setName.
            mapping += std::to_string(ch) + ",ch" + std::to_string(ch) + ";";
        }
        // An exception from the write becomes a plain false, and so a null frame, instead of
        // leaving the arena and ending the test.
        try {
            openvdb::io::File file(path);
            file.write(grids);
            file.close();
        } catch (...) {
            return false;
        }
        return true;
    });
    if (!written) return nullptr;
    // Has to be a named object: a temporary would be destroyed at the end of this statement,
    // before importVDB runs.
    ScopedEnv mode("OPENVDBIO_MODE", "sparse");
    CindralFrameData* frame = new CindralFrameData();
    if (!frame) return nullptr;
    if (CacheIO::importVDB(path.c_str(), frame, mapping.c_str(), false, nullptr) != 0) {
        delete frame;
        return nullptr;
    }
    return registered(frame);
}

// Reads through readGridCell and not the raw storage, so a dense and a sparse channel can be
// compared value by value.
std::vector<float> cellValues(const GridChannelProxy<float>& channel) {
    std::vector<float> out;
    if (!channel.data) return out;
    const long long n = gridCellCount(*channel.data);
    out.resize(size_t(n));
    for (long long i = 0; i < n; ++i) out[size_t(i)] = readGridCell(*channel.data, i);
    return out;
}

// ---------------------------------------------------------------------------

namespace {
inline Vector cross(const Vector& a, const Vector& b) {
    return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
}  // namespace

// Appends two triangles for each of the six faces. lo must lie below hi: swapping them on one axis
// turns the faces inward and exchanges the hit codes of intersect. Call build after the last box.
void GizmoMesh::addBox(const Vector& lo, const Vector& hi) {
    const Vector centre = (lo + hi) * 0.5f, half = (hi - lo) * 0.5f;
    const Vector axes[3] = {Vector(half.x, 0, 0), Vector(0, half.y, 0), Vector(0, 0, half.z)};
    for (int f = 0; f < 3; ++f)
        for (int sign = -1; sign <= 1; sign += 2) {
            const Vector n = axes[f] * float(sign);
            Vector u = axes[(f + 1) % 3], v = axes[(f + 2) % 3];
            // The axes are taken in cyclic order, so u x v points along the positive axis, as y x
            // z gives x. The face on the negative side needs the opposite winding to keep its
            // normal outward.
            if (sign < 0) std::swap(u, v);
            const Vector c = centre + n;
            const Vector p00 = c - u - v, p10 = c + u - v, p11 = c + u + v, p01 = c - u + v;
            triangles.push_back({p00, p10, p11});
            triangles.push_back({p00, p11, p01});
        }
}

void GizmoMesh::getBox(int index, KUtils::Box& out) {
    const Triangle& t = triangles[size_t(index)];
    for (int k = 0; k < 3; ++k) {
        out.pmin[k] = std::min(t.a[k], std::min(t.b[k], t.c[k]));
        out.pmax[k] = std::max(t.a[k], std::max(t.b[k], t.c[k]));
    }
}

// The Möller-Trumbore test: u and v are the barycentric coordinates of the hit and d is its
// distance in units of the ray direction. The ray is changed only on a hit.
int GizmoMesh::intersect(int index, KDRay& ray, float) {
    const Triangle& t = triangles[size_t(index)];
    const Vector e1 = t.b - t.a, e2 = t.c - t.a;
    const Vector p = cross(ray.direction, e2);
    const float det = KUtils::dot(e1, p);
    // A determinant near 0 means that the ray runs parallel to the triangle's plane or that the
    // triangle has almost no area; dividing by it would give meaningless coordinates.
    if (std::fabs(det) < 1e-12f) return 0;
    const float inv = 1.0f / det;
    const Vector s = ray.origin - t.a;
    const float u = KUtils::dot(s, p) * inv;
    if (u < 0 || u > 1) return 0;
    const Vector q = cross(s, e1);
    const float v = KUtils::dot(ray.direction, q) * inv;
    if (v < 0 || u + v > 1) return 0;
    const float d = KUtils::dot(e2, q) * inv;
    if (d < ray.tmin || d > ray.tmax) return 0;
    // Shortening the ray makes later tests refuse triangles farther away, so the last hit accepted
    // is the nearest.
    ray.tmax = d;
    // The cross product is the outward normal for addBox triangles. A ray along -z meets the top
    // face, normal +z, with a negative dot product and returns 1; at the bottom face it is
    // positive and returns 2.
    return KUtils::dot(ray.direction, cross(e1, e2)) > 0 ? 2 : 1;
}

bool GizmoMesh::getTriangle(int index, Vector& a, Vector& b, Vector& c) {
    const Triangle& t = triangles[size_t(index)];
    a = t.a;
    b = t.b;
    c = t.c;
    return true;
}

}  // namespace test_support
