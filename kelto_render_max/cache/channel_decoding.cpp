// Lazy decoding of a frame's grid channels: the packed records of a .qer file
// are decoded on the first request for a channel, speed is derived from
// velocity, and the packed 8-bit colour is expanded into red, green and blue.
// Everything that changes slots runs under the frame's recursive channel lock.
#include "kelto_render_max/cache/channel_decoding.h"

#include "kelto_render_max/cache/grid_channel.h"
#include "kelto_render_max/cache/inflate.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"

#include <cmath>
#include <cstring>

using CDLUtils::logPrintf;

namespace {

const char* const kInvalidCache = "[ERROR] Invalid cache file!\n";
const char* const kOutOfMemory = "[ERROR] Out of memory during cache file decompression\n";

bool isColourChannel(int m) {
    return m == GridChannels::ChRed || m == GridChannels::ChGreen || m == GridChannels::ChBlue;
}

// The value range a slot knows: its storage's when it holds data, else its own.
bool knownRange(const GridChannelProxy<float>& slot, float& mn, float& mx) {
    if (slot.valid && slot.data) {
        mn = slot.data->min;
        mx = slot.data->max;
    } else {
        mn = slot.min;
        mx = slot.max;
    }
    return mn <= mx;
}

void setRange(GridChannelProxy<float>& slot, float mn, float mx) {
    slot.min = mn;
    slot.max = mx;
    if (slot.valid && slot.data) {
        slot.data->min = mn;
        slot.data->max = mx;
    }
}

// Reads velocity cell i of a slot (0 where the slot has no such cell).
inline float velocityAt(const GridChannelData<float>* data, const float* dense, long long i) {
    return dense ? dense[i] : readGridCell(*data, i);
}

// True when the packed record of file channel m can fill exactly the cells
// of the grid: a codec stream whose zones declare that many values, or a zlib
// stream that could inflate to them.
bool payloadFitsGrid(int m, const int32_t* body, long long bytes, long long cells, int32_t fileVersion) {
    if (m == GridChannels::ChRGB32) {
        // zlib inflates at most about 1032 bytes from one.
        long long streamBytes = -1;
        if (bytes >= 8) std::memcpy(&streamBytes, body, 8);
        if (streamBytes < 0 || streamBytes > bytes - 8) return false;
        return cells <= (streamBytes + 64) * 258;
    }
    const bool oneDimensional = fileVersion >= 5 && fileVersion < INT_MAX;
    const long long declared = oneDimensional ? CDLUtils::SGCompressor<1>::declaredCount(body, bytes)
                                              : CDLUtils::SGCompressor<3>::declaredCount(body, bytes);
    return declared == cells;
}

}  // namespace

// ---------------------------------------------------------------------------
// MTBuildScalarSpeedFromVelocity

MTBuildScalarSpeedFromVelocity::MTBuildScalarSpeedFromVelocity(const GridChannelProxy<float>* velocity,
                                                               float* speed, long long cells)
    : CdlParallel(nullptr), cells_(cells), speed_(speed) {
    for (int a = 0; a < 3; ++a) {
        velocity_[a] = velocity[a].data;
        // Dense values are read directly when they cover every cell.
        dense_[a] = velocity[a].data && !velocity[a].data->sparse && velocity[a].data->values.data &&
                            velocity[a].data->values.count >= cells
                        ? velocity[a].data->values.data
                        : nullptr;
    }
}

const char* MTBuildScalarSpeedFromVelocity::getName() { return "MTBuildScalarSpeedFromVelocity"; }

void MTBuildScalarSpeedFromVelocity::doParallelJob(CDLUtils::Job* job) { build(job->start, job->end); }

void MTBuildScalarSpeedFromVelocity::build(long long begin, long long end) {
    if (dense_[0] && dense_[1] && dense_[2]) {
        const float* vx = dense_[0];
        const float* vy = dense_[1];
        const float* vz = dense_[2];
        for (long long i = begin; i < end; ++i)
            speed_[i] = std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]);
        return;
    }
    for (long long i = begin; i < end; ++i) {
        if (((i - begin) & 4095) == 4095 && isAborted()) return;
        const float x = velocityAt(velocity_[0], dense_[0], i);
        const float y = velocityAt(velocity_[1], dense_[1], i);
        const float z = velocityAt(velocity_[2], dense_[2], i);
        speed_[i] = std::sqrt(x * x + y * y + z * z);
    }
}

bool MTBuildScalarSpeedFromVelocity::compute() {
    if (cells_ <= 0) return true;
    if (splitRange(cells_) && run(0)) return !isAborted();
    // No jobs could be had: the caller does the work.
    build(0, cells_);
    return true;
}

// ---------------------------------------------------------------------------
// CindralFrameData: decoding

