// The curve spline: tangents, the fit to segment polynomials, evaluation,
// inversion by bisection and the record form of the curve file.
#include "thinking_particles/curves/cdl_spline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace CDLUtils {

CdlSpline::CdlSpline() : knots(nullptr), count(0), capacity(0), flags(0) {}

CdlSpline::~CdlSpline() { release(); }

// A negative capacity marks borrowed knots, which are dropped but not deleted.
void CdlSpline::release() {
    if (capacity >= 0) delete[] knots;
    knots = nullptr;
    count = 0;
    capacity = 0;
}

// The old knots are gone even when this fails, so a caller cannot fall back on them.
bool CdlSpline::allocate(int n) {
    release();
    if (n < 0 || n > kMaxKnots) return false;
    if (n == 0) return true;
    knots = new (std::nothrow) Knot[size_t(n)];
    if (!knots) return false;
    std::memset(static_cast<void*>(knots), 0, sizeof(Knot) * size_t(n));
    count = capacity = n;
    return true;
}

float CdlSpline::tangent(int k) const {
    const int n = count;
    if (n < 1) return 0;
    if (n == 1) return 1.0f;
    // Wraps any index into 0..n-1, negative ones too: -1 of 4 knots becomes 3.
    k = ((k % n) + n) % n;
    const bool periodic = (flags & kPeriodic) != 0;
    auto v = [this](int i) { return knots[i].value; };
    if (!(flags & kLimitedTangents)) {
        if (periodic) return (v((k + 1) % n) - v((k + n - 1) % n)) * 0.5f;
        if (k == 0) return v(1) - v(0);
        if (k == n - 1) return v(n - 1) - v(n - 2);
        return (v(k + 1) - v(k - 1)) * 0.5f;
    }
    if (!periodic) {
        if (k == 0) return v(1) - v(0);
        if (k == n - 1) return v(n - 1) - v(n - 2);
    }
    // Limited tangents compare the steps on both sides of the knot. Differing signs mean a peak or
    // dip and give 0; otherwise the step nearer zero wins, so 2 and 5 give 2. This keeps the curve
    // from overshooting its knots.
    float p = v(k) - v((k + n - 1) % n);
    float q = v((k + 1) % n) - v(k);
    if ((q > 0) != (p > 0)) return 0;
    return q > 0 ? std::min(p, q) : std::max(p, q);
}

// Turns values and tangents into segment polynomials. It has to run again after a change of values
// or of the flags that shape tangents, because eval reads the stored coefficients.
void CdlSpline::fit() {
    const int n = count;
    if (n <= 0) return;
    if (n == 1) {
        knots[0].a = knots[0].b = knots[0].c = 0;
        return;
    }
    const bool periodic = (flags & kPeriodic) != 0;
    float m0 = tangent(0);
    for (int i = 1; i <= n; ++i) {
        float m1 = tangent(i % n);
        float g;
        if (periodic) {
            g = knots[i % n].value - knots[i - 1].value;
        } else if (i < n) {
            g = knots[i].value - knots[i - 1].value;
        } else {
            // The last knot of an open spline has no successor. Repeating the final step with
            // equal tangents makes a and b 0, so its segment is a straight continuation.
            g = knots[n - 1].value - knots[n - 2].value;
            m1 = m0;
        }
        Knot& r = knots[i - 1];
        r.a = m0 + m1 - 2 * g;
        r.b = 3 * (g - m0) - (m1 - m0);
        r.c = m0;
        m0 = m1;
    }
}

