/*
 * Transforms a float grid into cosine coefficients, damps the high frequencies and transforms it
 * back. The calls go in order: setup pads the grid with zeros to powers of two and runs the
 * forward transform, lowPass scales the coefficients, and readBack inverts them and copies the
 * unpadded part out. All three work in place on one shared block, so after readBack the spectrum
 * is gone and a new round starts with setup. Each transform handles one axis after another, split
 * into parallel jobs that turn every line into an FFT of the same length. Failures come back as
 * false, with a separate flag for lack of resources.
 */
#include "kelto_render_max/volume_shader/cos_spectrum.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace CDLUtils {

namespace {

const double kPi = 3.14159265358979323846;

// In-place radix-2 FFT of length 1 << logLength; exponent sign -1 forward,
// +1 inverse, no scaling. cosT/sinT hold cos and sin of 2 pi k / length.
void fft(double* re, double* im, int logLength, const double* cosT, const double* sinT, double sign) {
    const long long length = 1LL << logLength;
    // Bit-reversal permutation: j runs through the reversed bits of i, so for length 8 entry 1
    // pairs with entry 4. Swapping only when i < j keeps a pair from being swapped back.
    for (long long i = 1, j = 0; i < length; ++i) {
        long long bit = length >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (long long len = 2; len <= length; len <<= 1) {
        const long long half = len >> 1;
        // One table serves all stages: at length 8 the stage of len 4 steps by 2, so k = 1 reads
        // the angle 2 pi / 4. The index stays below length / 2, which is why half a period is
        // enough.
        const long long tableStep = length / len;
        for (long long i = 0; i < length; i += len) {
            for (long long k = 0; k < half; ++k) {
                const double wr = cosT[k * tableStep];
                const double wi = sign * sinT[k * tableStep];
                double* ar = re + i + k;
                double* ai = im + i + k;
                const double xr = ar[half] * wr - ai[half] * wi;
                const double xi = ar[half] * wi + ai[half] * wr;
                // The upper element is written first, because it needs the lower one before the
                // sum is added to it.
                ar[half] = *ar - xr;
                ai[half] = *ai - xi;
                *ar += xr;
                *ai += xi;
            }
        }
    }
}

}  // namespace

// A total of 0 makes transform and lowPass return at once until setup has run.
template<int N>
Spectrum<N>::Spectrum() : CdlParallel(nullptr), total(0), threadsReady_(false), shortage_(0) {
    for (int a = 0; a < N; ++a) {
        size[a] = 0;
        logSize[a] = 0;
        stride[a] = 0;
    }
}

template<int N>
Spectrum<N>::~Spectrum() {}

template<int N>
const char* Spectrum<N>::getName() {
    return "Spectrum<N>";
}

template<int N>
bool Spectrum<N>::setup(const float* grid, const int gridSize[N]) {
    // Cleared on every call, so that after a false return the flag tells a lack of resources from
    // unusable arguments.
    CDLUtils::atomicRef(shortage_).store(0, std::memory_order_relaxed);
    int32_t padded[N], logs[N];
    long long cells = 1, t = 1;
    for (int a = 0; a < N; ++a) {
        const int n = gridSize[a];
        if (n <= 0 || n > kMaxPadded) return false;
        int32_t p = 1, l = 0;
        // Rounds up to a power of two, as the radix-2 FFT needs: 100 becomes 128 with logarithm 7,
        // and 64 stays 64.
        while (p < n) {
            p <<= 1;
            ++l;
        }
        // Tested before the multiplication, so t cannot overflow.
        if (t > (1LL << 40) / p) return false;  // far beyond any memory
        padded[a] = p;
        logs[a] = l;
        cells *= n;
        t *= p;
    }
    if (!grid) return false;
    // Has to be worked out before total is replaced. Only the number of values counts, so a
    // different shape with the same total reuses the block.
    const bool sameShape = t == total && data.count == t;
    total = t;
    for (int a = 0; a < N; ++a) {
        size[a] = padded[a];
        logSize[a] = logs[a];
        // Padded sizes of 128, 64 and 32 give strides 1, 128 and 8192.
        stride[a] = a == 0 ? 1 : stride[a - 1] * size[a - 1];
    }
    if (sameShape) {
        // A reused block still holds the previous round's values, which would otherwise remain in
        // the padding.
        std::memset(data.data, 0, size_t(total) * sizeof(float));
    } else if (!allocate(nullptr, total, 1)) {
        logPrintf("[ERROR] %s: out of memory for %lld values\n", getName(), total);
        CDLUtils::atomicRef(shortage_).store(1, std::memory_order_relaxed);
        return false;
    }
    // Grid cells into the padded block, axis 0 fastest.
    long long rows = cells / gridSize[0];
    for (long long r = 0; r < rows; ++r) {
        long long rest = r, offset = 0;
        for (int a = 1; a < N; ++a) {
            // The row number is split into coordinates on axes 1 and up. On a grid of 100 x 50 x
            // 20, row 120 is y = 20, z = 2, and its offset is 20 * 128 + 2 * 8192 = 18944.
            offset += (rest % gridSize[a]) * stride[a];
            rest /= gridSize[a];
        }
        std::memcpy(data.data + offset, grid + r * gridSize[0], size_t(gridSize[0]) * sizeof(float));
    }
    return transform(1);
}

template<int N>
bool Spectrum<N>::transform(int sign) {
    if (total <= 0 || data.count != total) return false;
    // The threads are set up by the first transform that succeeds in it, and later ones skip this
    // step.
    if (!threadsReady_) {
        if (!initThreads(-1)) {
            CDLUtils::atomicRef(shortage_).store(1, std::memory_order_relaxed);
            return false;
        }
        threadsReady_ = true;
    }
    for (int a = 0; a < N; ++a) {
        // An axis has total / size lines, each an independent unit of work. Sign and axis travel
        // in one number that doParallelJob splits again: -1 and axis 2 give -65534, whose low 16
        // bits are 2 and whose upper part is -1.
        if (!splitRange(total / size[a]) || !run(sign * 65536 + a, nullptr)) {
            CDLUtils::atomicRef(shortage_).store(1, std::memory_order_relaxed);
            return false;
        }
        // Checked after each axis, since a shortage or an abort leaves the block partly
        // transformed and the next axis would build on that.
        if (shortage() || CDLUtils::atomicRef(abortFlag).load()) return false;
    }
    return true;
}

// Each coefficient is multiplied by d / (f2 + d), where f2 sums the squared frequencies of its
// axes. The first coefficient has f2 = 0 and keeps its value, so the mean survives; this needs d
// above 0. With d = 0.01, index 16 of 128 on one axis has f = 0.0625 and a factor of about 0.72.
template<int N>
void Spectrum<N>::lowPass(float d) {
    if (total <= 0 || data.count != total) return;
    // Per-axis terms (0.5 i / size)^2, then the factor per coefficient.
    float* terms[N];
    CdlArray<float, long long> table;
    long long offsets[N], sum = 0;
    for (int a = 0; a < N; ++a) {
        offsets[a] = sum;
        sum += size[a];
    }
    if (!table.setSize(sum, nullptr, true)) {
        // Without the table every coefficient is computed in place.
        for (long long i = 0; i < total; ++i) {
            long long rest = i;
            float f2 = 0.0f;
            for (int a = 0; a < N; ++a) {
                const float f = 0.5f * float(rest % size[a]) / float(size[a]);
                rest /= size[a];
                f2 += f * f;
            }
            data.data[i] *= d / (f2 + d);
        }
        return;
    }
    for (int a = 0; a < N; ++a) {
        terms[a] = table.data + offsets[a];
        for (int32_t i = 0; i < size[a]; ++i) {
            const float f = 0.5f * float(i) / float(size[a]);
            terms[a][i] = f * f;
        }
    }
    const long long rows = total / size[0];
    for (long long r = 0; r < rows; ++r) {
        long long rest = r;
        float f2 = 0.0f;
        // The other axes' terms are constant along a row of axis 0, so they are summed once per
        // row.
        for (int a = 1; a < N; ++a) {
            f2 += terms[a][rest % size[a]];
            rest /= size[a];
        }
        float* line = data.data + r * size[0];
        for (int32_t i = 0; i < size[0]; ++i) line[i] *= d / (f2 + terms[0][i] + d);
    }
}

template<int N>
bool Spectrum<N>::readBack(float* grid, const int gridSize[N]) {
    long long cells = 1;
    for (int a = 0; a < N; ++a) {
        // The grid must fit into the padded block. Before any setup the sizes are 0, so this also
        // refuses a call made too early.
        if (gridSize[a] <= 0 || gridSize[a] > size[a]) return false;
        cells *= gridSize[a];
    }
    // The pointer is tested first, so a null grid leaves the spectrum untouched.
    if (!grid || !transform(-1)) return false;
    const long long rows = cells / gridSize[0];
    for (long long r = 0; r < rows; ++r) {
        long long rest = r, offset = 0;
        for (int a = 1; a < N; ++a) {
            offset += (rest % gridSize[a]) * stride[a];
            rest /= gridSize[a];
        }
        std::memcpy(grid + r * gridSize[0], data.data + offset, size_t(gridSize[0]) * sizeof(float));
    }
    return true;
}

template<int N>
const char* CosSpectrum<N>::getName() {
    return "CosSpectrum<N>";
}

template<int N>
bool CosSpectrum<N>::allocate(const float*, long long count, int) {
    // The old block is released before the new one is requested, so the two are not held at the
    // same time.
    this->data.freeData();
    if (count <= 0) return false;
    return this->data.setSize(count, nullptr, true);
}

template<int N>
void CosSpectrum<N>::doParallelJob(Job* job) {
    // Undoes the packing of transform; the shift keeps the sign of the upper part.
    const int axis = job->param & 0xFFFF;
    const int sign = job->param >> 16;
    if (axis < 0 || axis >= N || job->count <= 0) return;
    const int32_t n = this->size[axis];
    const int logN = this->logSize[axis];
    const long long step = this->stride[axis];
    const long long span = step * n;
    // Lines across the fastest axis are done in groups of neighbours, so
    // that every cache line read serves the whole group.
    const long long group = axis == 0 ? 1 : 16;

    // re, im (n each), FFT table (n / 2 each, at least 1), quarter-sample
    // phase (n each), the group's lines (group * n).
    const long long half = n > 1 ? n / 2 : 1;
    double* buffer = nullptr;
    // One allocation holds all work arrays: the 4 n are re, im and the two phase tables. For n =
    // 128 and a group of 16 that makes 512 + 128 + 2048 = 2688 doubles.
    if (!newArray(buffer, size_t(4 * n + 2 * half + group * n))) {
        logPrintf("[ERROR] %s: no line buffer of %d values\n", getName(), n);
        // A job returns nothing, so this flag is how transform learns that these lines were not
        // done.
        this->markShortage();
        return;
    }
    double* re = buffer;
    double* im = re + n;
    double* cosT = im + n;
    double* sinT = cosT + half;
    double* phaseC = sinT + half;
    double* phaseS = phaseC + n;
    double* lines = phaseS + n;
    for (long long k = 0; k < half; ++k) {
        cosT[k] = std::cos(2.0 * kPi * double(k) / double(n));
        sinT[k] = std::sin(2.0 * kPi * double(k) / double(n));
    }
    for (int32_t k = 0; k < n; ++k) {
        phaseC[k] = std::cos(kPi * double(k) / (2.0 * n));
        phaseS[k] = std::sin(kPi * double(k) / (2.0 * n));
    }
    // Sample j of a line sits at entry slot(j) of the reordered line: the
    // even samples ascending, then the odd ones descending.
    auto slot = [n](int32_t j) { return (j & 1) ? n - 1 - (j >> 1) : (j >> 1); };

    float* values = this->data.data;
    // Starts at the limit so that an abort is noticed before the first line; after that it is
    // polled about every 4096 values.
    long long sinceCheck = 4096;
    for (long long line = job->start; line < job->end;) {
        if (sinceCheck >= 4096) {
            // Leaves the loop instead of returning, so that the buffer is still freed below.
            if (this->isAborted()) break;
            sinceCheck = 0;
        }
        const long long low = line % step;
        long long g = std::min(group, job->end - line);
        g = std::min(g, step - low);
        float* v = values + low + (line / step) * span;
        for (int32_t j = 0; j < n; ++j) {
            const float* row = v + j * step;
            for (long long b = 0; b < g; ++b) lines[b * n + j] = double(row[b]);
        }
        for (long long b = 0; b < g; ++b) {
            double* x = lines + b * n;
            if (sign > 0) {
                // C_k = Re(e^(-i pi k / 2n) FFT(reordered)_k) / n.
                for (int32_t j = 0; j < n; ++j) {
                    re[slot(j)] = x[j];
                    im[slot(j)] = 0.0;
                }
                fft(re, im, logN, cosT, sinT, -1.0);
                const double scale = 1.0 / double(n);
                // The forward direction carries the whole factor 1 / n, so the unscaled inverse
                // restores the input. A constant line of 5 becomes a first coefficient of 5 and
                // zeros.
                for (int32_t k = 0; k < n; ++k) x[k] = (phaseC[k] * re[k] + phaseS[k] * im[k]) * scale;
            } else {
                // Z_k = e^(i pi k / 2n) (C_k - i C_(n-k)), C_n = 0; the
                // unscaled inverse FFT gives the reordered line.
                for (int32_t k = 0; k < n; ++k) {
                    const double c = x[k];
                    // C_n does not exist in the line, so k = 0 must not read x[n].
                    const double d = k == 0 ? 0.0 : x[n - k];
                    re[k] = c * phaseC[k] + d * phaseS[k];
                    im[k] = c * phaseS[k] - d * phaseC[k];
                }
                fft(re, im, logN, cosT, sinT, 1.0);
                // The reordered line is real, so im holds nothing but rounding error and is
                // dropped.
                for (int32_t j = 0; j < n; ++j) x[j] = re[slot(j)];
            }
        }
        for (int32_t j = 0; j < n; ++j) {
            float* row = v + j * step;
            for (long long b = 0; b < g; ++b) row[b] = float(lines[b * n + j]);
        }
        line += g;
        sinceCheck += g * n;
    }
    delete[] buffer;
}

// The template bodies live in this source file, so another dimension needs its own instantiation
// here to link.
template class Spectrum<3>;
template class CosSpectrum<3>;

}  // namespace CDLUtils
