// The .dgm curve file of the curve-editor control: the save and open
// dialogs, the writer (every write and the close checked) and a reader that
// checks the whole file before the control takes any of it.
#include "thinking_particles/curves/diagram_control.h"

#include "kelto_render_max/utils/cdl_log.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace CDLUtils {

namespace {

const char kCantWrite[] = "Diagram control: Can't write to file";
const char kInvalidFile[] = "Diagram control: Invalid file";
// Each embedded \0 ends one string of the filter pair, shown text and then pattern. The literal's
// own terminator supplies the second null that ends the whole list.
const WCHAR kFilter[] = u"*.dgm\0*.dgm\0";

// Closes the stream on each early return. saveToFile takes the pointer back before its own fclose,
// because a deleter has no way to report that the close failed.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

// The item size is 1, so fwrite returns a byte count and a partial write compares unequal. Values
// go out exactly as they lie in memory.
bool put(FILE* f, const void* data, size_t bytes) { return std::fwrite(data, 1, bytes, f) == bytes; }
bool putU32(FILE* f, uint32_t v) { return put(f, &v, 4); }
bool putF32(FILE* f, float v) { return put(f, &v, 4); }

bool get(FILE* f, void* data, size_t bytes) { return std::fread(data, 1, bytes, f) == bytes; }

bool finite(float v) { return std::isfinite(v); }

// The bytes left after the current position, or -1 when the stream cannot
// tell.
long long bytesLeft(FILE* f) {
    // Measures by seeking to the end and then back to the saved position, so the next read
    // continues where the caller left off.
    long here = std::ftell(f);
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    long end = std::ftell(f);
    std::fseek(f, here, SEEK_SET);
    return end >= here ? (long long)(end - here) : -1;
}

// A track read from the file, checked: counts that fit and finite knots.
bool readTrack(FILE* f, CdlSpline& track) {
    // CdlSpline::read answers 0 on success. The finite check keeps a NaN or an infinity from the
    // file out of later evaluation and painting.
    if (track.read(f) != 0) return false;
    for (int i = 0; i < track.count; ++i) {
        const CdlSpline::Knot& k = track.knots[i];
        if (!finite(k.a) || !finite(k.b) || !finite(k.c) || !finite(k.value)) return false;
    }
    return true;
}

// Copies knots and flags, and does nothing more if the target can't be allocated. The count test
// keeps memcpy from being called for an empty track.
void copyTrack(const CdlSpline& from, CdlSpline& to) {
    if (!to.allocate(from.count)) return;
    if (from.count > 0) std::memcpy(to.knots, from.knots, sizeof(CdlSpline::Knot) * size_t(from.count));
    to.flags = from.flags;
}

}  // namespace

