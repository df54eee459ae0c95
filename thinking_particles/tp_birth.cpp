// The Birth operator: evaluation, notifications, save, load and clone.
#include "thinking_particles/tp_birth.h"

#include "kelto_render_max/utils/cdl_array.h"
#include "thinking_particles/curves/bezier.h"
#include "thinking_particles/frame_fields.h"
#include "thinking_particles/tp_descriptors.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"
#include "platform/win/win32_user.h"

#include <cmath>
#include <new>

namespace tplib {

// Turns channel values of a cached simulation frame into new particles. Calculate with a negative
// type does the work: it builds a lookup table per usable curve, lets Pass::test accept or reject
// points at random, creates the particles and passes each one to announce. With a type of 0 or
// more it only reports the id and counters held in the members at that moment. EnumDyn resets
// those counters and requests reseeding, so notifications decide where the per-second rate and the
// random sequence start. The row order below is the diagram index used by resetCurve and the
// dialog.
const BirthDiagram kBirthDiagrams[4] = {
    {kBirthUseT, kBirthTD, channel::kTemperature, 1800.0f, 1155, 1156},
    {kBirthUseS, kBirthSD, channel::kSmoke, 1.0f, 1157, 1158},
    {kBirthUseV, kBirthVD, channel::kSpeed, 100.0f, 1159, 1160},
    {kBirthUseF, kBirthFD, channel::kFuel, 1.0f, 1166, 1167},
};

namespace {

const WCHAR* const kBirthName = u"Emberon TP Birth";
// Ordered like the Input enum, because GetInOutputName indexes this array with the input number.
const WCHAR* const kInputNames[ThinkingParticleBirth::kInputs] = {
    u"Time", u"On",   u"Particle",           u"Position", u"Birth Rate",    u"Seed",
    u"Lifespan", u"Lifespan Variation", u"Size", u"Size Variation", u"Mass", u"Mass Variation"};
const WCHAR* const kOutputNames[ThinkingParticleBirth::kOutputs] = {
    u"*Born Particle", u"*Particle Frame Counter", u"*Particle Animation Counter"};

// The largest float below 2^31: the top of every clamp before an int
// conversion.
const float kIntTop = 2147483520.0f;

// v clamped to [0, kIntTop]; a value that is not finite counts as 0.
float clampCount(float v) {
    if (!std::isfinite(v) || v < 0.0f) return 0.0f;
    // The next float above kIntTop is 2^31, which does not fit an int, and converting it would be
    // undefined.
    return v > kIntTop ? kIntTop : v;
}

float finiteOr0(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

// One diagram's response table over the x range of its curve.
struct Table {
    // Calculate frees this after the candidate tests. Table has no destructor, so a copy shares
    // the pointer.
    float* values = nullptr;
    int channel = 0;
    // The x values that entries 0 and 1023 stand for.
    float min = 0, max = 0;
};

// The evaluation's state shared by the candidate tests.
struct Pass {
    IFrameLoader* loader;
    CindralFrameData* frame;
    Table tables[4];
    // Only the entries of tables below this count are built and read.
    int tableCount = 0;
    int combine = 0;
    // Scales the combined response into an acceptance probability: the rate as a fraction for rate
    // type 0, otherwise 1.
    float factor = 0;
    TP_Random48* random;
    const GridTransform* xf;
    // World-space positions in order of acceptance; Calculate later picks from them by index.
    CDLUtils::CdlArray<Point3> candidates;

    // Tests grid position g; accepted points go to the candidate list.
    void test(Point3 g, bool jitter) {
        if (!std::isfinite(g.x) || !std::isfinite(g.y) || !std::isfinite(g.z)) return;
        // Starts at the neutral value of the combination: 1 for a product, 0 for a sum or a
        // maximum. With no tables, Multiply therefore accepts at the plain factor, while Add is
        // left with 0.
        float e = combine == ThinkingParticleBirth::kMultiply ? 1.0f : 0.0f;
        for (int i = 0; i < tableCount; ++i) {
            const Table& t = tables[i];
            float v = 0.0f;
            loader->sampleChannel(frame, &g, t.channel, 1, &v);
            v = finiteOr0(v);
            int index = 0;
            // A curve whose points share one x has no span to divide by, so entry 0 serves every
            // value.
            if (t.max > t.min) {
                // Rounds to the nearest of 1023 steps. With a range of 675 to 1125, a value of 900
                // gives 225 * 1023 / 450 + 0.5 = 512, so entry 512 is used.
                const float f = std::floor((v - t.min) * 1023.0f / (t.max - t.min) + 0.5f);
                // Values outside the curve's range take its first or last entry. The limits are
                // tested while f is still a float, because an int conversion of a huge f would be
                // undefined.
                index = !(f > 0.0f) ? 0 : (f >= 1023.0f ? 1023 : int(f));
            }
            const float h = t.values[index];
            switch (combine) {
                case ThinkingParticleBirth::kAdd:
                    e += h;
                    break;
                case ThinkingParticleBirth::kMultiply:
                    e *= h;
                    break;
                case ThinkingParticleBirth::kBiggest:
                    // Since e starts at 0, negative responses cannot lower the result below 0.
                    if (h > e) e = h;
                    break;
                default:
                    break;
            }
        }
        // One number is drawn for each finite point, accepted or not, so changing the tested
        // points changes the sequence for everything drawn later.
        const float r = random->drand48();
        // With e = 0.5 and factor = 0.2 the limit is 0.1, so about one point in ten passes. A sum
        // of curves can push the limit above 1, and then every point passes.
        if (r > e * factor) return;
        // The shift comes after the test, so the channels are sampled at the exact grid point
        // while the particle lands up to half a cell away on each axis. These three draws happen
        // only for accepted points.
        if (jitter) {
            g.z += random->drand48() - 0.5f;
            g.y += random->drand48() - 0.5f;
            g.x += random->drand48() - 0.5f;
        }
        const Point3 w = xf->gridToWorld.point(g);
        // A failed growth empties the list.
        candidates.setSize(candidates.count + 1, &w);
    }
};

// Fills t from curve parameter id at time t; false (nothing to use) when the
// curve has no finite point or memory runs out.
bool buildTable(IParamBlock2* block, ParamID id, TimeValue time, Table& t) {
    // Returns false only while t.values is null, so the caller has nothing to free in that case
    // beyond a harmless delete of null.
    const int n = block->Count(id);
    if (n <= 0) return false;
    CDLUtils::Bezier curve;
    if (!curve.points.setSize(n)) return false;
    int used = 0;
    bool first = true;
    for (int i = 0; i < n; ++i) {
        const Point3 p = block->GetPoint3(id, time, i);
        // Skipped points are closed up through used, which keeps the usable ones contiguous and in
        // order. The z component is ignored.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        curve.points.data[used++] = CDLUtils::Bezier::Point(p.x, p.y, 1);
        // The flag makes the first usable point set both limits; otherwise the initial 0 would
        // stay as the minimum of a curve running from 675 to 1125.
        if (first || p.x < t.min) t.min = p.x;
        if (first || p.x > t.max) t.max = p.x;
        first = false;
    }
    if (used == 0) return false;
    curve.points.setSize(used);
    t.values = new (std::nothrow) float[ThinkingParticleBirth::kTableSize];
    if (!t.values) return false;
    const float span = t.max - t.min;
    for (int k = 0; k < ThinkingParticleBirth::kTableSize; ++k) {
        // The inverse of the index formula in Pass::test: entry k holds the curve at min + k *
        // span / 1023, so both must change together. With a zero span all entries hold the same
        // value.
        const float y = curve.valueAt(float(k) * span * (1.0f / 1023.0f) + t.min);
        t.values[k] = finiteOr0(y);
    }
    return true;
}

}  // namespace

ThinkingParticleBirth::ThinkingParticleBirth()
    : group(nullptr),
      pblock(nullptr),
      pmap(nullptr),
      reseed(true),
      seed(0),
      clist(TP_CreateCalculateList()),
      bornId(-1),
      frameCounter(0),
      animationCounter(0) {
    // Must precede the curve resets, because resetCurve does nothing while pblock is null.
    birthClassDesc()->MakeAutoParamBlocks(this);
    for (int d = 0; d < 4; ++d) resetCurve(d);
}

ThinkingParticleBirth::UIManager ThinkingParticleBirth::uiManager;

// The shared manager must drop its pointer before this object goes. The rollout closes, forced by
// flag 1, before the references are released, since the map displays the block they hold.
ThinkingParticleBirth::~ThinkingParticleBirth() {
    if (uiManager.edited == this) uiManager.edited = nullptr;
    if (clist) clist->DeleteThis();
    closeRollout(pmap, 1);
    DeleteAllRefs();
}

void ThinkingParticleBirth::DeleteThis() {
    delete this;
}

const WCHAR* ThinkingParticleBirth::GetClassName() {
    return kBirthName;
}
const WCHAR* ThinkingParticleBirth::GetName() {
    return kBirthName;
}
Class_ID ThinkingParticleBirth::ClassID() {
    return kBirthClassID;
}
const WCHAR* ThinkingParticleBirth::SubAnimName(int) {
    return u"Parameter";
}
Animatable* ThinkingParticleBirth::SubAnim(int) {
    return pblock;
}
RefTargetHandle ThinkingParticleBirth::GetReference(int) {
    return pblock;
}
// A null target, or one that is not a parameter block, leaves pblock null, and the methods using
// it test for that.
void ThinkingParticleBirth::SetReference(int, RefTargetHandle target) {
    pblock = dynamic_cast<IParamBlock2*>(target);
}
IParamBlock2* ThinkingParticleBirth::GetParamBlock(int) {
    return pblock;
}
IParamBlock2* ThinkingParticleBirth::GetParamBlockByID(short id) {
    return id == kBirthBlockId ? pblock : nullptr;
}

// Reuses a rollout that EndEditParams left open, otherwise creates one. The query is emptied
// before its address is sent to the dependents, so a system from the previous edit cannot survive
// when none answers; fillGroupList has to come last because it reads the answer.
void ThinkingParticleBirth::BeginEditParams(IObjParam*, ULONG, Animatable* prev) {
    if (pmap)
        pmap->SetParamBlock(pblock);
    else
        pmap = CreateRParamMap2(0, pblock, GetRightIRendParams(), moduleInstance, kBirthDialog, GetName(), 0,
                                &uiManager, nullptr, kRollupCategory);
    if (pmap) pmap->proc = &uiManager;
    uiManager.edited = this;
    uiManager.prev = prev;
    uiManager.query = TP_SystemQuery{nullptr, nullptr};
    NotifyDependents(FOREVER, reinterpret_cast<PartID>(&uiManager.query), TP_REFMSG_QUERY_SYSTEM, TRUE);
    uiManager.fillGroupList();
}

void ThinkingParticleBirth::UIManager::bindControls(IParamMap2*) {
    for (const BirthDiagram& d : kBirthDiagrams) bindControl(d.control, d.curve, -1, 0);
}

// Empties the combo box first, so without a particle system it stays empty.
void ThinkingParticleBirth::UIManager::fillGroupList() {
    if (!groupCombo) return;
    SendMessageW(groupCombo, CB_RESETCONTENT, 0, 0);
    if (!query.system) return;
    Tab<PGroup*> groups;
    query.system->EnumDyn(nullptr, TP_NOTIFY_LIST_GROUPS, &groups);
    for (int i = 0; i < groups.Count(); ++i) {
        PGroup* g = groups[i];
        if (!g) continue;
        SendMessageW(groupCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(g->GetName()));
        // The group's index is used as the row number, here and for the selection below, so the
        // rows must stand in index order.
        SendMessageW(groupCombo, CB_SETITEMDATA, WPARAM(g->Index()), reinterpret_cast<LPARAM>(g));
    }
    // Row 0 is selected when no group is set, matching DlgProc, which reads row 0 as no group.
    const int selection = edited && edited->group ? edited->group->Index() : 0;
    SendMessageW(groupCombo, CB_SETCURSEL, WPARAM(selection), 0);
}

INT_PTR ThinkingParticleBirth::UIManager::DlgProc(TimeValue t, IParamMap2* map, HWND dialog, UINT message,
                                                  WPARAM wParam, LPARAM lParam) {
    DGManager::DlgProc(t, map, dialog, message, wParam, lParam);
    if (message == WM_INITDIALOG) {
        groupCombo = GetDlgItem(dialog, kGroupCombo);
    } else if (message == WM_DESTROY) {
        // Cleared only if the combo box belongs to the dialog being destroyed, so a handle already
        // taken from another dialog survives.
        if (groupCombo && GetParent(groupCombo) == dialog) groupCombo = nullptr;
    } else if (message == WM_COMMAND) {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        if (code == BN_CLICKED) {
            for (int d = 0; d < 4; ++d) {
                if (kBirthDiagrams[d].resetButton != id) continue;
                // The operator that owns the block the map shows.
                IParamBlock2* block = map ? map->GetParamBlock() : nullptr;
                ThinkingParticleBirth* owner = nullptr;
                DependentIterator it(block);
                // Walks the dependents of the block until it meets the operator holding it as
                // pblock. The walk can end on null or on a different operator, hence the second
                // test after it.
                while (ReferenceMaker* m = it.Next())
                    if ((owner = dynamic_cast<ThinkingParticleBirth*>(m)) && owner->pblock == block) break;
                if (!owner || owner->pblock != block) break;
                owner->resetCurve(d);
                CDLUtils::CDiagramControl* control = dynamic_cast<CDLUtils::CDiagramControl*>(
                    CDLUtils::CIWnd::findWindow(GetDlgItem(dialog, kBirthDiagrams[d].control)));
                if (control) control->fitInView();
            }
        }
        if (id == kGroupCombo && code == CBN_SELCHANGE && edited) {
            const LRESULT selection = SendMessageW(groupCombo, CB_GETCURSEL, 0, 0);
            // Covers both row 0 and CB_ERR, which is -1 when no row is selected.
            if (selection < 1) {
                edited->group = nullptr;
            } else {
                const LRESULT data = SendMessageW(groupCombo, CB_GETITEMDATA, WPARAM(selection), 0);
                edited->group = data == CB_ERR ? nullptr : reinterpret_cast<PGroup*>(data);
            }
        }
    }
    return 0;
}

void ThinkingParticleBirth::EndEditParams(IObjParam*, ULONG flags, Animatable*) {
    closeRollout(pmap, flags);
}

// Writes nine points, three per key: the handle before, the key and the handle after, 0.025 of the
// range apart. For range 1800 and i = 3 to 5 this gives x = 855, 900 and 945 with y = 1; the other
// six points have y = 0.
void ThinkingParticleBirth::resetCurve(int d) {
    if (!pblock || d < 0 || d > 3) return;
    const ParamID id = kBirthDiagrams[d].curve;
    const float range = kBirthDiagrams[d].range;
    pblock->SetCount(id, 0);
    pblock->SetCount(id, 9);
    for (int i = 0; i < 9; ++i) {
        const float x = (float(i / 3) + 4.0f + float(i % 3 - 1) * 0.25f) * range * 0.1f;
        const float y = i >= 3 && i <= 5 ? 1.0f : 0.0f;
        pblock->SetValue(id, 0, Point3(x, y, 0.0f), i);
    }
}

// Adds the inputs in the order of the Input enum from kOn onwards, because Calculate addresses
// them by those numbers. kTime is not added here.
void ThinkingParticleBirth::InitInOutputs(InOutNode* node) {
    if (!node) return;
    node->AddInput(TP_TYPE_ONOFF, 4);
    node->AddInput(TP_TYPE_PARTICLE, 4);
    node->AddInput(TP_TYPE_POSITION, 4);
    node->AddInput(TP_TYPE_FLOAT, 4);
    node->AddInput(TP_TYPE_INT, 4);
    node->AddInput(TP_TYPE_INT, 4);
    node->AddInput(TP_TYPE_FLOAT, 4);
    node->AddInput(TP_TYPE_FLOAT, 4);
    node->AddInput(TP_TYPE_FLOAT, 4);
    node->AddInput(TP_TYPE_FLOAT, 4);
    node->AddInput(TP_TYPE_FLOAT, 4);
    node->AddOutput(TP_TYPE_PARTICLE, 6, 0);
    node->AddOutput(TP_TYPE_INT, 6, 0);
    node->AddOutput(TP_TYPE_INT, 6, 0);
}

const WCHAR* ThinkingParticleBirth::GetInOutputName(InOutNode*, int index, bool input) {
    if (input) return index >= 0 && index < kInputs ? kInputNames[index] : nullptr;
    return index >= 0 && index < kOutputs ? kOutputNames[index] : nullptr;
}

int ThinkingParticleBirth::EnumDyn(INode*, int notification, void* data) {
    switch (notification) {
        case TP_NOTIFY_GROUP_DELETE: {
            // For this notification data points to a group pointer, whereas
            // TP_NOTIFY_DEFAULT_GROUP passes the group itself.
            PGroup* gone = data ? *static_cast<PGroup**>(data) : nullptr;
            if (group && gone && group->IsSubGroup(gone)) {
                // The undo record takes the old group before the slot is cleared below; without an
                // active hold the change is not recorded.
                if (theHold.Holding()) {
                    TP_GroupRestore* record = new (std::nothrow) TP_GroupRestore(&group, group);
                    if (record) theHold.Put(record);
                }
                group = nullptr;
            }
            break;
        }
        case TP_NOTIFY_DEFAULT_GROUP:
            if (!group) group = static_cast<PGroup*>(data);
            if (uiManager.edited == this) uiManager.fillGroupList();
            break;
        case TP_NOTIFY_REFRESH:
            if (uiManager.edited == this) uiManager.fillGroupList();
            break;
        case TP_NOTIFY_FRAME_START: {
            // Only the per-frame count restarts here. The animation count must run on, since the
            // per-second rate subtracts it from the total due.
            frameCounter = 0;
            const TP_FrameStartInfo* info = static_cast<const TP_FrameStartInfo*>(data);
            if (info && info->dyn && info->dyn->clist) info->dyn->clist->Clear(info->dyn->node);
            break;
        }
        case TP_NOTIFY_RESET:
            animationCounter = 0;
            // The seed is read again by the next evaluation that gets past the On input, not at
            // this point.
            reseed = true;
            break;
        case TP_NOTIFY_INVALIDATE:
            InvalidateCalcTimes();
            break;
        case TP_NOTIFY_USED_GROUPS:
            if (group && data) {
                Tab<PGroup*>* tab = static_cast<Tab<PGroup*>*>(data);
                TBInsertAt(*tab, tab->Count(), 1, &group);
            }
            break;
        case TP_NOTIFY_GROUP_CHANGED: {
            const TP_GroupChange* change = static_cast<const TP_GroupChange*>(data);
            if (change && change->oldGroup == group) group = change->newGroup;
            break;
        }
        default:
            break;
    }
    return 0;
}

int ThinkingParticleBirth::SetInReCalculate(InOutNode* node, DYN* dyn) {
    if (dyn && dyn->clist) dyn->clist->Clear(node);
    return 1;
}

// The id and the list must be in place before the outputs are marked for recalculation, because
// Calculate answers output requests from bornId. An id of -1 ends the series and makes those
// requests leave their result untouched.
void ThinkingParticleBirth::announce(int id, InOutNode* node, DYN* dyn) {
    bornId = id;
    dyn->clist = clist;
    node->SetOutReCalculate(-1, dyn);
    if (!clist) return;
    if (id >= 0)
        clist->Recalculate(dyn);
    else
        clist->Finish();
}

int ThinkingParticleBirth::Calculate(int type, void* out, InOutNode* node, DYN* dyn) {
    if (type >= 0) {
        if (bornId >= 0 && out) {
            int* value = static_cast<int*>(out);
            if (type == kBornParticle) *value = bornId;
            if (type == kFrameCounter) *value = frameCounter;
            if (type == kAnimationCounter) *value = animationCounter;
        }
        return 1;
    }
    if (!node || !dyn || !pblock || !frameLoader) return 1;
    INode* sim = pblock->GetINode(kBirthNode, 0);
    if (!sim) return 1;
    // An unconnected On input counts as on; a connected one that yields no value counts as off.
    if (node->InputConect(kOn)) {
        int on = 0;
        if (!node->GetInValue(kOn, &on, dyn) || on == 0) return 1;
    }
    // Seeds once per reset, after which the sequence continues from frame to frame. A connected
    // seed input overrides the parameter only if it delivers a value.
    if (reseed) {
        seed = pblock->GetInt(kBirthSeed, 0);
        if (node->InputConect(kSeedInput)) {
            int s = 0;
            if (node->GetInValue(kSeedInput, &s, dyn)) seed = s;
        }
        random.srand48(seed);
        reseed = false;
    }
    const TimeValue t = dyn->time;
    FrameEntry* entry = getCachedEntry(t, sim);
    if (!entry || !entry->frame) return 1;
    CindralFrameData* frame = entry->frame;

    // Rate: a fraction of the candidates, or the particles still owed.
    const int rateType = pblock->GetInt(kBirthRateType, t);
    float rate = 0.0f;
    if (node->InputConect(kBirthRate)) {
        if (!node->GetInValue(kBirthRate, &rate, dyn)) return 1;
    } else if (rateType == 0) {
        rate = pblock->GetFloat(kBirthRatePercent, t);
    } else if (rateType == 1) {
        rate = pblock->GetFloat(kBirthRatePerSec, t);
    }
    rate = finiteOr0(rate);
    // A percentage becomes a fraction, 25 to 0.25. For type 1 the total due since the start is
    // computed and the particles already made are subtracted: at 25 per second, 9600 elapsed ticks
    // make 50 due, and with 30 born 20 are owed. Working from the total keeps fractions from being
    // lost between frames.
    if (rateType == 0)
        rate *= 0.01f;
    else if (rateType == 1)
        rate = clampCount(float(dyn->elapsed) * (1.0f / 4800.0f) * rate - float(animationCounter));

    const GridTransform& xf = entryTransform(entry);
    Pass pass;
    pass.loader = frameLoader;
    pass.frame = frame;
    pass.random = &random;
    pass.xf = &xf;
    for (const BirthDiagram& d : kBirthDiagrams) {
        if (!pblock->GetInt(d.enable, 0)) continue;
        // A diagram without a usable channel is left out rather than counted as 0, so it does not
        // wipe out a product.
        if (!proxyValid(frameLoader->getChannel(frame, d.channel))) continue;
        Table& table = pass.tables[pass.tableCount];
        table = Table();
        table.channel = d.channel;
        // The count advances only on success, so a failed slot is reused by the next diagram.
        if (buildTable(pblock, d.curve, t, table))
            ++pass.tableCount;
        else
            delete[] table.values;
    }

    if (rateType == 1) {
        int room = int(rate);
        pass.candidates.reserve(room, false);
    }
    pass.combine = pblock->GetInt(kBirthCombine, 0);
    // Type 1 keeps all points the curves accept and thins them out afterwards.
    pass.factor = rateType == 0 ? rate : 1.0f;

    if (xf.valid) {
        // A connected Position wins over a connected Particle, and the whole grid is scanned only
        // if neither is connected. Given points are used without jitter.
        if (node->InputConect(kPosition)) {
            Point3 p;
            if (node->GetInValue(kPosition, &p, dyn)) pass.test(xf.worldToGrid.point(p), false);
        } else if (!node->InputConect(kParticle)) {
            int n[3];
            frameGridSize(frame, n);
            for (int z = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x) pass.test(Point3(float(x), float(y), float(z)), true);
        } else {
            int id = -1;
            if (node->GetInValue(kParticle, &id, dyn) && dyn->ms)
                pass.test(xf.worldToGrid.point(dyn->ms->Position(id)), false);
        }
    }
    // The tables are freed only here, so no return may be placed between building them and this
    // line.
    for (int i = 0; i < pass.tableCount; ++i) delete[] pass.tables[i].values;

    const int candidates = pass.candidates.count;
    int n = candidates;
    float stride = 1.0f;
    // Spreads the picks over the whole list instead of taking its start, which would favour low z.
    // With 10 candidates and a rate of 4, the stride is 2.5 and indices 0, 2, 5 and 7 are taken. A
    // rate of 0 gives n = 0, so its infinite stride is not used.
    if (rateType == 1 && float(n) > rate) {
        stride = float(n) / rate;
        n = int(rate);
    }
    int* ids = n > 0 ? new (std::nothrow) int[size_t(n)] : nullptr;
    // If the ids cannot be allocated or the particles not created, n = 0 skips the setup but still
    // reaches the closing announce.
    if (!ids || !dyn->CreateParticles(n, ids)) n = 0;

    if (n > 0 && dyn->ms) {
        int lifespan = pblock->GetInt(kBirthLifespan, t);
        float lifeVar = pblock->GetFloat(kBirthLifespanVariation, t);
        float size = pblock->GetFloat(kBirthSize, t);
        float sizeVar = pblock->GetFloat(kBirthSizeVariation, t);
        float mass = pblock->GetFloat(kBirthMass, t);
        float massVar = pblock->GetFloat(kBirthMassVariation, t);
        if (node->InputConect(kLifespanInput)) {
            int v = 0;
            if (node->GetInValue(kLifespanInput, &v, dyn)) lifespan = v;
        }
        struct FloatInput {
            int input;
            float* value;
        };
        const FloatInput floats[] = {{kSizeInput, &size},
                                     {kMassInput, &mass},
                                     {kLifespanVariationInput, &lifeVar},
                                     {kSizeVariationInput, &sizeVar},
                                     {kMassVariationInput, &massVar}};
        // Connected inputs replace the parameters before the percentages are scaled below, so they
        // are percentages as well.
        for (const FloatInput& f : floats) {
            float v = 0.0f;
            if (node->InputConect(f.input) && node->GetInValue(f.input, &v, dyn)) *f.value = v;
        }
        const float lifeTicks = float(int(clampCount(float(lifespan) / FRAMEPERTICKS())));
        lifeVar *= 0.01f;
        sizeVar *= 0.01f;
        massVar *= 0.01f;
        MasterSystem* ms = dyn->ms;
        for (int j = 0; j < n; ++j) {
            int c = int(float(j) * stride);
            // Guards against float rounding carrying the last index past the end.
            if (c >= candidates) c = candidates - 1;
            const int id = ids[j];
            ms->SetPosition(id, pass.candidates.data[c]);
            const float r1 = random.drand48();
            // Variation only shortens: 4000 ticks at 50 percent gives 2000 to 4000. The three
            // draws per particle happen even at zero variation, so changing a variation does not
            // shift the sequence.
            ms->SetLife(id, TimeValue(int(clampCount(lifeTicks - r1 * lifeTicks * lifeVar))));
            const float r2 = random.drand48();
            ms->SetSize(id, size - r2 * sizeVar * size);
            const float r3 = random.drand48();
            ms->SetMass(id, mass - r3 * massVar * mass);
            if (group) ms->SetGroup(id, group);
            // Both counters rise before the announcement, so the first particle of a frame reports
            // 1, and its properties are already set when it is announced.
            ++frameCounter;
            ++animationCounter;
            announce(id, node, dyn);
        }
    }
    delete[] ids;
    announce(-1, node, dyn);
    return 1;
}

IOResult ThinkingParticleBirth::Save(ISave* isave) {
    if (!isave) return IO_ERROR;
    ULONG written = 0;
    const int version = Version();
    isave->BeginChunk(1);
    IOResult res = isave->Write(&version, sizeof version, &written);
    isave->EndChunk();
    if (res != IO_OK) return res;
    // A pointer means nothing in a file, so the group is stored as a reference id, and the chunk
    // is omitted when there is none.
    if (group) {
        const ULONG id = isave->GetRefID(group);
        isave->BeginChunk(2);
        res = isave->Write(&id, sizeof id, &written);
        isave->EndChunk();
        if (res != IO_OK) return res;
    }
    return IO_OK;
}

IOResult ThinkingParticleBirth::Load(ILoad* iload) {
    if (!iload) return IO_ERROR;
    IOResult res;
    while ((res = iload->OpenChunk()) == IO_OK) {
        ULONG read = 0;
        switch (iload->CurChunkID()) {
            case 1: {
                int version = 0;
                res = iload->Read(&version, sizeof version, &read);
                break;
            }
            case 2: {
                ULONG id = 0;
                res = iload->Read(&id, sizeof id, &read);
                // The group may not be loaded yet, so the loader fills in the pointer later; until
                // then group keeps its old value.
                if (res == IO_OK) iload->RecordBackpatch(id, reinterpret_cast<void**>(&group));
                break;
            }
            default:
                // An unknown chunk makes the load fail, so a chunk added to Save needs a case
                // here.
                res = IO_ERROR;
                break;
        }
        iload->CloseChunk();
        if (res != IO_OK) return res;
    }
    return res == IO_END ? IO_OK : res;
}

ThinkingParticleBirth* ThinkingParticleBirth::Clone(RemapDir& remap) {
    ThinkingParticleBirth* copy = new ThinkingParticleBirth();
    if (!copy) return nullptr;
    // The constructor already gave the copy a default block, which this replaces with the clone.
    if (!cloneBlock(this, copy, remap)) {
        copy->DeleteThis();
        return nullptr;
    }
    if (group) remap.PatchPointer(reinterpret_cast<void**>(&copy->group), group);
    BaseClone(this, copy, remap);
    return copy;
}

// Exchanging the two values lets one record serve undo and redo in turn: after each call saved_
// holds the group that the next call puts back.
void TP_GroupRestore::swap() {
    PGroup* current = *slot_;
    *slot_ = saved_;
    saved_ = current;
}

void TP_GroupRestore::Restore(int isUndo) {
    // With isUndo at 0 the slot keeps its present value.
    if (isUndo) swap();
}

void TP_GroupRestore::Redo() {
    swap();
}

}  // namespace tplib