float CdlSpline::eval(float x) const {
    const int n = count;
    if (n < 1) return 0;
    if (std::isnan(x)) return knots[0].value;
    if (flags & kPeriodic) {
        x = std::fmod(x, float(n));
        if (std::isnan(x)) return knots[0].value;
        if (x < 0) x += float(n);
        // A tiny negative x plus n can round to n itself, which is knot 0 again.
        if (x >= float(n)) x = 0;
    } else if (flags & kClamped) {
        x = std::min(std::max(x, 0.0f), float(n - 1));
    } else {
        if (x < 0) return x * knots[0].c + knots[0].value;
        if (x >= float(n)) {
            const Knot& r = knots[n - 1];
            // Continues from the end of the last segment, using the slope and value of its
            // polynomial at s = 1.
            return (3 * r.a + 2 * r.b + r.c) * (x - float(n)) + (r.a + r.b + r.c + r.value);
        }
    }
    int k = std::min(std::max(int(x), 0), n - 1);
    float s = x - float(k);
    const Knot& r = knots[k];
    return ((r.a * s + r.b) * s + r.c) * s + r.value;
}

// Finds the knot position where the curve reaches y. Direction is judged from the end values
// alone, so the bisection expects a monotone curve; the periodic flag is not treated separately.
float CdlSpline::inverse(float y) const {
    const int n = count;
    if (n < 1 || std::isnan(y)) return 0;
    const float first = knots[0].value;
    if (n == 1) return y < first ? -0.001f : y > first ? 0.001f : 0.0f;
    const float d = first, e = knots[n - 1].value;
    const float last = float(n - 1);
    const bool outside = (flags & kInverseJustOutside) != 0;
    const bool rising = d <= e;
    // Beyond the ends: along the end tangent, or just outside when asked or
    // when the tangent is flat (a flat end never reaches y).
    const bool before = rising ? y < d : y > d;
    const bool after = rising ? y > e : y < e;
    if (before) {
        float m = tangent(0);
        if (outside || m == 0) return -0.001f;
        float r = (y - d) / m;
        return std::isfinite(r) ? r : -0.001f;
    }
    if (after) {
        float m = tangent(n - 1);
        if (outside || m == 0) return last + 0.001f;
        float r = (y - e) / m + last;
        return std::isfinite(r) ? r : last + 0.001f;
    }
    float lo = 0, hi = last, m = 0;
    // Each round halves the range of n - 1 knots; for five knots 24 rounds leave about 2.4e-7.
    for (int i = 0; i < 24; ++i) {
        m = (lo + hi) * 0.5f;
        float t = eval(m);
        if (t == y) break;
        if (rising ? y <= t : y > t)
            hi = m;
        else
            lo = m;
    }
    return m;
}

// Writes the knot count, the flags and then the raw knots, in the machine's own byte order; read
// expects the same sequence.
int CdlSpline::write(FILE* file) const {
    if (!file) return 1;
    uint32_t head[2] = {uint32_t(count < 0 ? 0 : count), uint32_t(flags)};
    if (std::fwrite(head, 4, 2, file) != 2) return 1;
    if (count > 0 && std::fwrite(knots, sizeof(Knot), size_t(count), file) != size_t(count)) return 1;
    return std::ferror(file);
}

int CdlSpline::read(FILE* file) {
    if (!file) return 1;
    uint32_t n = 0;
    if (std::fread(&n, 4, 1, file) != 1) {
        release();
        return 1;
    }
    release();
    // The count must fit the bytes that are left (when the stream can tell).
    long here = std::ftell(file);
    if (here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        long end = std::ftell(file);
        std::fseek(file, here, SEEK_SET);
        // The flags word and 16 bytes per knot must still follow, so three knots need 52 bytes.
        // The sum is 64-bit so that a huge count cannot wrap, and it is checked before memory is
        // requested.
        if (end >= here && uint64_t(n) * sizeof(Knot) + 4 > uint64_t(end - here)) return 1;
    }
    if (n > uint32_t(kMaxKnots) || !allocate(int(n))) return 1;
    uint32_t f = 0;
    if (std::fread(&f, 4, 1, file) != 1) {
        release();
        return 1;
    }
    flags = int(f);
    if (n > 0 && std::fread(knots, sizeof(Knot), n, file) != n) {
        release();
        return 1;
    }
    return std::ferror(file);
}

}  // namespace CDLUtils