bool CindralFrameData::decodeFileChannel(int m) {
    if (!packedGridData || packedGridDataSzInts < 2) return false;
    const long long n = cdlGridCellCount(gridSize, sizeof(float));
    if (n < 0) {
        logPrintf("%s", kInvalidCache);
        return false;
    }
    const long long words = packedGridDataSzInts;
    long long pos = 0;
    while (pos < words - 1) {
        const int32_t id = packedGridData[pos];
        const long long payload = packedGridData[pos + 1];
        if (payload < 1) return false;
        // A record must lie inside the packed words.
        if (payload > words - pos - 2) {
            logPrintf("%s", kInvalidCache);
            return false;
        }
        if (id != m) {
            pos += payload + 2;
            continue;
        }
        const int32_t* body = packedGridData + pos + 2;
        const long long bytes = payload * 4;
        // The stream must be able to fill the grid, checked before the
        // grid's block is sought: a damaged size asks for no memory.
        if (!payloadFitsGrid(m, body, bytes, n, fileVersion)) {
            logPrintf("[ERROR] Cache channel %d does not fill the %d x %d x %d grid\n", m, gridSize[0], gridSize[1],
                      gridSize[2]);
            logPrintf("%s", kInvalidCache);
            return false;
        }
        GridChannelProxy<float>& file = fileChannels[m];
        if (!file.allocate(gridSize)) {
            file.release();
            logPrintf("%s", kOutOfMemory);
            return false;
        }
        float* out = file.denseValues();
        int64_t result = CDLUtils::kSGDone;
        if (m == GridChannels::ChRGB32) {
            // An int64 byte count, then that many bytes of zlib stream that
            // inflate to one 32-bit value per cell.
            long long streamBytes = -1;
            if (bytes >= 8) std::memcpy(&streamBytes, body, 8);
            if (streamBytes < 0 || streamBytes > bytes - 8)
                result = CDLUtils::kSGInvalidStream;
            else if (!CDLUtils::inflateBuffer(reinterpret_cast<const char*>(body) + 8, streamBytes, out, n * 4))
                result = CDLUtils::kSGInvalidStream;
        } else if (fileVersion >= 5 && fileVersion < INT_MAX) {
            if (!compressor1 && !CDLUtils::newObject(compressor1))
                result = CDLUtils::kSGOutOfMemory;
            else
                result = compressor1->decompress(body, bytes, out, n);
            // Cells the zones left out would hold whatever the block held.
            if (result == CDLUtils::kSGDone && compressor1->valuesWritten() != n) result = CDLUtils::kSGInvalidStream;
        } else {
            if (!compressor3 && !CDLUtils::newObject(compressor3))
                result = CDLUtils::kSGOutOfMemory;
            else
                result = compressor3->decompress(body, bytes, out, n);
            if (result == CDLUtils::kSGDone && compressor3->valuesWritten() != n) result = CDLUtils::kSGInvalidStream;
        }
        if (result != CDLUtils::kSGDone) {
            logPrintf("%s", result == CDLUtils::kSGOutOfMemory ? kOutOfMemory : kInvalidCache);
            file.release();
            return false;
        }
        return true;
    }
    return false;
}

bool CindralFrameData::expandPackedColour() {
    GridChannelProxy<float>& packed = fileChannels[GridChannels::ChRGB32];
    GridChannelProxy<float>* rgb = &fileChannels[GridChannels::ChRed];
    // The colour slots may be shared by shader slots: drop this frame's
    // references rather than emptying storage that others still read.
    bool ok = true;
    for (int c = 0; c < 3; ++c) {
        rgb[c].release();
        if (ok && !rgb[c].allocate(gridSize)) ok = false;
    }
    if (!ok) {
        for (int c = 0; c < 3; ++c) rgb[c].release();
        packed.release();
        logPrintf("[ERROR] Out of memory during RGB32 channel decompression\n");
        return false;
    }
    const long long n = gridCellCount(*packed.data);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(packed.denseValues());
    float* r = rgb[0].denseValues();
    float* g = rgb[1].denseValues();
    float* b = rgb[2].denseValues();
    const float scale = 0.003921569f;
    for (long long i = 0; i < n; ++i) {
        const uint32_t w = words[i];
        r[i] = float((w >> 16) & 255) * scale;
        g[i] = float((w >> 8) & 255) * scale;
        b[i] = float(w & 255) * scale;
    }
    packed.release();
    for (int k = 0; k < GridChannels::kFileChannels; ++k) {
        const int m = mappedChannel(k);
        if (isColourChannel(m)) channels[k] = fileChannels[m];
    }
    return true;
}

void CindralFrameData::deriveSpeed() {
    for (int c = GridChannels::ChVelX; c <= GridChannels::ChVelZ; ++c)
        if (!getChannel(c).valid) return;
    GridChannelProxy<float>& speed = fileChannels[GridChannels::ChSpeed];
    if (!speed.allocate(gridSize)) {
        speed.release();
        logPrintf("%s", kOutOfMemory);
        return;
    }
    const long long n = gridCellCount(*speed.data);
    MTBuildScalarSpeedFromVelocity job(&channels[GridChannels::ChVelX], speed.denseValues(), n);
    if (!job.compute()) speed.release();
}

