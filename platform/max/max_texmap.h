// Host SDK subset: texture maps with sub-maps and validity.
#pragma once

#include "platform/max/max_ref.h"
#include "platform/max/max_shade.h"

class MAXSTUB_API Texmap : public ReferenceTarget {
public:
    Texmap();
    ~Texmap() override;
    SClass_ID SuperClassID() override;

    // Sub-map slots; a slot may be empty.
    virtual int NumSubTexmaps();
    virtual Texmap* GetSubTexmap(int i);
    // False when memory runs out. Sub-maps are not owned.
    bool SetSubTexmap(int i, Texmap* map);

    // Loads the map's files for t; non-zero on success.
    virtual int LoadMapFiles(TimeValue t);
    // Updates the map for t and narrows valid to the span its value holds.
    virtual void Update(TimeValue t, Interval& valid);
    // The map's colour at the shading point; transparent black here.
    virtual AColor EvalColor(ShadeContext& sc) {
        (void)sc;
        return AColor(0, 0, 0, 0);
    }

    // What Update narrows to (FOREVER at the start).
    void SetValidity(const Interval& valid) { validity_ = valid; }
    // Calls of LoadMapFiles and Update so far.
    int loadCount() const { return loads_; }
    int updateCount() const { return updates_; }
    TimeValue lastUpdateTime() const { return lastTime_; }

private:
    struct Impl;
    Impl* impl_;
    Interval validity_;
    int loads_, updates_;
    TimeValue lastTime_;
};
