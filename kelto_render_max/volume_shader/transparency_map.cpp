/*
 * Builds a bit map of the grid cells in which smoke and fire come to nothing, and answers whether
 * a sampling position falls in one. VolumeShader::buildTranspMap checks the settings and the
 * grid's size, then runs MTBuildTranspMap, whose jobs choose among voxel bits, groups of cells and
 * plain rows by what the channels allow. Each way works from the values the sampler can read
 * around a cell, and jobs only ever set bits in the shared map, through atomic ors. A clear bit
 * therefore means "not known to be empty", which costs time but loses nothing. transpMapSkips
 * reads the map afterwards and trusts it only while the grid size and sampler match those it was
 * built for.
 */
#include "kelto_render_max/volume_shader/transparency_map.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/progress_callback.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using KUtils::Color;
using KUtils::Vector;

namespace {

const int kCurveEntries = 8000;
// Smaller grids get no map. A cube of 171 cells a side, 5000211 cells, just passes; an atmospheric
// volume needs three times the minimum.
const long long kMinCells = 5000000;
const long long kMinCellsAtmospheric = 15000000;
// The upper limit also keeps the cell count within an int, which buildTranspMap relies on when it
// passes the total to the progress callback.
const long long kMaxCells = 1000000000;
const uint32_t kFlagReserved800000 = 0x800000;
// Any one of these flags makes buildTranspMap refuse, since isCellEmpty looks at none of them.
const uint32_t kRefusingFlags = VolumeShader::kFlagIsosurface | VolumeShader::kFlagDisplaced |
                                VolumeShader::kFlagEmissionTexture | VolumeShader::kFlagFireOpacityTexture |
                                VolumeShader::kFlagDiffuseTexture | VolumeShader::kFlagOpacityTexture |
                                VolumeShader::kFlagSurfaceTexture | kFlagReserved800000;
// Sits in the channel mask above the slot bits. When set, ranges are used as read, without the
// scale and offset of the remaps.
const uint32_t kMaskNoRemap = 0x10000;
const int kPollCells = 4096;
const int kBandRows = 8;
// It must also stay even: buildPairs starts its units at multiples of it, and an odd start would
// split a pair of cells between two units.
const int kBandCells = 4096;  // a multiple of 32
// The position in this list, not the slot number, indexes the range arrays: 0 to 2 are emission,
// diffuse and opacity, which can be remapped, and 3 to 5 are the colour channels, which are not.
const int kSlots[6] = {0, 1, 2, 4, 5, 6};  // the slots a cell range holds

// NaN counts as zero.
inline bool nonZero(float v) { return v < 0.0f || v > 0.0f; }

// Looks at every curve entry from the one for lo to the one for hi, both included, so a peak
// between the ends is found. An inverted range such as FLT_MAX to -FLT_MAX gives indices 7999 and
// 0, tests no entry and counts as zero.
bool floatRangeZero(const float* curve, float lo, float hi) {
    const int i0 = transpCurveIndex(lo), i1 = transpCurveIndex(hi);
    for (int i = i0; i <= i1; ++i)
        if (nonZero(curve[i])) return false;
    return true;
}

// As floatRangeZero, but one non-zero channel in any entry is enough to fail.
bool colourRangeZero(const Color* curve, float lo, float hi) {
    const int i0 = transpCurveIndex(lo), i1 = transpCurveIndex(hi);
    for (int i = i0; i <= i1; ++i)
        if (nonZero(curve[i].r) || nonZero(curve[i].g) || nonZero(curve[i].b)) return false;
    return true;
}

// Every colour minimum and maximum is zero (a sum of zero could hide
// channels of opposite sign).
bool colourChannelsZero(const CellChannelRange& r) {
    for (int c = 0; c < 3; ++c)
        if (nonZero(r.colourMin[c]) || nonZero(r.colourMax[c])) return false;
    return true;
}

}  // namespace

// Rounds to the nearest of the 8000 curve entries: 0.5 gives 4000, and 1.0 gives 8000, which is
// held to 7999. The limits are applied while the number is still a float, because converting one
// outside int's range is undefined.
int transpCurveIndex(float v) {
    const float f = std::floor(v * float(kCurveEntries) + 0.5f);
    if (!(f > 0.0f)) return 0;  // NaN too
    if (f >= float(kCurveEntries - 1)) return kCurveEntries - 1;
    return int(f);
}

// Gives the slots whose values count, or 0 without data, on which doParallelJob leaves the map
// untouched. Opacity is added for diffuse and for emission in fire opacity mode 0 because
// isCellEmpty judges such cells by the opacity range, and a slot outside the mask would read as 0.
uint32_t MTBuildTranspMap::channelMask() const {
    const VolumeShader& vs = *shader;
    if (!(vs.renderFlags & VolumeShader::kFlagDataPresent)) return 0;
    uint32_t mask = vs.settings.channelMask;
    if ((vs.renderFlags & VolumeShader::kFlagDiffuse) ||
        ((vs.renderFlags & VolumeShader::kFlagEmission) && vs.settings.fireOpacityMode == 0))
        mask |= 1u << VolumeShader::kSlotOpacity;
    return mask;
}

CellChannelRange MTBuildTranspMap::getCellRange(const int cell[3], uint32_t mask) const {
    CellChannelRange r;
    getRowRanges(cell, 1, mask, &r);
    return r;
}