// The layout is magic, count, 12 bytes per point, a 34-byte tail, an optional track chunk and a
// zero id. Writes are chained through ok, so the first failure skips the later ones and control
// still reaches the common close.
bool CDiagramControl::saveToFile(const WCHAR* path) {
    std::unique_ptr<FILE, FileCloser> file(_wfopen(path, u"wb"));
    if (!file) {
        reportError(kCantWrite);
        return false;
    }
    FILE* f = file.get();
    // The record count follows the marks, not the curve points, and the header count must match
    // the number of records the loop writes.
    const int n = marks.count;
    bool ok = putU32(f, kFileMagic) && putU32(f, uint32_t(n));
    for (int i = 0; ok && i < n; ++i) {
        // A track control's curve may hold fewer points: zero records.
        Bezier::Point p(0, 0, 0);
        if (i < curve.points.count) p = curve.points.data[i];
        ok = putF32(f, p.x) && putF32(f, p.y) && putU32(f, uint32_t(p.flags));
    }
    // Only the low half is stored. Higher bits such as kPanning describe the running session, and
    // the loader keeps the control's own values for them.
    const uint16_t flags16 = uint16_t(controlFlags & 0xFFFF);
    ok = ok && putF32(f, xSpan) && putF32(f, ySpan) && putF32(f, xMin) && putF32(f, yMin) && put(f, &flags16, 2);
    for (int i = 0; ok && i < 4; ++i) ok = putF32(f, stored[i]);
    if (ok && colorTracks()) {
        ok = putU32(f, 1);
        // The length is known only after the tracks are written, so a zero holds its place and its
        // position is remembered.
        long lengthAt = std::ftell(f);
        ok = ok && lengthAt >= 0 && putU32(f, 0);
        ok = ok && trackA.write(f) == 0 && trackB.write(f) == 0;
        long end = std::ftell(f);
        ok = ok && end >= 0;
        if (ok) {
            // The 4 takes off the length field itself: with lengthAt at 100 and the end at 180,
            // the stored length is 76. The second seek returns to the end so that the closing id
            // doesn't overwrite track data.
            const uint32_t length = uint32_t(end - lengthAt - 4);
            ok = std::fseek(f, lengthAt, SEEK_SET) == 0 && putU32(f, length) && std::fseek(f, end, SEEK_SET) == 0;
        }
    }
    // The zero id ends the chunk list. Flushing here brings errors from buffered data into ok
    // before the close.
    ok = ok && putU32(f, 0) && std::fflush(f) == 0 && !std::ferror(f);
    // Ownership leaves the unique_ptr first, otherwise its deleter would close the same stream
    // again. The close runs even when ok is already false.
    FILE* raw = file.release();
    const bool closed = std::fclose(raw) == 0;
    if (!ok || !closed) {
        logPrintf("[ERROR] Diagram control: writing the curve file failed\n");
        reportError(kCantWrite);
        return false;
    }
    return true;
}

