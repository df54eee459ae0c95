// The renderer's grid light cache: the light per unit diffuse colour of
// every voxel, the four lighting render elements the light query fills and,
// with light-select outputs (or per-light element mode with its diffuse-GI or
// lighting element), each voxel's per-light results.
#pragma once

#include "kelto_render_max/render/volume_shader_kelto.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/light_cache_cell.h"
#include "platform/kelto/kelto_lights.h"

#include <atomic>
#include <cstdint>

// What an illuminator other than IlluminatorKelto offers the cache for
// per-light results: the set the cached lighting is summed into (set A), and
// the switch that makes its light-result output read that set.
class LightCacheResultsTarget {
public:
    virtual ~LightCacheResultsTarget() {}
    virtual KUtils::LightingResult* lightCacheResults() = 0;
    virtual void useLightCacheResults(bool on) = 0;
    // The colour blocks of the thread it shades on; null: none.
    virtual KUtils::LightingResultsAllocator* lightCacheAllocator() { return nullptr; }
};

class VolumeShaderKelto::CdlGridLightCacheKelto : public VolumeShader::ICdlGridLightCache {
public:
    // Element types of the four cached element grids, in illuminator entry
    // order 4 to 7.
    static const int kElementTypes[4];
    static const int kLightSelectType = 163;
    // Elements that make per-voxel sets in per-light element mode.
    static const int kPerLightDiffuseGIType = 108;
    static const int kPerLightLightingType = 107;

    CdlGridLightCacheKelto();
    ~CdlGridLightCacheKelto() override;

    void reset() override;
    bool allocateGridLightCache(VolumeShader* volume, const int size[3]) override;
    KUtils::Color& getLight(KUtils::Color& out, VolumeShader* volume, const KUtils::Vector& gridPoint,
                            Illuminator* illuminator) override;

    // The sample index of a voxel's light query.
    static uint32_t cellHash(long long cell);

    bool hasElementGrid(int entry) const { return elementGrid[entry].count > 0; }
    bool hasVoxelResults() const { return voxelSetCount > 0; }
    // Bytes of per-light colours kept, and the most that may be kept.
    long long lightSelectBytes() const { return lightSelectBytes_.load(); }
    bool lightSelectCapReached() const { return capReached_.load(); }
    long long lightSelectCap = 1LL << 30;

    // Voxels of the grid the cache was allocated for (0: none).
    long long cellCount() const { return lightGrid.count > 0 ? layout_.voxels() : 0; }
    // Slot of voxel c (x fastest) in the cell arrays.
    long long slotOf(long long c) const { return layout_.slotOf(c); }
    // Voxel c (x fastest) of the light grid as it reads: red -1 while
    // missing or outside the grid. Not while rays are shaded.
    KUtils::Color cell(long long c) const;
    // Stores voxel c of the light grid as computed (red -1 makes it
    // missing; outside the grid: nothing). Not while rays are shaded.
    void setCell(long long c, const KUtils::Color& light);

    int n[3] = {0, 0, 0};
    // One colour per slot of the brick layout (slotOf), in zero-filled
    // pages, valid where the slot's state (cellStates) says stored: a voxel
    // whose light is zero leaves its colour unwritten (light_cache_cell.h).
    // Read cells through cell(). The element grids and the per-voxel sets
    // share the layout.
    CDLUtils::CdlArray<KUtils::Color, long long, 1, 1> lightGrid;
    CDLUtils::CdlArray<KUtils::AColor, long long, 1, 1> elementGrid[4];
    // One LightCacheCell::CellState per slot.
    const CDLUtils::CdlArray<uint8_t, long long, 1, 1>& cellStates() const { return states_; }

private:
    // One voxel's per-light colours; all zero until its first query. Written
    // only by the thread that holds the voxel's light-grid cell claimed.
    struct VoxelSet {
        uint64_t present;
        KUtils::AColor* colours;
        int32_t published;  // 1 once present and colours are final
    };
    // What one query of a voxel gave.
    struct Query;
    class QuerySlots;
    // How a corner was resolved.
    enum Fill { kHave, kNone, kBusy, kGiveUp };
    // A look-up's cell weights and corner slots.
    struct Corners {
        float f[3];
        KUtils::Vector w;
        int at[3];
        int edges;
        long long index;
        long long slots[8];
    };

    void freeVoxelSets();
    void storeVoxelSet(long long slot, const KUtils::LightingResult& set, float scale);
    bool query(VolumeShader* volume, Illuminator* il, long long cell, Query& q) const;
    // Voxel c (at slot s) into light when it is missing or claimed: kHave
    // with its light, kNone when its light counts as missing, kBusy when
    // another thread computes it and wait is false, kGiveUp when its light is
    // too bright to cache. local: the light, elements and set are q's, not
    // stored.
    Fill fill(VolumeShader* volume, Illuminator* il, long long c, long long s, bool wait, Query& q,
              KUtils::Color& light, bool& local);
    // The light alone when every corner is published; false otherwise.
    bool sumPublished(const Corners& c, KUtils::Color& out) const;
    // lookUp for a cache without element grids or per-light sets: the light
    // alone, from the corners read once, a missing one lit and stored by
    // fillLight.
    KUtils::Color& lookUpLight(KUtils::Color& out, VolumeShader* volume, const KUtils::Vector& gridPoint,
                               Illuminator* il, const Corners& c);
    // fill and query for such a cache: the light alone (at: voxel c's
    // coordinates).
    Fill fillLight(VolumeShader* volume, Illuminator* il, long long c, const int at[3], long long s, bool wait,
                   KUtils::Color& light);
    bool queryLight(VolumeShader* volume, Illuminator* il, long long c, const int at[3], KUtils::Color& light) const;
    template <class Compute, class Store>
    Fill claimFill(long long s, bool wait, KUtils::Color& light, bool& local, Compute compute, Store store);
    // A look-up that computes missing corners or wants elements or per-light
    // results.
    KUtils::Color& lookUp(KUtils::Color& out, VolumeShader* volume, const KUtils::Vector& gridPoint,
                          Illuminator* il, const Corners& c);

    // The state of slot s (missing on a page of states never written), and
    // the light of a slot published in state st (zero or stored).
    uint8_t stateAt(long long s) const { return marks_.load(states_.data[s]); }
    KUtils::Color published(long long s, uint8_t st) const;
    // Publishes a claimed slot's light (its colour written only when stored).
    void publish(long long s, LightCacheCell::StateClaim& claim, const KUtils::Color& light);

    LightCacheCell::BrickLayout layout_;
    CDLUtils::CdlArray<uint8_t, long long, 1, 1> states_;
    // The pages of states_ written since it was zeroed.
    LightCacheCell::PageMarks marks_;
    LightCacheCell::CornerTerms terms_;
    CDLUtils::CdlArray<VoxelSet, long long, 1, 1> voxelSets;
    long long voxelSetCount = 0;
    std::atomic<long long> lightSelectBytes_{0};
    std::atomic<bool> capReached_{false};
    // Set once a cell was claimed since the last reset.
    std::atomic<bool> filled_{false};
};