GridChannelProxy<float>& CindralFrameData::getChannel(int ch) {
    if (ch < 0) ch = 0;
    if (ch >= GridChannels::kFrameSlots) ch = GridChannels::kFrameSlots - 1;
    GridChannelProxy<float>& slot = channels[ch];
    if (ch >= GridChannels::kFileChannels) return slot;
    const int m = mappedChannel(ch);

    lockChannels();
    if (slot.valid || m == 0) {
        unlockChannels();
        return slot;
    }
    GridChannelProxy<float>& file = fileChannels[m];
    if (!file.valid) {
        if (m == GridChannels::ChSpeed) {
            deriveSpeed();
        } else if (m == GridChannels::ChRGB32) {
            // Once expanded, the colour is not decoded again.
            const bool expanded = fileChannels[GridChannels::ChRed].valid &&
                                  fileChannels[GridChannels::ChGreen].valid &&
                                  fileChannels[GridChannels::ChBlue].valid;
            if (!expanded && decodeFileChannel(m)) expandPackedColour();
            unlockChannels();
            return slot;
        } else {
            decodeFileChannel(m);
        }
    }
    float mn, mx;
    if (knownRange(slot, mn, mx)) setRange(file, mn, mx);
    if (slot.data != file.data) slot = file;
    // Decided under the lock: another thread's colour expansion may be
    // filling this slot right after it is given back.
    const bool fromPackedColour = !slot.valid && isColourChannel(m);
    unlockChannels();

    if (fromPackedColour) getChannel(GridChannels::ChRGB32);
    return slot;
}

// ---------------------------------------------------------------------------
// CindralFrameData: channel queries

bool CindralFrameData::getChannelRange(int ch, float out[2]) {
    if (ch < 0 || ch >= GridChannels::kFrameSlots || !out) return false;
    GridChannelProxy<float>& slot = getChannel(ch);
    lockChannels();
    bool ok = slot.valid && slot.data;
    float mn = 0.0f, mx = -1.0f;
    if (ok && !knownRange(slot, mn, mx)) {
        GridChannelData<float>& data = *slot.data;
        if (data.sparse) {
            const SparseGridEntries& entries = sparseGridEntries();
            mn = FLT_MAX;
            mx = -FLT_MAX;
            if (data.sparseGrid && entries.ReadVDBminMax)
                entries.ReadVDBminMax(data.sparseGrid, data.sparseAccessor, &mn, &mx);
        } else {
            const float* v = data.values.data;
            const long long n = v ? data.values.count : 0;
            if (n > 0) {
                mn = mx = v[0];
                for (long long i = 1; i < n; ++i) {
                    if (!(v[i] >= mn)) mn = v[i];
                    if (v[i] > mx) mx = v[i];
                }
            }
        }
        ok = mn <= mx;
        if (ok) setRange(slot, mn, mx);
    }
    unlockChannels();
    if (!ok) {
        out[0] = 0.0f;
        out[1] = 1.0f;
        return false;
    }
    out[0] = mn;
    out[1] = mx - mn;
    return true;
}

int CindralFrameData::readVoxelChannels(const int32_t cell[3], int first, int count, float* out) {
    if (!out || count <= 0) return 0;
    if (first < 0 || first >= GridChannels::kFrameSlots || !cell) {
        for (int i = 0; i < count; ++i) out[i] = 0.0f;
        return 0;
    }
    const GridChannelProxy<float>& head = channels[first];
    if (!head.valid || !head.data) {
        for (int i = 0; i < count; ++i) out[i] = 0.0f;
        return 0;
    }
    long long c[3];
    for (int a = 0; a < 3; ++a) {
        const long long n = head.data->size[a];
        c[a] = cell[a] < 0 ? 0 : cell[a] >= n ? n - 1 : cell[a];
        if (c[a] < 0) c[a] = 0;
    }
    const long long index = c[0] + head.data->size[0] * (c[1] + (long long)head.data->size[1] * c[2]);
    for (int i = 0; i < count; ++i) {
        const int k = first + i;
        const GridChannelProxy<float>* s = k < GridChannels::kFrameSlots ? &channels[k] : nullptr;
        out[i] = s && s->valid && s->data ? readGridCell(*s->data, index) : 0.0f;
    }
    return 1;
}

void CindralFrameData::setFileChannelRange(int c, float mn, float mx) {
    if (c <= 0 || c >= GridChannels::kFileChannels) return;
    lockChannels();
    for (int k = 1; k < GridChannels::kFileChannels; ++k)
        if (mappedChannel(k) == c) setRange(channels[k], mn, mx);
    if (fileChannels[c].valid) setRange(fileChannels[c], mn, mx);
    unlockChannels();
}