// Finds, for count cells along x from cell, the range of each channel over the voxels the sampler
// reads there. With sampler 2, cell 5 covers voxels 4 to 6 on each axis, otherwise 5 and 6; at a
// grid edge the voxels outside are left out. count may be at most kMaxRow, the size of the arrays
// here, and the cells must lie in the grid.
void MTBuildTranspMap::getRowRanges(const int cell[3], int count, uint32_t mask, CellChannelRange* out) const {
    const VolumeShader& vs = *shader;
    const bool quadratic = vs.settings.sampler == 2;
    const int nx = vs.gridSize[0];
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const int last = a == 0 ? cell[0] + count - 1 : cell[a];
        lo[a] = quadratic && cell[a] > 0 ? cell[a] - 1 : cell[a];
        hi[a] = last + 1 < vs.gridSize[a] ? last + 1 : vs.gridSize[a] - 1;
    }
    float mins[6][kMaxRow], maxs[6][kMaxRow];
    for (int k = 0; k < 6; ++k) {
        const int slot = kSlots[k];
        const GridChannelProxy<float>& ch = vs.channels[slot];
        if (!(mask & (1u << slot)) || !ch.valid || !ch.data) {
            // An absent channel reads as 0 but still goes through the remap below, so an offset
            // can make it non-zero.
            for (int i = 0; i < count; ++i) mins[k][i] = maxs[k][i] = 0.0f;
            continue;
        }
        const GridChannelData<float>& d = *ch.data;
        if (d.sparse) {
            for (int i = 0; i < count; ++i) {
                float mn = FLT_MAX, mx = -FLT_MAX;
                if (quadratic)
                    CacheIO::MinMaxVDBcube3x3(d.sparseGrid, d.sparseAccessor, cell[0] + i, cell[1], cell[2], &mn,
                                              &mx);
                else
                    CacheIO::MinMaxVDBcube2x2(d.sparseGrid, d.sparseAccessor, cell[0] + i, cell[1], cell[2], &mn,
                                              &mx);
                mins[k][i] = mn;
                maxs[k][i] = mx;
            }
            continue;
        }
        // Column ranges over the block's y and z, a row at a time, then a
        // window along x (NaN never enters a range, so the order of the
        // values does not matter).
        float colMin[kMaxRow + 2], colMax[kMaxRow + 2];
        // Computed in long long, as the offset of a slice in a large grid can exceed an int.
        const long long nxny = (long long)nx * vs.gridSize[1];
        const int columns = hi[0] - lo[0] + 1;
        for (int c = 0; c < columns; ++c) {
            // Starting inverted lets the first number set both ends. A column of nothing but NaN
            // stays at FLT_MAX to -FLT_MAX.
            colMin[c] = FLT_MAX;
            colMax[c] = -FLT_MAX;
        }
        // A dense channel without values leaves its columns, and so its ranges, inverted.
        if (d.values.data)
            for (int z = lo[2]; z <= hi[2]; ++z)
                for (int y = lo[1]; y <= hi[1]; ++y) {
                    const float* row = d.values.data + z * nxny + (long long)y * nx + lo[0];
                    int c = 0;
#if defined(__SSE2__)
                    // minps and maxps keep the second operand for NaN, as
                    // the comparisons below do.
                    for (; c + 4 <= columns; c += 4) {
                        // An unaligned load, as the row starts at lo[0], which can be any voxel.
                        const __m128 v = _mm_loadu_ps(row + c);
                        _mm_storeu_ps(colMin + c, _mm_min_ps(v, _mm_loadu_ps(colMin + c)));
                        _mm_storeu_ps(colMax + c, _mm_max_ps(v, _mm_loadu_ps(colMax + c)));
                    }
#endif
                    for (; c < columns; ++c) {
                        const float v = row[c];
                        colMin[c] = v < colMin[c] ? v : colMin[c];
                        colMax[c] = v > colMax[c] ? v : colMax[c];
                    }
                }
        // Neighbouring cells share columns, so each is scanned once and then reused. With sampler
        // 2 and a row starting at cell 32, lo[0] is 31, and cell 40 takes columns 8 to 10, which
        // are voxels 39 to 41.
        for (int i = 0; i < count; ++i) {
            const int x = cell[0] + i;
            const int a = quadratic && x > 0 ? x - 1 : x, b = x + 1 < nx ? x + 1 : nx - 1;
            float mn = FLT_MAX, mx = -FLT_MAX;
            for (int c = a - lo[0]; c <= b - lo[0]; ++c) {
                mn = colMin[c] < mn ? colMin[c] : mn;
                mx = colMax[c] > mx ? colMax[c] : mx;
            }
            mins[k][i] = mn;
            maxs[k][i] = mx;
        }
    }
    // A remap is linear, so the ends of a range map to the ends of the new one and no voxel needs
    // another look.
    if (!(mask & kMaskNoRemap)) {
        for (int k = 0; k < 3; ++k) {
            const VolumeShader::ChannelRemap& m = vs.remaps[k];
            const float scale = m.scale, offset = m.offset;
            for (int i = 0; i < count; ++i) {
                const float a = mins[k][i] * scale + offset, b = maxs[k][i] * scale + offset;
                // A negative scale turns the range round.
                const bool turned = a > b;
                // With scale -1 and offset 1 the range 0.2 to 0.6 becomes 0.8 and 0.4, and is
                // stored as 0.4 to 0.8. An inverted range is turned as well: under scale 1 and
                // offset 0, FLT_MAX to -FLT_MAX comes out as the full float range.
                mins[k][i] = turned ? b : a;
                maxs[k][i] = turned ? a : b;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        CellChannelRange& r = out[i];
        r.emissionMin = mins[0][i];
        r.emissionMax = maxs[0][i];
        r.diffuseMin = mins[1][i];
        r.diffuseMax = maxs[1][i];
        r.opacityMin = mins[2][i];
        r.opacityMax = maxs[2][i];
        for (int c = 0; c < 3; ++c) {
            r.colourMin[c] = mins[3 + c][i];
            r.colourMax[c] = maxs[3 + c][i];
        }
    }
}

// Needs an opacity curve; isCellEmpty checks for one before calling.
bool MTBuildTranspMap::isOpacityZero(const CellChannelRange& r) const {
    return floatRangeZero(shader->opacityCurve, r.opacityMin, r.opacityMax);
}

// Decides from the ranges alone whether a cell can show anything. Smoke must be clear in every
// mode. With emission on, mode 2 also wants the fire's opacity curve to be zero over the emission
// range, or the colours to be zero without a curve; mode 1 wants the emitted colour to be zero. A
// wider range can only turn the answer from empty to not empty, which groupEmpty depends on.
bool MTBuildTranspMap::isCellEmpty(const CellChannelRange& r) const {
    const VolumeShader& vs = *shader;
    bool opacityEmpty;
    if (vs.opacityCurve) {
        opacityEmpty = isOpacityZero(r);
    } else {
        // Only a factor of exactly 0 makes smoke clear; an opaque setting
        // (ln 0, or a NaN made from it) keeps the smoke.
        const float factor = vs.settings.smokeLogTransmittance;
        // For an ordered range the maximum alone would do. The minimum matters for an inverted
        // one, where FLT_MAX as minimum keeps a cell that holds no number.
        opacityEmpty = !((r.opacityMin > 0.0f || r.opacityMax > 0.0f) && factor != 0.0f);
    }
    const bool emission = (vs.renderFlags & VolumeShader::kFlagEmission) != 0;
    const int mode = vs.settings.fireOpacityMode;
    if (emission && mode == 2) {
        if (vs.fireOpacityCurve) {
            if (!floatRangeZero(vs.fireOpacityCurve, r.emissionMin, r.emissionMax)) return false;
            return opacityEmpty;
        }
        // The fire emits its colour channels; the smoke still has opacity.
        return colourChannelsZero(r) && opacityEmpty;
    }
    // Smoke alone is enough to keep the cell, so the fire is looked at only where the smoke is
    // clear.
    if (!opacityEmpty) return false;
    if (!(emission && mode == 1)) return true;
    if (vs.emissionCurve) return colourRangeZero(vs.emissionCurve, r.emissionMin, r.emissionMax);
    return colourChannelsZero(r);
}

namespace {

// Compares bytes rather than values. A difference without meaning, such as -0 against 0, costs one
// more isCellEmpty call and changes no result.
bool sameRange(const CellChannelRange& a, const CellChannelRange& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Ors the low count bits of bits into the map from cell first on; the words
// may be shared with other jobs.
void orBits(CDLUtils::CdlLockedBitArray& map, long long first, uint32_t bits) {
    if (!bits) return;
    const long long w = first >> 5;
    // The bits can straddle two words, because rows are packed without padding. For first 62 and
    // bits 7, w is 1 and v is 0x1C0000000: two bits go to the top of word 1 and one to the bottom
    // of word 2.
    const uint64_t v = uint64_t(bits) << unsigned(first & 31);
    // Ors give the same result in any order, so relaxed ordering suffices. Skipping a zero half
    // also keeps the second or from touching a word past the end of the map.
    if (uint32_t(v)) CDLUtils::atomicRef(map.words.data[w]).fetch_or(int(uint32_t(v)), std::memory_order_relaxed);
    if (uint32_t(v >> 32))
        CDLUtils::atomicRef(map.words.data[w + 1]).fetch_or(int(uint32_t(v >> 32)), std::memory_order_relaxed);
}

}  // namespace

// Bit i of the result stands for cell[0] + i, set when that cell is empty. count must not exceed
// kMaxRow, and the bits are ready for orBits.
uint32_t MTBuildTranspMap::emptyBits(const int cell[3], int count, uint32_t mask) const {
    CellChannelRange ranges[kMaxRow];
    getRowRanges(cell, count, mask, ranges);
    uint32_t bits = 0;
    bool empty = false;
    for (int i = 0; i < count; ++i) {
        // Neighbouring cells often share their ranges.
        if (i == 0 || !sameRange(ranges[i], ranges[i - 1])) empty = isCellEmpty(ranges[i]);
        if (empty) bits |= 1u << unsigned(i);
    }
    return bits;
}

// Tells whether buildPairs may be used. Only sampler 1 qualifies, because its blocks of two voxels
// a side let a group of cells fit in one 3 x 3 x 3 cube. Each sampled channel must really have
// values, and a remap in use must have a positive finite scale and a finite offset.
bool MTBuildTranspMap::pairsCells(uint32_t mask) const {
    const VolumeShader& vs = *shader;
    if (vs.settings.sampler != 1) return false;
    bool sampled = false;
    for (int k = 0; k < 6; ++k) {
        const int slot = kSlots[k];
        const GridChannelProxy<float>& ch = vs.channels[slot];
        if (!(mask & (1u << slot)) || !ch.valid || !ch.data) continue;
        if (ch.data->sparse) {
            // A grid the import library does not answer for reads as no
            // values.
            float mn = FLT_MAX, mx = -FLT_MAX;
            CacheIO::MinMaxVDBcube2x2(ch.data->sparseGrid, ch.data->sparseAccessor, 0, 0, 0, &mn, &mx);
            if (mn == FLT_MAX && mx == -FLT_MAX) return false;
        } else if (!ch.data->values.data) {
            return false;
        }
        sampled = true;
        if (slot > 2 || (mask & kMaskNoRemap)) continue;
        const VolumeShader::ChannelRemap& m = vs.remaps[slot];
        // The comparison also fails for a NaN scale. groupEmpty needs a positive scale twice over:
        // it keeps minimum and maximum in order, and it leaves an open minimum of minus infinity
        // as it is, where a scale of 0 would make it NaN.
        if (!(std::isfinite(m.scale) && m.scale > 0.0f && std::isfinite(m.offset))) return false;
    }
    // With no channel sampled there is nothing for a cube to bound, and the work goes to
    // buildRows.
    return sampled;
}

// Widens mn and mx, which the caller must have set, by the values of the cube about centre,
// clamped to the grid. Returns false if the cube holds a NaN.
bool MTBuildTranspMap::denseCube(const GridChannelData<float>& d, const int centre[3], float& mn, float& mx) const {
    const int* n = shader->gridSize;
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = centre[a] > 0 ? centre[a] - 1 : 0;
        hi[a] = centre[a] + 1 < n[a] ? centre[a] + 1 : n[a] - 1;
    }
    const long long nx = n[0], nxny = nx * n[1];
    bool nan = false;
    float a = mn, b = mx;
    for (int z = lo[2]; z <= hi[2]; ++z)
        for (int y = lo[1]; y <= hi[1]; ++y) {
            const float* row = d.values.data + z * nxny + y * nx;
            for (int x = lo[0]; x <= hi[0]; ++x) {
                const float v = row[x];
                // Tracked apart from the range, since a NaN fails both comparisons below and would
                // leave no trace in it.
                nan |= v != v;
                a = v < a ? v : a;
                b = v > b ? v : b;
            }
        }
    mn = a;
    mx = b;
    // Without NaN every block of the cube has a value and lies within the
    // cube's range; a block of NaN alone would have no range at all.
    return !nan;
}

// Gathers, for each x that the cubes centred on x0 to x1 at cy, cz can reach, the range over up to
// nine voxels in y and z. For x0 = 1, x1 = 32 in a grid 100 wide that is columns 0 to 33.
// groupEmpty then joins three columns for each cube instead of reading 27 voxels.
void MTBuildTranspMap::denseColumns(int x0, int x1, int cy, int cz, uint32_t mask, ColumnRanges& columns) const {
    const VolumeShader& vs = *shader;
    const int* n = vs.gridSize;
    const int first = x0 > 0 ? x0 - 1 : 0, last = x1 + 1 < n[0] ? x1 + 1 : n[0] - 1;
    const int ylo = cy > 0 ? cy - 1 : 0, yhi = cy + 1 < n[1] ? cy + 1 : n[1] - 1;
    const int zlo = cz > 0 ? cz - 1 : 0, zhi = cz + 1 < n[2] ? cz + 1 : n[2] - 1;
    const int count = last - first + 1;
    columns.first = first;
    columns.count = count;
    columns.ready = true;
    const long long nx = n[0], nxny = nx * n[1];
    for (int k = 0; k < 6; ++k) {
        const int slot = kSlots[k];
        const GridChannelProxy<float>& ch = vs.channels[slot];
        // Slots passed over here keep old numbers in columns. groupEmpty does not read them: it
        // skips absent channels, asks sparse grids directly, and pairsCells has ruled out dense
        // channels without values.
        if (!(mask & (1u << slot)) || !ch.valid || !ch.data || ch.data->sparse || !ch.data->values.data) continue;
        float* mn = columns.mn[k];
        float* mx = columns.mx[k];
        bool* nan = columns.nan[k];
        for (int c = 0; c < count; ++c) {
            mn[c] = FLT_MAX;
            mx[c] = -FLT_MAX;
            nan[c] = false;
        }
        for (int z = zlo; z <= zhi; ++z)
            for (int y = ylo; y <= yhi; ++y) {
                const float* row = ch.data->values.data + z * nxny + y * nx + first;
                int c = 0;
#if defined(__SSE2__)
                // minps and maxps keep the second operand for NaN, as the
                // comparisons below do.
                for (; c + 4 <= count; c += 4) {
                    const __m128 v = _mm_loadu_ps(row + c);
                    _mm_storeu_ps(mn + c, _mm_min_ps(v, _mm_loadu_ps(mn + c)));
                    _mm_storeu_ps(mx + c, _mm_max_ps(v, _mm_loadu_ps(mx + c)));
                    // Each bit of unordered marks a NaN among the four values, which go into the
                    // flags of their own columns.
                    const int unordered = _mm_movemask_ps(_mm_cmpunord_ps(v, v));
                    if (unordered)
                        for (int i = 0; i < 4; ++i) nan[c + i] = nan[c + i] || (unordered >> i & 1);
                }
#endif
                for (; c < count; ++c) {
                    const float v = row[c];
                    nan[c] = nan[c] || v != v;
                    mn[c] = v < mn[c] ? v : mn[c];
                    mx[c] = v > mx[c] ? v : mx[c];
                }
            }
    }
}

// True means that the bounds prove every cell of the group empty. False proves nothing, only that
// the cells must be looked at one by one. The mask must have passed pairsCells.
bool MTBuildTranspMap::groupEmpty(const int centre[3], uint32_t mask, const ColumnRanges* columns) const {
    const VolumeShader& vs = *shader;
    float lo[6], hi[6];
    for (int k = 0; k < 6; ++k) {
        const int slot = kSlots[k];
        const GridChannelProxy<float>& ch = vs.channels[slot];
        lo[k] = hi[k] = 0.0f;
        if (!(mask & (1u << slot)) || !ch.valid || !ch.data) continue;
        const GridChannelData<float>& d = *ch.data;
        float mn = FLT_MAX, mx = -FLT_MAX;
        if (d.sparse) {
            CacheIO::MinMaxVDBcube3x3(d.sparseGrid, d.sparseAccessor, centre[0], centre[1], centre[2], &mn, &mx);
            // Nothing read, or a maximum that is not a number: no bound.
            if (std::isnan(mx) || (mn == FLT_MAX && mx == -FLT_MAX)) return false;
            // A NaN in the cube can hide its minimum, so only the maximum
            // bounds the cells' blocks; the minimum is left open.
            mn = -std::numeric_limits<float>::infinity();
        } else if (columns) {
            // The cube's columns; a NaN in the cube leaves no bound, as
            // denseCube has it.
            const int* n = vs.gridSize;
            // Columns are counted from columns->first: a run starting at cell 32 has its first
            // centre at 33 and first at 32, so that cube takes columns 0 to 2.
            const int a = (centre[0] > 0 ? centre[0] - 1 : 0) - columns->first;
            const int b = (centre[0] + 1 < n[0] ? centre[0] + 1 : n[0] - 1) - columns->first;
            for (int c = a; c <= b; ++c) {
                if (columns->nan[k][c]) return false;
                mn = columns->mn[k][c] < mn ? columns->mn[k][c] : mn;
                mx = columns->mx[k][c] > mx ? columns->mx[k][c] : mx;
            }
        } else if (!denseCube(d, centre, mn, mx)) {
            return false;
        }
        lo[k] = mn;
        hi[k] = mx;
    }
    if (!(mask & kMaskNoRemap)) {
        // Positive finite scales (pairsCells): the ends stay in order.
        for (int k = 0; k < 3; ++k) {
            const VolumeShader::ChannelRemap& m = vs.remaps[k];
            lo[k] = lo[k] * m.scale + m.offset;
            hi[k] = hi[k] * m.scale + m.offset;
        }
    }
    CellChannelRange r;
    r.emissionMin = lo[0];
    r.emissionMax = hi[0];
    r.diffuseMin = lo[1];
    r.diffuseMax = hi[1];
    r.opacityMin = lo[2];
    r.opacityMax = hi[2];
    for (int c = 0; c < 3; ++c) {
        r.colourMin[c] = lo[3 + c];
        r.colourMax[c] = hi[3 + c];
    }
    // The cube's range contains that of each block, so if it is empty, so are the blocks. Sparse
    // colour channels carry a minimum of minus infinity, which colourChannelsZero never takes as
    // zero; where it decides, those groups are left to the cell by cell look.
    return isCellEmpty(r);
}

// True when a single opacity voxel above 0 is enough to keep every cell that reads it. An opacity
// curve breaks that, as it can map a positive value to 0, and so does a factor of 0, which makes
// all smoke clear.
bool MTBuildTranspMap::smokeBoundsCells(uint32_t mask) const {
    const VolumeShader& vs = *shader;
    const GridChannelProxy<float>& ch = vs.channels[VolumeShader::kSlotOpacity];
    return !vs.opacityCurve && vs.settings.smokeLogTransmittance != 0.0f &&
           (mask & (1u << VolumeShader::kSlotOpacity)) && ch.valid && ch.data;
}

// Tests one voxel that every block of the group shares: cells 10 and 11 read voxels 10 to 11 and
// 11 to 12, and the centre is 11. Call it only when smokeBoundsCells holds, as the opacity data is
// used unchecked. False leaves the question open.
bool MTBuildTranspMap::groupFull(const int centre[3], uint32_t mask) const {
    const VolumeShader& vs = *shader;
    const GridChannelData<float>& d = *vs.channels[VolumeShader::kSlotOpacity].data;
    // The voxel at centre alone; any other value that is not finite turns
    // the sum into one that is not either.
    static const float kFirst[8] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const long long nx = vs.gridSize[0], ny = vs.gridSize[1];
    float v = d.sparse ? CacheIO::SumVDBcube2x2(d.sparseGrid, d.sparseAccessor, centre[0], centre[1], centre[2], kFirst)
                       : d.values.data[centre[0] + nx * (centre[1] + ny * centre[2])];
    if (!std::isfinite(v)) return false;
    if (!(mask & kMaskNoRemap)) {
        const VolumeShader::ChannelRemap& m = vs.remaps[VolumeShader::kSlotOpacity];
        v = v * m.scale + m.offset;
    }
    // Every block holding the voxel has an opacity maximum of at least v.
    return v > 0.0f;
}

// The general way, which works for both samplers and whatever remaps, curves and sparse grids the
// channels have. Job i takes units i, i + threads, i + 2 * threads and so on, so the jobs need no
// shared counter and each works throughout the grid.
void MTBuildTranspMap::buildRows(CDLUtils::Job* job, uint32_t mask) {
    CDLUtils::CdlLockedBitArray& map = shader->transpMap;
    const long long cells = map.bitCount;
    const int nx = shader->gridSize[0], ny = shader->gridSize[1], nz = shader->gridSize[2];
    // Units of kBandRows rows of one slice and up to kBandCells cells along
    // them, in 32-cell pieces: the rows a block reads stay in the cache from
    // one row to the next.
    const long long segments = (nx + kBandCells - 1) / kBandCells, bands = (ny + kBandRows - 1) / kBandRows;
    const long long units = segments * bands * nz;
    // With poll at 0 the abort test runs before the first unit, then again after at least
    // kPollCells more cells.
    long long visited = 0, poll = 0;
    for (long long u = job->threadIndex; u < units; u += threads) {
        if (visited >= poll) {
            if (isAborted()) return;
            poll = visited + kPollCells;
        }
        // The unit number counts segments first, then bands, then slices. With 2 segments and 3
        // bands, unit 9 is segment 1, band 1, slice 1, so it starts at x 4096, y 8, z 1.
        const int x0 = int(u % segments) * kBandCells, y0 = int((u / segments) % bands) * kBandRows;
        const int z = int(u / (segments * bands));
        const int x1 = nx - x0 < kBandCells ? nx : x0 + kBandCells, y1 = ny - y0 < kBandRows ? ny : y0 + kBandRows;
        for (int y = y0; y < y1; ++y) {
            const long long row = (long long)nx * ((long long)ny * z + y);
            for (int x = x0; x < x1; x += kMaxRow) {
                const int cell[3] = {x, y, z};
                orBits(map, row + x, emptyBits(cell, x1 - x < kMaxRow ? x1 - x : kMaxRow, mask));
            }
        }
        visited += (long long)(y1 - y0) * (x1 - x0);
        if (job->threadIndex == 0) {
            // Only job 0 reports. Because u counts the units of all jobs, the estimate assumes the
            // others keep pace.
            const long long done = (u + 1) * cells / units;
            setProgressEstimate(int(done > INT32_MAX ? INT32_MAX : done));
        }
    }
}

void MTBuildTranspMap::buildPairs(CDLUtils::Job* job, uint32_t mask) {
    CDLUtils::CdlLockedBitArray& map = shader->transpMap;
    const int nx = shader->gridSize[0], ny = shader->gridSize[1], nz = shader->gridSize[2];
    // Units of up to kBandCells x 2 x 2 cells, each cell pair along x with
    // its rows y, y + 1 and slices z, z + 1 forming a group of up to eight
    // cells. The blocks of a group's cells all lie in the 3 x 3 x 3 cube
    // about the group's last cell (clamped to the grid), so a cube that
    // bounds every block as empty empties the whole group; other groups are
    // looked at cell by cell.
    const long long ux = (nx + kBandCells - 1) / kBandCells, uy = (ny + 1) / 2, uz = (nz + 1) / 2;
    const long long units = ux * uy * uz;
    const long long cells = map.bitCount;
    // Inside smoke the cube seldom empties a group: after a group without
    // any empty cell the next groups go cell by cell until one has an empty
    // cell again.
    bool probe = true;
    // Without an opacity curve a block whose opacity maximum is above 0 has
    // smoke; every block of a group holds the group's last cell.
    const bool full = smokeBoundsCells(mask);
    ColumnRanges columns;
    long long visited = 0, poll = 0;
    for (long long u = job->threadIndex; u < units; u += threads) {
        if (visited >= poll) {
            if (isAborted()) return;
            poll = visited + kPollCells;
        }
        const int x0 = int(u % ux) * kBandCells, y0 = int((u / ux) % uy) * 2, z0 = int(u / (ux * uy)) * 2;
        const int x1 = nx - x0 < kBandCells ? nx : x0 + kBandCells;
        // In a grid with an odd number of rows or slices the last group is one cell thick, and its
        // centre is clamped to the last voxel.
        const int yn = ny - y0 < 2 ? ny - y0 : 2, zn = nz - z0 < 2 ? nz - z0 : 2;
        const int cy = y0 + 1 < ny ? y0 + 1 : ny - 1, cz = z0 + 1 < nz ? z0 + 1 : nz - 1;
        for (int xc = x0; xc < x1; xc += kMaxRow) {
            const int xn = x1 - xc < kMaxRow ? x1 - xc : kMaxRow;
            uint32_t rows[4] = {0, 0, 0, 0};  // row dy + 2 dz
            // The cubes' column ranges of this run, made when first asked.
            columns.ready = false;
            for (int x = 0; x < xn; x += 2) {
                const int pair = xn - x < 2 ? 1 : 2;
                // The group's bits within the run. In a run of 5 cells, x = 4 has no partner, so
                // pair is 1 and both is 1 << 4.
                const uint32_t both = (pair == 2 ? 3u : 1u) << unsigned(x);
                const int centre[3] = {xc + x + 1 < nx ? xc + x + 1 : nx - 1, cy, cz};
                // The cheapest test comes first: one voxel can settle eight cells. Their bits are
                // simply left clear, and probe is turned off since the next group is probably in
                // smoke too.
                if (full && groupFull(centre, mask)) {
                    probe = false;
                    continue;
                }
                if (probe) {
                    if (!columns.ready) {
                        const int last = xc + xn < nx ? xc + xn : nx - 1;
                        denseColumns(xc + 1 < nx ? xc + 1 : nx - 1, last, cy, cz, mask, columns);
                    }
                }
                if (probe && groupEmpty(centre, mask, &columns)) {
                    // Rows beyond the grid's edge get bits as well, but the loop that writes them
                    // out stops at yn and zn.
                    for (uint32_t& r : rows) r |= both;
                    continue;
                }
                uint32_t any = 0;
                for (int dz = 0; dz < zn; ++dz)
                    for (int dy = 0; dy < yn; ++dy) {
                        const int cell[3] = {xc + x, y0 + dy, z0 + dz};
                        const uint32_t bits = emptyBits(cell, pair, mask) << unsigned(x);
                        rows[dy + 2 * dz] |= bits;
                        any |= bits;
                    }
                // One empty cell suggests the edge of the smoke, where trying whole cubes may pay
                // again.
                probe = any != 0;
            }
            // Bits are gathered over the whole run first, so the shared map takes at most a few
            // atomic ors for each row of it instead of one for each pair.
            for (int dz = 0; dz < zn; ++dz)
                for (int dy = 0; dy < yn; ++dy)
                    orBits(map, xc + (long long)nx * ((long long)ny * (z0 + dz) + y0 + dy), rows[dy + 2 * dz]);
        }
        visited += (long long)(x1 - x0) * yn * zn;
        if (job->threadIndex == 0) {
            const long long done = (u + 1) * cells / units;
            setProgressEstimate(int(done > INT32_MAX ? INT32_MAX : done));
        }
    }
}

// Tells whether a cell's emptiness depends only on whether some opacity voxel in its block is
// above 0 after the remap. Then buildVoxelBits can work on bits instead of ranges. Curves, fire
// opacity modes 1 and 2 and sparse grids rule it out.
bool MTBuildTranspMap::voxelsDecide(uint32_t mask) const {
    const VolumeShader& vs = *shader;
    if (vs.settings.sampler != 1 && vs.settings.sampler != 2) return false;
    if (vs.opacityCurve || vs.settings.smokeLogTransmittance == 0.0f) return false;
    const int mode = vs.settings.fireOpacityMode;
    if ((vs.renderFlags & VolumeShader::kFlagEmission) && (mode == 1 || mode == 2)) return false;
    const GridChannelProxy<float>& ch = vs.channels[VolumeShader::kSlotOpacity];
    if (!(mask & (1u << VolumeShader::kSlotOpacity)) || !ch.valid || !ch.data || ch.data->sparse ||
        !ch.data->values.data)
        return false;
    if (mask & kMaskNoRemap) return true;
    const VolumeShader::ChannelRemap& m = vs.remaps[VolumeShader::kSlotOpacity];
    // Under a positive scale the block's maximum is above 0 exactly when one of its voxels is,
    // which is what lets single voxels decide.
    if (!(m.scale > 0.0f) || !std::isfinite(m.scale) || !std::isfinite(m.offset)) return false;
    // A column of NaN alone in a block leaves -FLT_MAX as a bound of the
    // block's maximum, which such a remap takes above 0.
    return !(-FLT_MAX * m.scale + m.offset > 0.0f);
}

// Asks isCellEmpty about a block of NaN alone, so that buildVoxelBits treats it as the row scan
// would. Without a remap the minimum of FLT_MAX keeps the cell. With scale 1e-38 and offset -10
// the ends are about -13.4 and -6.6, and the cell is empty.
bool MTBuildTranspMap::nanBlockEmpty(uint32_t mask) const {
    // The range getRowRanges gives a block without a number.
    float lo = FLT_MAX, hi = -FLT_MAX;
    if (!(mask & kMaskNoRemap)) {
        const VolumeShader::ChannelRemap& m = shader->remaps[VolumeShader::kSlotOpacity];
        const float a = lo * m.scale + m.offset, b = hi * m.scale + m.offset;
        lo = a > b ? b : a;
        hi = a > b ? a : b;
    }
    CellChannelRange r;
    std::memset(&r, 0, sizeof r);
    r.opacityMin = lo;
    r.opacityMax = hi;
    return isCellEmpty(r);
}

// Does one job's slices z0 to z1 - 1 through emptyBits, for when buildVoxelBits cannot get its
// scratch memory; it needs only the stack.
void MTBuildTranspMap::buildSlices(int z0, int z1, uint32_t mask) {
    CDLUtils::CdlLockedBitArray& map = shader->transpMap;
    const int nx = shader->gridSize[0], ny = shader->gridSize[1];
    for (int z = z0; z < z1; ++z) {
        if (isAborted()) return;
        for (int y = 0; y < ny; ++y) {
            const long long row = (long long)nx * ((long long)ny * z + y);
            for (int x = 0; x < nx; x += kMaxRow) {
                const int cell[3] = {x, y, z};
                orBits(map, row + x, emptyBits(cell, nx - x < kMaxRow ? nx - x : kMaxRow, mask));
            }
        }
    }
}

namespace {

// Bits of one row of n values (x fastest, 64 to a word): smoke, where
// value * scale + offset > 0, and numbers, where the value is not NaN.
void voxelRowBits(const float* row, int n, float scale, float offset, uint64_t* smoke, uint64_t* numbers) {
    for (int x0 = 0, w = 0; x0 < n; x0 += 64, ++w) {
        const int count = n - x0 < 64 ? n - x0 : 64;
        const float* in = row + x0;
        uint64_t p = 0, f = 0;
        int i = 0;
#if defined(__SSE2__)
        const __m128 s = _mm_set1_ps(scale), o = _mm_set1_ps(offset), zero = _mm_setzero_ps();
        for (; i + 4 <= count; i += 4) {
            const __m128 v = _mm_loadu_ps(in + i);
            const __m128 g = _mm_add_ps(_mm_mul_ps(v, s), o);
            // A NaN fails the comparison, so it never counts as smoke; the ordered comparison on
            // the next line records it as not a number.
            p |= uint64_t(unsigned(_mm_movemask_ps(_mm_cmpgt_ps(g, zero)))) << unsigned(i);
            f |= uint64_t(unsigned(_mm_movemask_ps(_mm_cmpord_ps(v, v)))) << unsigned(i);
        }
#endif
        for (; i < count; ++i) {
            const float v = in[i];
            const float g = v * scale + offset;
            p |= uint64_t(g > 0.0f) << unsigned(i);
            f |= uint64_t(v == v) << unsigned(i);
        }
        // Bits past the end of the row stay 0 in the last word, which widenRow needs.
        smoke[w] = p;
        numbers[w] = f;
    }
}

// out[x] = in[x] | in[x + 1], and | in[x - 1] when back is set (bits beyond
// the row's end are 0 in in).
void widenRow(const uint64_t* in, long long words, bool back, uint64_t* out) {
    // A voxel marks each cell that reads it: bit 5 in gives bits 4 and 5 out, and bit 6 too with
    // back. Neighbouring words supply the bits that cross a word's edge. in and out must be
    // different arrays, since in[w - 1] is read after out[w - 1] is written.
    for (long long w = 0; w < words; ++w) {
        uint64_t v = in[w] | (in[w] >> 1);
        if (w + 1 < words) v |= in[w + 1] << 63;
        if (back) {
            v |= in[w] << 1;
            if (w > 0) v |= in[w - 1] >> 63;
        }
        out[w] = v;
    }
}

}  // namespace

// Turns each slice into bits, widens them along x, y and then z, and so finds for 64 cells at a
// time whether a block holds smoke. Call it only when voxelsDecide holds, as the opacity values
// are used unchecked.
void MTBuildTranspMap::buildVoxelBits(CDLUtils::Job* job, uint32_t mask) {
    CDLUtils::CdlLockedBitArray& map = shader->transpMap;
    const VolumeShader& vs = *shader;
    const int nx = vs.gridSize[0], ny = vs.gridSize[1], nz = vs.gridSize[2];
    // Whole slices for each job: a block reaches one slice back (the
    // quadratic sampler) and one ahead.
    const int z0 = int((long long)nz * job->threadIndex / threads);
    const int z1 = int((long long)nz * (job->threadIndex + 1) / threads);
    if (z0 >= z1) return;
    const bool back = vs.settings.sampler == 2;
    const long long words = (nx + 63) / 64, planeWords = words * ny;
    const bool remap = !(mask & kMaskNoRemap);
    const float scale = remap ? vs.remaps[VolumeShader::kSlotOpacity].scale : 1.0f;
    const float offset = remap ? vs.remaps[VolumeShader::kSlotOpacity].offset : 0.0f;
    const uint64_t nanBlocks = nanBlockEmpty(mask) ? ~uint64_t(0) : 0;
    const uint64_t lastWord = nx % 64 ? (uint64_t(1) << unsigned(nx % 64)) - 1 : ~uint64_t(0);
    const float* values = vs.channels[VolumeShader::kSlotOpacity].data->values.data;
    // A ring of slices widened across x and y (smoke, numbers), two rows of
    // voxel bits and the two planes widened across x.
    const int ring = back ? 3 : 2;
    uint64_t* scratch = nullptr;
    // Room for ring + 1 pairs of planes, the last pair being the one widened across x only, and
    // then two single rows. If it cannot be had, the job still does its share through buildSlices.
    if (!CDLUtils::newArray(scratch, size_t(2 * (ring + 1) * planeWords + 2 * words))) {
        buildSlices(z0, z1, mask);
        return;
    }
    uint64_t* rowSmoke = scratch + 2 * (ring + 1) * planeWords;
    uint64_t* rowNumbers = rowSmoke + words;
    uint64_t* acrossX[2] = {scratch + 2 * ring * planeWords, scratch + (2 * ring + 1) * planeWords};
    int held[3] = {-1, -1, -1};  // the slice each ring place holds
    // Returns slice z widened across x and y, smoke plane first and numbers plane after it. The
    // two or three slices a cell layer needs fall on different ring places, so each is made once
    // per job and stays valid until slice z + ring takes its place.
    auto plane = [&](int z) -> const uint64_t* {
        const int at = z % ring;
        uint64_t* out = scratch + 2 * at * planeWords;
        if (held[at] == z) return out;
        held[at] = z;
        const float* slice = values + (long long)nx * ny * z;
        for (int y = 0; y < ny; ++y) {
            voxelRowBits(slice + (long long)nx * y, nx, scale, offset, rowSmoke, rowNumbers);
            widenRow(rowSmoke, words, back, acrossX[0] + words * y);
            widenRow(rowNumbers, words, back, acrossX[1] + words * y);
        }
        for (int k = 0; k < 2; ++k) {
            const uint64_t* in = acrossX[k];
            uint64_t* o = out + k * planeWords;
            for (int y = 0; y < ny; ++y)
                for (long long w = 0; w < words; ++w) {
                    uint64_t v = in[words * y + w];
                    // Rows outside the grid add nothing, which matches the clamped blocks of
                    // getRowRanges.
                    if (y + 1 < ny) v |= in[words * (y + 1) + w];
                    if (back && y > 0) v |= in[words * (y - 1) + w];
                    o[words * y + w] = v;
                }
        }
        return out;
    };
    const long long cells = map.bitCount;
    for (int z = z0; z < z1; ++z) {
        if (isAborted()) break;
        const uint64_t* planes[3];
        int count = 0;
        // Joining these slices is the widening along z; at the first and last slice of the grid
        // the missing neighbour is left out.
        for (int s = back && z > 0 ? z - 1 : z; s <= z + 1 && s < nz; ++s) planes[count++] = plane(s);
        for (int y = 0; y < ny; ++y) {
            const long long row = (long long)nx * ((long long)ny * z + y);
            for (long long w = 0; w < words; ++w) {
                uint64_t smoke = 0, numbers = 0;
                for (int k = 0; k < count; ++k) {
                    smoke |= planes[k][words * y + w];
                    numbers |= planes[k][planeWords + words * y + w];
                }
                // A cell is empty when its block has no smoke and at least one number. A block of
                // NaN alone follows nanBlocks, which is all ones or all zeros.
                uint64_t empty = ~smoke & (numbers | nanBlocks);
                // The complement sets the bits past the row's end, and without this they would
                // mark the first cells of the next row. For nx = 100 the last word keeps its low
                // 36 bits.
                if (w + 1 == words) empty &= lastWord;
                orBits(map, row + 64 * w, uint32_t(empty));
                orBits(map, row + 64 * w + 32, uint32_t(empty >> 32));
            }
        }
        if (job->threadIndex == 0) {
            // Job 0's own slices times the number of threads, held to the cell count because
            // shares can differ in size.
            long long done = (long long)(z + 1 - z0) * threads * nx * ny;
            done = done < cells ? done : cells;
            setProgressEstimate(int(done > INT32_MAX ? INT32_MAX : done));
        }
    }
    // An abort leaves the loop with break rather than return, so that the scratch memory is freed
    // here too.
    delete[] scratch;
}

// Each job makes the choice for itself from the same settings, so all of them take the same way.
// buildRows accepts whatever the other two refuse.
void MTBuildTranspMap::doParallelJob(CDLUtils::Job* job) {
    const uint32_t mask = channelMask();
    if (!job || mask == 0 || threads < 1) return;
    if (voxelsDecide(mask))
        buildVoxelBits(job, mask);
    else if (pairsCells(mask))
        buildPairs(job, mask);
    else
        buildRows(job, mask);
}

// Makes the map anew and says how it went. Any map from before is dropped first, and only
// kTranspBuilt leaves one in place; every other result ends with the map cleared, so lookups skip
// nothing.
int VolumeShader::buildTranspMap(int threads) {
    transpMap.clear();
    const long long cells = cellCount();
    const long long minCells = (renderFlags & kFlagAtmospheric) ? kMinCellsAtmospheric : kMinCells;
    if (settings.optimizeVolumePasses == 0 || cells < minCells || cells > kMaxCells) return kTranspNotBuilt;
    if (settings.sampler != 1 && settings.sampler != 2) return kTranspNotBuilt;
    if ((renderFlags & kRefusingFlags) || settings.motionBlur) return kTranspNotBuilt;
    // The jobs or their bits in atomically: no word locks.
    if (!transpMap.resize(cells, false)) {
        transpMap.clear();
        return kTranspNotBuilt;
    }
    // Recorded so that transpMapSkips can tell when the grid or sampler has changed since, as bits
    // for one sampler do not hold for another's blocks.
    for (int a = 0; a < 3; ++a) transpMapSize[a] = gridSize[a];
    transpMapSampler = settings.sampler;

    progressSetText("Optimizing Volumetrics");
    KUtils::ProgressCallback* callback = progressBegin();
    MTBuildTranspMap* job = nullptr;
    bool ran = false;
    if (CDLUtils::newObject(job)) {
        job->shader = this;
        if (job->initThreads(threads) && job->splitRange(cells)) {
            if (callback) callback->setTotal(int(cells));
            ran = job->run(0, callback);
        }
        delete job;
    }
    progressEnd();
    // An aborted run has looked at only some of the cells, so its bits are dropped and the caller
    // is told apart from a plain failure.
    if (callback && callback->getAbort()) {
        transpMap.clear();
        return kTranspAborted;
    }
    if (!ran) {
        transpMap.clear();
        return kTranspNotBuilt;
    }
    // Looks for any set bit, whole words first and then the rest one at a time. For 5000211 cells
    // that is 156256 words and 19 single bits.
    const long long words = cells / 32;
    bool any = false;
    for (long long w = 0; w < words && !any; ++w) any = transpMap.words.data[w] != 0;
    for (long long b = words * 32; b < cells && !any; ++b) any = transpMap.test(b);
    // A map without an empty cell could never skip anything, so it is dropped, with a result of
    // its own.
    if (!any) {
        transpMap.clear();
        return kTranspNoEmptyCell;
    }
    return kTranspBuilt;
}

// Takes a position in voxel units and returns true only for a cell marked empty. Without a usable
// map, or outside the grid, the answer is false and the caller samples as usual.
bool VolumeShader::transpMapSkips(const Vector& p) const {
    if (transpMap.bitCount <= 0 || transpMapSampler != settings.sampler) return false;
    long long index = 0, stride = 1;
    for (int a = 0; a < 3; ++a) {
        const int n = gridSize[a];
        if (n != transpMapSize[a]) return false;
        // Picks the cell whose block the sampler reads. At 3.7 sampler 2 uses cell 4, covering
        // voxels 3 to 5, and sampler 1 uses cell 3, covering 3 and 4. It must stay in step with
        // the blocks in getRowRanges.
        const float q = settings.sampler == 2 ? std::floor(p[a] + 0.5f) : std::trunc(p[a]);
        // Written as a negation so that NaN is refused too, before the conversion to an integer.
        if (!(q >= 0.0f && q < float(n))) return false;
        // Adds up to x + nx * (y + ny * z), the order in which the builders set bits. In a grid
        // 200 cells a side, cell (3, 4, 5) is bit 200803.
        index += (long long)q * stride;
        stride *= n;
    }
    return transpMap.test(index);
}
