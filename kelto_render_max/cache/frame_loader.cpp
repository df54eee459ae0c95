/*
 * Turns a time in ticks into the frame a loader shows, by reading one file, blending two, or
 * making an empty grid. loadFrame splits the time into a frame number and a fraction, answers
 * unchanged requests early, and calls loadCacheFile directly or through loadBlended, which calls
 * it for two sources. Unless the frame must be private, loadCacheFile asks the registry for an
 * equal one before CindralFrameData::load reads the file. The loader holds references through
 * current and the two blend sources; source is only an alias. setSmoothing repeats the remembered
 * request when the selection changes.
 */
#include "kelto_render_max/cache/frame_loader.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/frame_blending.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/cdl_platform.h"
#include "kelto_render_max/utils/frame_sequence.h"

#include <climits>
#include <cmath>
#include <cstring>

using CDLUtils::CdlString;
using CDLUtils::logPrintf;

namespace {

// Reader code of a .qer file whose footer is missing.
const int kDamagedFooter = 13;
// setLastResult codes that are not remembered.
const int kNotReady = 2;
const int kNoFile = 3;

const char* orEmpty(const char* s) { return s ? s : ""; }

// A copy of text; false when it could not be made whole (memory).
bool copyText(CdlString& out, const char* text) {
    // A copy that ran out of memory shows as a length mismatch: 12 characters in text against 0 in
    // out gives false. text must not be null, because strlen reads it.
    out = text;
    return std::strlen(text) == size_t(out.length());
}

// Clears the message along with the code, so a result object used again does not keep text from an
// earlier request.
void answer(CacheLoadResult& result, int code) {
    result.code = code;
    result.message = "";
}

// Own copies of a request's texts (they may live in frames that the request
// releases); false, answering "no frame", when memory is short.
bool copyRequest(CdlString& pat, CdlString& map, const char* patternText, const char* mappingText,
                 CacheLoadResult& result) {
    if (copyText(pat, orEmpty(patternText)) && copyText(map, orEmpty(mappingText))) return true;
    logPrintf("[ERROR] Out of memory loading a cache frame\n");
    answer(result, kLoadNoFrame);
    return false;
}

void releaseAndClear(CindralFrameData** slot) {
    // The slot is emptied before the release, so it does not point at a frame that the release may
    // delete.
    CindralFrameData* frame = *slot;
    *slot = nullptr;
    releaseFrameData(frame);
}

// The mapping and flags of a registered frame are read by other loaders'
// registry scans, so they change only under the registry lock.
bool mappingIs(CindralFrameData* frame, const char* mapping) {
    FrameRegistryLock lock;
    return frame->mapping == mapping;
}

void setMapping(CindralFrameData* frame, const char* mapping) {
    FrameRegistryLock lock;
    // A shared frame was found by this same mapping, so it normally compares equal and its text is
    // left alone.
    if (!(frame->mapping == mapping)) frame->mapping = mapping;
}

void setHeaderOnlyFlag(CindralFrameData* frame, bool headerOnly) {
    FrameRegistryLock lock;
    if (headerOnly)
        frame->flags |= CindralFrameDataMinimal::kFlagHeaderOnly;
    else
        frame->flags &= ~CindralFrameDataMinimal::kFlagHeaderOnly;
}

bool isRegistered(const CindralFrameData* frame) {
    FrameRegistryLock lock;
    const FrameDataArray* frames = getFrameDataArray();
    if (!frames) return false;
    for (int32_t i = 0; i < frames->count; ++i)
        if (frames->data[i] == frame) return true;
    return false;
}

// Gives up a frame made for a blend: released when registered, else deleted.
void discardFrame(CindralFrameData* frame) {
    if (isRegistered(frame))
        releaseFrameData(frame);
    else
        delete frame;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading one file

int CindralFrameData::load(const char* file, const char* mappingText, double frameNo, bool singleAttempt,
                           bool headerOnly) {
    clear();
    // The swap state belongs to the previous content and must not survive into the new file.
    yzSwapped = false;
    int code;
    if (!file || !*file) {
        code = CacheIO::kUnknownFile;
    } else if (headerOnly) {
        code = CacheIO::importHeader(file, this, mappingText);
    } else {
        code = CacheIO::importByExtension(file, this, mappingText, singleAttempt, false);
        if (code == 0 && !(flags & kFlagStreamEnded)) {
            CdlString ext = CDLUtils::getFileExtension(file);
            if (ext == "f3d" || ext == "vdb") settingsBlock.frameTime = frameNo;
        }
    }
    if (code == 0) {
        // Path and file time identify the content in registry lookups, so a failed read must not
        // leave them naming a file whose data the frame does not hold.
        path = file;
        fileTime = CDLUtils::getFileTime(file);
    } else {
        path = "";
        fileTime = 0;
    }
    return code;
}

// Finds the file, tries a registered frame, then reads a new one. The slot is emptied before the
// search, so later failures leave it null, and it is filled only once the frame holds its
// reference. With releaseOld set, mapping must not live in the old frame, because it is still used
// after that frame is released.
int loadCacheFile(CindralFrameData** slot, int frameIndex, const char* pattern, const char* mapping, bool exactFrame,
                  bool singleAttempt, bool releaseOld, bool notShareable, bool headerOnly) {
    if (!slot) return kNoFile;
    mapping = orEmpty(mapping);
    CindralFrameData* old = *slot;
    *slot = nullptr;

    CindralEnum::EnumFiles files(frameIndex, exactFrame ? 1 : 0);
    files.enumerate(pattern, exactFrame ? CindralEnum::EnumFiles::kExact : CindralEnum::EnumFiles::kNearest);
    if (files.foundPath.isEmpty()) {
        if (releaseOld) releaseFrameData(old);
        return kNoFile;
    }
    const char* found = files.foundPath.c_str();

    if (!notShareable) {
        // The scan and the acquisition hold the registry lock together.
        CindralFrameData* shared = findAndAcquireFrameData(found, mapping, CDLUtils::getFileTime(found), headerOnly);
        if (shared) {
            *slot = shared;
            // The new reference is taken before the old one goes back, so when both are the same
            // frame its count cannot drop to zero in between.
            if (releaseOld) releaseFrameData(old);
            return 0;
        }
    }

    // Given back before the new frame is made, so the old and new grids need not be in memory
    // together when this was the last reference.
    if (releaseOld) releaseFrameData(old);
    CindralFrameData* frame = nullptr;
    if (!CDLUtils::newObject(frame)) {
        logPrintf("[ERROR] Out of memory for the cache frame of %s\n", found);
        return kLoadFileNoMemory;
    }
    int code = frame->load(found, mapping, double(frameIndex), singleAttempt, headerOnly);
    if (code != 0) {
        // The frame is not registered yet, so it is deleted outright instead of released.
        delete frame;
        return code;
    }
    // Set after reading: the readers start from a reset frame.
    if (notShareable)
        frame->flags |= CindralFrameDataMinimal::kFlagNotShareable;
    else
        frame->flags &= ~CindralFrameDataMinimal::kFlagNotShareable;
    // Flags and mapping are complete before registration makes the frame visible to other loaders'
    // scans. If either step fails, the frame still belongs to this call alone and is deleted here.
    if (!copyText(frame->mapping, mapping) || !acquireFrameData(frame, false)) {
        logPrintf("[ERROR] Out of memory registering the cache frame of %s\n", found);
        delete frame;
        return kLoadFileNoMemory;
    }
    *slot = frame;
    return 0;
}

// ---------------------------------------------------------------------------
// CacheFrameLoader

void CacheFrameLoader::loadFrame(CacheLoadResult* out, int time, const char* patternText, int blendMode,
                                 int ticksPerFrame, const float size[3], float cellSize, bool singleAttempt,
                                 bool unitCube, bool exactFrame, int mode, const char* mappingText) {
    CacheLoadResult local;
    CacheLoadResult& result = out ? *out : local;
    answer(result, kLoadOk);
    CdlString pat, map;
    if (!copyRequest(pat, map, patternText, mappingText, result)) return;
    // Refused before the division. The current frame stays as it was and the failure is not
    // remembered.
    if (ticksPerFrame < 1) {
        logPrintf("[ERROR] Cache frame load with %d ticks per frame\n", ticksPerFrame);
        answer(result, kLoadNoFrame);
        return;
    }
    const bool headerOnly = mode == kLoadModeHeaderOnly;
    // With 160 ticks per frame, time 1000 gives 6.25: frame 6 and fraction 0.25. Rounding down
    // keeps the fraction from being negative before zero too: time -40 gives -0.25, so frame -1
    // and fraction 0.75.
    const float q = float(time) / float(ticksPerFrame);
    const float whole = std::floor(q);
    const int i = clampedFloatToInt(whole, INT_MIN);
    const float frac = q - whole;

    if (current) {
        // A pattern without a frame placeholder names the same file at each time, and in
        // nearest-frame mode several times can lead to one file. In both cases the current frame
        // also answers the new time, so cacheTime moves along and the unchanged test can succeed.
        bool sameFile = !CDLUtils::hasFramePlaceholder(pat);
        if (!exactFrame) {
            CindralEnum::EnumFiles nearest(i, 0);
            nearest.enumerate(pat, CindralEnum::EnumFiles::kNearest);
            if (nearest.foundPath == current->path.c_str()) sameFile = true;
        }
        if (sameFile && time != INT_MIN) cacheTime = time;
        // A full frame can answer a header-only request, but a header-only frame cannot answer a
        // full one and is read again.
        if (cacheTime == time && pattern == pat && mappingIs(current, map) &&
            (headerOnly || !current->isHeaderOnly())) {
            answer(result, kLoadUnchanged);
            return;
        }
    } else if (failedTime == time && failedPattern == pat && failedMapping == map) {
        // The same time, pattern and mapping failed before, so the file is not tried again until
        // one of them changes.
        answer(result, kLoadUnchanged);
        return;
    }

    // Fractions up to 0.00001 count as the whole frame, so a rounding remainder does not cost a
    // second file. The fraction is tested first, so the loop joint applies only at whole frames.
    if (frac > 0.00001f) {
        // Adding 1 to INT_MAX would overflow, so that frame is paired with itself.
        const int next = i == INT_MAX ? i : i + 1;
        loadBlended(&result, i, next, frac, pat, map, headerOnly ? kHeaderOnlyBlendMode : blendMode, singleAttempt,
                    exactFrame);
    } else if (loopWeight >= 0.0f) {
        // A negative loopWeight, such as the default -1, means no loop joint. From 0 upwards,
        // loopFrame takes the place of the next frame.
        loadBlended(&result, i, loopFrame, loopWeight, pat, map, headerOnly ? kHeaderOnlyBlendMode : kLoopJointBlendMode,
                    singleAttempt, exactFrame);
    } else {
        // source may alias a blend source, so it is cleared before those are released. The
        // reference in current is given back by loadCacheFile or createEmptyFrame.
        source = nullptr;
        releaseAndClear(&blendSourceA);
        releaseAndClear(&blendSourceB);
        if (!pat.isEmpty()) {
            // Smoothing changes channel data in place, so the frame must be private: a shared one
            // would change for the other loaders holding it. A header-only frame has no channels
            // to smooth.
            const bool smooth = smoothMask != 0 && !headerOnly;
            int code = loadCacheFile(&current, i, pat, map, exactFrame, singleAttempt, true, smooth, headerOnly);
            if (code != 0) {
                // The reader's code is stored here. The later call with kNoFile leaves it in
                // place, because setLastResult returns early for that code.
                setLastResult(code, time, pat, map);
                answer(result, code == kDamagedFooter ? kLoadDamaged : kLoadNoFrame);
            } else if (smooth) {
                smoothFrame();
            }
            source = current;
        } else if (!createEmptyFrame(&current, size, cellSize, unitCube)) {
            setLastResult(kNoFile, time, pat, map);
            answer(result, kLoadNoFrame);
        } else {
            source = current;
            // swapYZ toggles, so the test keeps an already exchanged frame from being turned back.
            if (!unitCube && !current->yzSwapped) current->swapYZ(1);
        }
        freeBlendBuffers();
        if (!headerOnly && current) logPrintf("frame loaded %s, %d \n", pat.c_str(), time);
    }

    // Decided by current and not by the result code, because a failed blend still leaves one
    // source as the frame.
    if (current) {
        cacheTime = time;
        pattern = pat;
        setMapping(current, map);
        lastError = 0;
        // A header-only success does not show that the channel data can be read, so it keeps the
        // remembered failure.
        if (!headerOnly) {
            failedTime = INT_MIN;
            failedPattern = "";
            failedMapping = "";
        }
    } else {
        setLastResult(kNoFile, time, pat, map);
    }
}

// Once the request is copied, this ends in one of three states: no frame when both loads failed;
// one source moved into current; or a blended frame in current, with both sources kept for the
// next request and source aliasing blendSourceA.
void CacheFrameLoader::loadBlended(CacheLoadResult* out, int frameA, int frameB, float weight,
                                   const char* patternText, const char* mappingText, int blendMode, bool singleAttempt,
                                   bool exactFrame) {
    CacheLoadResult local;
    CacheLoadResult& result = out ? *out : local;
    answer(result, kLoadOk);
    CdlString pat, map;
    if (!copyRequest(pat, map, patternText, mappingText, result)) return;
    releaseAndClear(&current);
    source = nullptr;
    const bool headerOnly = blendMode == kHeaderOnlyBlendMode;

    // The old sources go back after the new loads took their own references,
    // so a frame found again is not read again.
    CindralFrameData* oldA = blendSourceA;
    CindralFrameData* oldB = blendSourceB;
    const int codeA = loadCacheFile(&blendSourceA, frameA, pat, map, exactFrame, singleAttempt || headerOnly, false,
                                    false, headerOnly);
    const int codeB = loadCacheFile(&blendSourceB, frameB, pat, map, exactFrame, singleAttempt || headerOnly, false,
                                    false, headerOnly);
    releaseFrameData(oldA);
    releaseFrameData(oldB);

    // Damage is reported only when both files have it; one damaged and one missing file give
    // kLoadNoFrame. Failed loads left their slots null, so nothing needs releasing.
    if (codeA == kDamagedFooter && codeB == kDamagedFooter) {
        answer(result, kLoadDamaged);
        return;
    }
    if (codeA != 0 && codeB != 0) {
        answer(result, kLoadNoFrame);
        return;
    }
    if (codeA != 0 || codeB != 0) {
        // One source only: it becomes the frame, unblended and unsmoothed.
        current = source = codeA == 0 ? blendSourceA : blendSourceB;
        // The reference has moved into current. Leaving the pointer in its slot would release the
        // frame twice.
        blendSourceA = blendSourceB = nullptr;
        return;
    }

    // Both old pointers were alive while the new sources were found, so equal
    // pointers are the same frames.
    const bool reuse = blendBuffersValid && blendSourceA == oldA && blendSourceB == oldB;
    // At 160 ticks per frame, going from time 1000 to 1040 keeps frames 6 and 7 and only moves the
    // weight from 0.25 to 0.5. If the registry hands back the same two frames, the buffers can
    // stay; otherwise they belong to another pair.
    if (!reuse) freeBlendBuffers();
    CindralFrameData* blended = nullptr;
    CacheLoadResult blend;
    if (CDLUtils::newObject(blended)) {
        blendFrames(&blend, blendSourceA, blendSourceB, blended, weight, blendMode, !reuse, blendBuffers);
        // The blend registers its frame on success; a frame it left out is
        // registered here, so that current always holds a reference.
        if (blend.code != kLoadBlendFailed && !isRegistered(blended) && !acquireFrameData(blended, false)) {
            blend.code = kLoadBlendFailed;
            blend.message = "out of memory registering the blended frame";
        }
    } else {
        blend.code = kLoadBlendFailed;
        blend.message = "out of memory for the blended frame";
    }
    // After either of these codes the next request frees the buffers and starts afresh, even with
    // the same two sources.
    blendBuffersValid = blend.code != kLoadBlendFailed && blend.code != kLoadBlendNoVelocity;

    switch (blend.code) {
    case kLoadBlendNoIds:
        logPrintf("[WARNING] Frame Blending - particle systems can't blend due to missing ID channel: %s\n",
                  blend.message.c_str());
        break;
    case kLoadBlendNoAge:
        logPrintf("[WARNING] Frame Blending - particle systems can't blend due to missing AGE channel: %s\n",
                  blend.message.c_str());
        break;
    case kLoadBlendFailed:
        logPrintf("[ERROR] Frame Blending failed, will use just one of the caches: %s\n", blend.message.c_str());
        if (blended) discardFrame(blended);
        blended = nullptr;
        // current takes over the reference of blendSourceA, so that slot is emptied without a
        // release, while the second source is given back.
        current = source = blendSourceA;
        blendSourceA = nullptr;
        releaseAndClear(&blendSourceB);
        break;
    default:
        break;
    }
    if (blend.code != kLoadBlendFailed) {
        current = blended;
        setHeaderOnlyFlag(current, headerOnly);
        source = blendSourceA;
        if (smoothMask != 0) smoothFrame();
    }
    result.code = blend.code;
    result.message = blend.message;
}

void CacheFrameLoader::setLastResult(int code, int time, const char* patternText, const char* mappingText) {
    // The texts are copied first because they may live in the current frame, which is released
    // next.
    CdlString pat(orEmpty(patternText)), map(orEmpty(mappingText));
    releaseAndClear(&current);
    source = nullptr;
    // Returning here keeps the earlier failure and lets the same request be tried again, for
    // instance once the file exists.
    if (code == kNotReady || code == kNoFile) return;
    lastError = code;
    failedTime = time;
    failedPattern = pat;
    failedMapping = map;
}

bool CacheFrameLoader::createEmptyFrame(CindralFrameData** slot, const float size[3], float cellSize,
                                        bool unitCube) {
    if (!slot) return false;
    // source must not outlive the frame it aliases, which is released next.
    if (source == *slot) source = nullptr;
    releaseAndClear(slot);
    int32_t n[3];
    // Rounds to the nearest whole cell: 99.6 becomes 100. A null size gives 0 cells and is refused
    // below.
    for (int k = 0; k < 3; ++k) n[k] = size ? clampedFloatToInt(std::floor(size[k] + 0.5f), 0) : 0;
    // Written as a negated comparison so that a NaN cell size is refused as well.
    if (!(cellSize >= 0.001f) || n[0] < 1 || n[1] < 1 || n[2] < 1 || cdlGridCellCount(n, sizeof(float)) <= 0) {
        logPrintf("[ERROR] Empty cache frame of %d x %d x %d cells, cell size %g\n", n[0], n[1], n[2],
                  double(cellSize));
        return false;
    }
    CindralFrameData* frame = nullptr;
    if (!CDLUtils::newObject(frame)) return false;
    frame->freePackedGridData();
    frame->frameNumber = 0;
    frame->flushOnUnlock = false;
    frame->setNumParticleSystems(0);
    frame->reset(false);
    for (int k = 0; k < 3; ++k) frame->gridSize[k] = n[k];
    std::memset(frame->transform, 0, sizeof frame->transform);
    // Entries 0, 4 and 8 scale and entries 9 to 11 shift. For 100 x 100 x 50 cells of size 2 the
    // scale is 0.5 and the shift 50, 50, 0; with unitCube the scale is 100, 100, 50 and the shift
    // 50, 50, 25.
    for (int k = 0; k < 3; ++k) frame->transform[4 * k] = unitCube ? float(n[k]) : 1.0f / cellSize;
    frame->transform[9] = float(n[0] / 2);
    frame->transform[10] = float(n[1] / 2);
    frame->transform[11] = unitCube ? float(n[2]) / 2.0f : 0.0f;
    frame->flags |= CindralFrameDataMinimal::kFlagNotShareable;
    frame->path = "";
    frame->fileTime = 0;
    const CdlString defaults = CacheIO::defaultGridMappings();
    if (!copyText(frame->mapping, defaults) || !acquireFrameData(frame, false)) {
        logPrintf("[ERROR] Out of memory registering an empty cache frame\n");
        delete frame;
        return false;
    }
    *slot = frame;
    return true;
}

void CacheFrameLoader::setSmoothingParams(int mask, const float params[GridChannels::kFileChannels][3]) {
    smoothMask = mask;
    // Without parameters only the mask changes, and the stored values stay.
    if (!params) return;
    for (int c = 0; c < GridChannels::kFileChannels; ++c) {
        // Channels outside the mask keep their old parameters, which is why setSmoothing compares
        // parameters for selected channels only.
        if (!(mask & (1 << c))) continue;
        smoothParamA[c] = params[c][0];
        smoothParamB[c] = params[c][1];
        smoothParamC[c] = params[c][2];
    }
}

bool CacheFrameLoader::setSmoothing(bool temperature, bool smoke, bool colour, bool fuel, bool velocity,
                                    const float temperatureParams[3], const float smokeParams[3],
                                    const float colourParams[3], const float fuelParams[3],
                                    const float velocityParams[3], int blendMode, int ticksPerFrame) {
    using namespace GridChannels;
    float params[kFileChannels][3] = {};
    int mask = 0;
    auto select = [&](int ch, const float* p) {
        mask |= 1 << ch;
        for (int k = 0; k < 3; ++k) params[ch][k] = p ? p[k] : 0.0f;
    };
    if (temperature) select(ChT, temperatureParams);
    if (smoke) select(ChSmoke, smokeParams);
    if (colour) {
        select(ChRed, colourParams);
        select(ChGreen, colourParams);
        select(ChBlue, colourParams);
    }
    if (fuel) select(ChFuel, fuelParams);
    if (velocity) {
        select(ChVelX, velocityParams);
        select(ChVelY, velocityParams);
        select(ChVelZ, velocityParams);
    }

    const int oldMask = smoothMask;
    // The old values are saved before setSmoothingParams overwrites them, since the comparison
    // needs both sets.
    float oldA[kFileChannels], oldB[kFileChannels], oldC[kFileChannels];
    std::memcpy(oldA, smoothParamA, sizeof oldA);
    std::memcpy(oldB, smoothParamB, sizeof oldB);
    std::memcpy(oldC, smoothParamC, sizeof oldC);
    setSmoothingParams(mask, params);
    if (!current) return false;

    // Going from no smoothing to some is a change in itself. The loop handles an earlier
    // selection: masks 6 and 4 differ in bit 1, so channel 1 counts as changed.
    bool changed = oldMask == 0 && mask != 0;
    for (int c = 0; oldMask != 0 && !changed && c < kFileChannels; ++c) {
        const int bit = 1 << c;
        if ((oldMask ^ mask) & bit)
            changed = true;
        else if ((mask & bit) &&
                 (smoothParamA[c] != oldA[c] || smoothParamB[c] != oldB[c] || smoothParamC[c] != oldC[c]))
            changed = true;
    }
    if (!changed) return false;

    CdlString map, pat;
    {
        // The mapping is copied while the frame is still held, because the frame is released
        // before the new load needs the text.
        FrameRegistryLock lock;
        map = current->mapping;
    }
    pat = pattern;
    // With the frame still in place, loadFrame could answer the same time, pattern and mapping as
    // unchanged and skip the new smoothing.
    releaseAndClear(&current);
    source = nullptr;
    const int t = cacheTime;
    cacheTime = INT_MIN;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    CacheLoadResult result;
    loadFrame(&result, t, pat, blendMode, ticksPerFrame, zero, 1.0f, true, false, true, 0, map);
    return true;
}

void CacheFrameLoader::freeBlendBuffers() {
    blendBuffersValid = false;
    for (float*& buffer : blendBuffers) {
        vfree(buffer);
        // Emptying each slot keeps a later call from freeing the same block again.
        buffer = nullptr;
    }
}

// The smoothing mask and parameters are kept; the loop joint is switched off by the negative
// weight.
void CacheFrameLoader::releaseAll() {
    releaseAndClear(&current);
    releaseAndClear(&blendSourceA);
    releaseAndClear(&blendSourceB);
    source = nullptr;
    freeBlendBuffers();
    loopWeight = -1.0f;
    loopFrame = 0;
    cacheTime = INT_MIN;
    lastError = 0;
    failedTime = INT_MIN;
    // Empty strings that hold no block.
    pattern = CdlString();
    failedPattern = CdlString();
    failedMapping = CdlString();
}
