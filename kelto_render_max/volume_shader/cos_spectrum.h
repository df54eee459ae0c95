// Separable cosine transform of a float grid of N dimensions on the worker
// threads: the grid is padded to power-of-two sizes, transformed axis by axis
// (the lines of one axis divided among the jobs), filtered in the frequency
// domain and transformed back. The forward transform is the scaled DCT-II
// C_k = 1/S sum_j x_j cos(pi k (j + 1/2) / S) of every line, the inverse its
// exact inverse x_j = C_0 + 2 sum_k C_k cos(pi k (j + 1/2) / S), both done by
// one complex FFT of length S per line (samples reordered even-then-odd).
//
// One object serves one caller at a time; make one per preparation.
#pragma once

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_parallel.h"

#include <cstdint>

namespace CDLUtils {

template<int N>
class Spectrum : public CdlParallel {
public:
    // Largest padded size of an axis.
    static const int32_t kMaxPadded = 1 << 24;

    long long total;           // product of the padded sizes
    int32_t size[N];           // padded sizes (powers of two)
    int32_t logSize[N];        // their base-2 logarithms
    long long stride[N];       // 1, size[0], size[0] * size[1], ...
    CdlArray<float, long long, 1> data;  // total floats, axis 0 fastest

    Spectrum();
    ~Spectrum() override;

    const char* getName() override;
    virtual float get(long long index) = 0;                                  // 6
    virtual void set(long long index, float value) = 0;                      // 7
    // Frees the old data and makes total zeroed floats; false on shortage.
    virtual bool allocate(const float* source, long long count, int step) = 0;  // 8

    // Pads to the grid's sizes (a size of 0 or one too large to pad leaves
    // the spectrum unset), copies the grid (axis 0 fastest) and runs the
    // forward transform. False on a bad size, a shortage or a stop.
    bool setup(const float* grid, const int gridSize[N]);
    // sign +1 forward, -1 inverse; false when the run failed.
    bool transform(int sign);
    // Every coefficient times d / (f^2 + d), f^2 = sum_a (0.5 i_a / size_a)^2.
    void lowPass(float d);
    // Inverse transform, then the grid's cells into grid.
    bool readBack(float* grid, const int gridSize[N]);
    // Whether the last failure was a shortage (logged).
    bool shortage() const { return CDLUtils::atomicRef(shortage_).load(std::memory_order_relaxed) != 0; }

protected:
    void markShortage() {
        CDLUtils::atomicRef(shortage_).store(1, std::memory_order_relaxed);
        requestAbort();
    }
    bool threadsReady_;
    int shortage_;
};

template<int N>
class CosSpectrum final : public Spectrum<N> {
public:
    const char* getName() override;
    float get(long long index) override { return this->data.data[index]; }
    void set(long long index, float value) override { this->data.data[index] = value; }
    bool allocate(const float* source, long long count, int step) override;
    // The line transforms of run(param): axis = param & 0xFFFF, sign =
    // param >> 16.
    void doParallelJob(Job* job) override;
};

extern template class Spectrum<3>;
extern template class CosSpectrum<3>;

}  // namespace CDLUtils