// Reads into locals and rejects bad data before the control's fields change. A missing file is
// reported the same way as a malformed one.
bool CDiagramControl::loadFromFile(const WCHAR* path) {
    std::unique_ptr<FILE, FileCloser> file(_wfopen(path, u"rb"));
    auto invalid = [this]() {
        reportError(kInvalidFile);
        return false;
    };
    if (!file) return invalid();
    FILE* f = file.get();
    uint32_t magic = 0, count = 0;
    if (!get(f, &magic, 4) || magic != kFileMagic || !get(f, &count, 4)) return invalid();
    // Taken just after the 8 header bytes. The tail is 16 view bytes, 2 flag bytes and 16 stored
    // bytes, so 3 points need 3 * 12 + 34 = 70 bytes. If the stream can't tell, the later reads
    // still catch a short file.
    const long long left = bytesLeft(f);
    // The records and the fixed tail must be in the file.
    if (count > uint32_t(kMaxFilePoints) || (left >= 0 && (long long)count * 12 + 34 > left)) return invalid();
    const int n = int(count);
    CdlArray<Bezier::Point, int, 0, 1> points;
    if (!points.setSize(n, nullptr, true)) return invalid();
    for (int i = 0; i < n; ++i) {
        float xy[2];
        int32_t flags = 0;
        if (!get(f, xy, 8) || !get(f, &flags, 4) || !finite(xy[0]) || !finite(xy[1])) return invalid();
        points.data[i] = Bezier::Point(xy[0], xy[1], flags);
    }
    float view[4];  // x span, y span, x minimum, y minimum
    uint16_t flags16 = 0;
    float storedIn[4];
    if (!get(f, view, 16) || !get(f, &flags16, 2) || !get(f, storedIn, 16)) return invalid();
    for (float v : view)
        if (!finite(v)) return invalid();
    for (float v : storedIn)
        if (!finite(v)) return invalid();
    CdlSpline a, b;
    bool hasTracks = false;
    // A file that stops right after the tail is accepted as one without tracks. If chunk 1 appears
    // twice, the later tracks replace the earlier ones.
    for (;;) {
        uint32_t id = 0;
        if (!get(f, &id, 4) || id == 0) break;  // the end chunk, or the end of the file
        if (id != 1) break;                      // an unknown chunk: the rest is ignored
        uint32_t length = 0;
        if (!get(f, &length, 4)) return invalid();
        long start = std::ftell(f);
        if (!readTrack(f, a) || !readTrack(f, b)) return invalid();
        long end = std::ftell(f);
        // The length covers both tracks but neither the id nor the length field, matching what
        // saveToFile stores.
        if (start >= 0 && end >= 0 && uint32_t(end - start) != length) return invalid();
        hasTracks = true;
    }
    // The high bits stay from the control and the low 16 come from the file. A track chunk
    // switches the track bits on even if the saved flags lack them.
    const int newFlags = (controlFlags & ~0xFFFF) | int(flags16) | (hasTracks ? kKeepYInView | kColorTracks : 0);
    // Must be read before controlFlags is replaced below, since it decides whether the tracks are
    // rebuilt from keys.
    const bool wasTracks = colorTracks();
    // Tracks and free marks may have any count. Otherwise 6 points make two keys, while 7 leave a
    // partial key and are refused.
    const bool tracksMode = hasTracks || wasTracks || (newFlags & kColorTracks);
    // A curve of key triples needs whole triples.
    if (!tracksMode && !(newFlags & kMarksMode) && n % 3 != 0) return invalid();
    // Releases the file before the parent is notified further down.
    file.reset();

    // Everything checked: the control takes the file.
    setPointCount(n);
    if (!curve.points.setSize(n, nullptr, true)) return invalid();
    for (int i = 0; i < n; ++i) curve.points.data[i] = points.data[i];
    xSpan = view[0];
    ySpan = view[1];
    xMin = view[2];
    yMin = view[3];
    controlFlags = newFlags;
    if (wasTracks && !(int(flags16) & kColorTracks) && !hasTracks) {
        // A track control keeps its mode: the tracks come from the keys.
        controlFlags |= kColorTracks;
        // The key is the middle point of each triple, so 6 points give keys at indices 1 and 4.
        // Their x values go to trackA and their y values to trackB.
        const int keys = n / 3;
        if (trackA.allocate(keys) && trackB.allocate(keys)) {
            for (int k = 0; k < keys; ++k) {
                trackA.knots[k].value = curve.points.data[3 * k + 1].x;
                trackB.knots[k].value = curve.points.data[3 * k + 1].y;
            }
        }
        fitTracks();
    }
    for (int i = 0; i < 4; ++i) stored[i] = storedIn[i];
    if (hasTracks) {
        copyTrack(a, trackA);
        copyTrack(b, trackB);
    }
    updateConstrainedBit();
    // The old index may not exist in the new curve. This and the notifications come after the new
    // data is in place, so a listener that queries the control sees the loaded state.
    setCurrent(-1);
    refresh(true);
    notifyParent(kNotifyReplaced, 1);
    notifyParent(kNotifyRange, 0);
    clearSelection();
    return true;
}

void CDiagramControl::saveDialog() {
    WCHAR path[256];
    // An empty first character makes the dialog start without a proposed file name.
    std::memset(path, 0, sizeof path);
    OPENFILENAMEW ofn;
    std::memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hWnd;
    ofn.lpstrFilter = kFilter;
    ofn.lpstrFile = path;
    ofn.nMaxFile = 255;
    ofn.lpstrDefExt = u"dgm";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
    // Zero means cancelled or failed, and either way nothing is written.
    if (!GetSaveFileNameW(&ofn)) return;
    saveToFile(path);
}

void CDiagramControl::loadDialog() {
    WCHAR path[256];
    std::memset(path, 0, sizeof path);
    OPENFILENAMEW ofn;
    std::memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    // The owner is the top-level window, so the whole window is disabled while the dialog is open
    // and not just the control.
    ofn.hwndOwner = hWnd ? GetAncestor(hWnd, GA_ROOT) : nullptr;
    ofn.lpstrFilter = kFilter;
    ofn.lpstrFile = path;
    ofn.nMaxFile = 255;
    ofn.lpstrDefExt = u"dgm";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameW(&ofn)) return;
    loadFromFile(path);
}

}  // namespace CDLUtils
