/*
 * Builds a rising fire-and-smoke plume from hashed noise and turns it into volume files. makePlume
 * checks the options, resets the frame and fills its grids slice by slice, with optional sparks
 * computed apart from them. plumeFileContent converts the finished frame into the writer's
 * structure, and writePlumeSequence repeats both steps for successive frame numbers. No random
 * state is carried along: values depend on position, frame number, options and fixed seeds, so a
 * frame can be made alone or in any order.
 */
#include "tools/cachegen/procedural_plume.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cachegen {

namespace {

const float kTwoPi = 6.2831853f;

// Rise of the turbulence per frame, in grid widths.
const float kRisePerFrame = 0.04f;
// Peak upward speed in grid widths per second.
const float kPeakSpeed = 2.0f;

// Unsigned arithmetic lets negative coordinates and overflowing products wrap in a defined way.
// The shifts carry high bits down, which matters because lattice keeps only the low 24.
uint32_t hash3(int32_t x, int32_t y, int32_t z, uint32_t seed) {
    uint32_t h = seed ^ (uint32_t(x) * 0x8DA6B343u) ^ (uint32_t(y) * 0xD8163841u) ^ (uint32_t(z) * 0xCB1AB31Fu);
    h = (h ^ (h >> 16)) * 0x7FEB352Du;
    h = (h ^ (h >> 15)) * 0x846CA68Bu;
    return h ^ (h >> 16);
}

float lattice(int32_t x, int32_t y, int32_t z, uint32_t seed) {
    // 24 bits fit a float exactly; 0 maps to 0 and 0xFFFFFF to 1.
    return float(hash3(x, y, z, seed) & 0xFFFFFFu) * (1.0f / 16777215.0f);
}

// The slope is zero at 0 and 1, so the noise shows no creases where lattice cells meet. t must
// already lie in [0, 1]; 0.25 gives 0.15625.
float fade(float t) { return t * t * (3.0f - 2.0f * t); }

// Value noise in [0, 1]: lattice values blended with smoothed weights.
float valueNoise(float x, float y, float z, uint32_t seed) {
    // Floor, not truncation, keeps the fraction in range for negative coordinates: -0.3 lies in
    // cell -1 at 0.7.
    float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    int32_t ix = int32_t(fx), iy = int32_t(fy), iz = int32_t(fz);
    float u = fade(x - fx), v = fade(y - fy), w = fade(z - fz);
    float c[2];
    // Each pass blends one z layer along x and then y; the two layers are blended along z at the
    // end.
    for (int k = 0; k < 2; ++k) {
        const float a0 = lattice(ix, iy, iz + k, seed), a1 = lattice(ix + 1, iy, iz + k, seed);
        const float b0 = lattice(ix, iy + 1, iz + k, seed), b1 = lattice(ix + 1, iy + 1, iz + k, seed);
        const float a = a0 + u * (a1 - a0), b = b0 + u * (b1 - b0);
        c[k] = a + v * (b - a);
    }
    return c[0] + w * (c[1] - c[0]);
}

// Octaves of value noise, each half as strong at twice the frequency; [0, 1].
float fbm(float x, float y, float z, uint32_t seed, int octaves) {
    float sum = 0.0f, weight = 0.0f, amplitude = 1.0f;
    for (int o = 0; o < octaves; ++o) {
        // Every octave gets its own seed, so that it doesn't repeat the pattern of the one before
        // at a smaller size.
        sum += amplitude * valueNoise(x, y, z, seed + uint32_t(o) * 0x9E3779B9u);
        weight += amplitude;
        amplitude *= 0.5f;
        x *= 2.03f;
        y *= 2.03f;
        z *= 2.03f;
    }
    // Dividing by the summed amplitudes, 1.75 for three octaves, keeps the result in [0, 1].
    // octaves must be at least 1, or this is 0 / 0.
    return sum / weight;
}

// Traces of a channel below this are empty space.
float cutoff(float v) { return v < 1e-4f ? 0.0f : v; }

float smoothstep(float edge0, float edge1, float x) {
    // edge0 may be the larger one, which makes the ramp fall: edges 0.45 and 0.25 give 1 below
    // 0.25, 0.5 at 0.35 and 0 above 0.45. The edges must differ.
    float t = std::min(1.0f, std::max(0.0f, (x - edge0) / (edge1 - edge0)));
    return fade(t);
}

uint32_t packColour(float r, float g, float b) {
    // Clamping comes before rounding so that no channel can spill into its neighbour; 0.5 becomes
    // 128.
    auto byte = [](float v) { return uint32_t(std::lround(std::min(1.0f, std::max(0.0f, v)) * 255.0f)); };
    return (byte(r) << 16) | (byte(g) << 8) | byte(b);
}

bool validOptions(const PlumeOptions& options) {
    for (int32_t side : options.size)
        if (side < 1 || side > kPlumeMaxSide) return false;
    // Infinity would pass the > 0 tests, hence the separate isfinite checks.
    return std::isfinite(options.width) && options.width > 0.0f && std::isfinite(options.secondsPerFrame) &&
           options.secondsPerFrame > 0.0f;
}

// Quantisation scale for a channel whose values reach magnitude peak.
float channelScale(const std::vector<float>& values) {
    float peak = 0.0f;
    for (float v : values) peak = std::max(peak, std::fabs(v));
    // A peak of 2 gives a scale of 2048, so the largest magnitude lands on step 4096. An all-zero
    // channel takes 1 to avoid dividing by zero.
    return peak > 0.0f ? 4096.0f / peak : 1.0f;
}

}  // namespace

const char* const kPlumePattern = "plume_####.qer";
const char* const kPlumeSparkName = "Sparks";

namespace {

// Spark i of frame f: born at the source, rising with a little sway and
// drifting outward over its life (lengths in grid widths until the end).
void makeSparks(const PlumeOptions& options, PlumeFrame* out) {
    const int32_t nx = options.size[0], ny = options.size[1], nz = options.size[2];
    const int life = PlumeFrame::kSparkLife;
    const float height = float(nz) / float(nx);
    const float perSecond = 1.0f / (float(life) * options.secondsPerFrame);  // d(life fraction)/dt
    const int n = kPlumeSparkCount;
    out->sparkPositions.resize(size_t(3 * n));
    out->sparkVelocities.resize(size_t(3 * n));
    out->sparkAges.resize(size_t(n));
    out->sparkIds.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        // The phase depends on the spark alone, so births stay staggered in the same way through
        // the sequence.
        const float phase = lattice(i, 0, 0, 0x5EEDu);
        const double age = double(options.frame) + double(phase) * life;
        // At frame 30 a phase of 0.5 gives age 42, so generation 1 and tau 18 / 24 = 0.75. Floor
        // keeps tau from going negative for negative frames.
        const double generation = std::floor(age / life);
        const float tau = float((age - generation * life) / life);
        // The generation feeds the hashes below, so each rebirth takes a new path. It also offsets
        // the ID by a block of 400, which keeps generations from sharing IDs.
        const int32_t g = int32_t(generation);
        const float angle = kTwoPi * lattice(i, g, 1, 0xA11Cu);
        // The square root spreads births evenly over the source disc instead of crowding its
        // centre.
        const float r0 = 0.06f * std::sqrt(lattice(i, g, 2, 0xB0B0u));
        const float drift = 0.04f + 0.08f * lattice(i, g, 3, 0xD41Fu);
        const float swayPhase = kTwoPi * lattice(i, g, 4, 0x5A1Eu);
        const float ca = std::cos(angle), sa = std::sin(angle);
        const float r = r0 + drift * tau;
        const float sway = 0.015f * std::sin(kTwoPi * 1.5f * tau + swayPhase);
        // Derivative of sway with respect to tau. It must change together with sway, or the
        // velocities stop matching the motion; perSecond later converts it to time.
        const float dSway = 0.015f * kTwoPi * 1.5f * std::cos(kTwoPi * 1.5f * tau + swayPhase);
        // (ca, sa) points outward and (-sa, ca) at right angles to it, so drift and sway are
        // independent.
        const float px = r * ca + sway * -sa, py = r * sa + sway * ca;
        const float vx = drift * ca + dSway * -sa, vy = drift * sa + dSway * ca;
        const float h = 0.02f + 0.8f * tau;  // of the grid's height
        float* pos = &out->sparkPositions[size_t(3 * i)];
        // The integer division matches the frame transform, so an odd side such as 5 centres on 2
        // in both.
        pos[0] = px * float(nx) + float(nx / 2);
        pos[1] = py * float(nx) + float(ny / 2);
        pos[2] = h * height * float(nx);
        float* vel = &out->sparkVelocities[size_t(3 * i)];
        vel[0] = vx * float(nx) * perSecond;
        vel[1] = vy * float(nx) * perSecond;
        vel[2] = 0.8f * height * float(nx) * perSecond;
        out->sparkAges[size_t(i)] = tau * float(life) * options.secondsPerFrame;
        // Generations of frames from -2^20 on count from 0.
        out->sparkIds[size_t(i)] = uint64_t(int64_t(g) + (int64_t(1) << 20)) * uint64_t(n) + uint64_t(i) + 1;
    }
}

}  // namespace

// The pointers refer into this frame and are valid only as long as it lives.
const std::vector<float>* PlumeFrame::channel(int32_t number) const {
    switch (number) {
    case kPlumeTemperature: return &temperature;
    case kPlumeSmoke: return &smoke;
    case kPlumeVelX: return &velX;
    case kPlumeVelY: return &velY;
    case kPlumeVelZ: return &velZ;
    case kPlumeFuel: return &fuel;
    default: return nullptr;
    }
}

// The reset also lets a caller reuse one frame object, since nothing from the previous frame
// survives.
bool makePlume(const PlumeOptions& options, PlumeFrame* out) {
    *out = PlumeFrame();
    if (!validOptions(options)) return false;
    const int32_t nx = options.size[0], ny = options.size[1], nz = options.size[2];
    out->size = options.size;
    out->frame = options.frame;
    out->secondsPerFrame = options.secondsPerFrame;
    // Cells per world unit: 64 cells over a width of 100 give 0.64, and the world origin lands on
    // cell coordinates (32, 32, 0).
    const float s = float(nx) / options.width;
    out->transform = {{s, 0, 0, 0, s, 0, 0, 0, s, float(nx / 2), float(ny / 2), 0}};

    const size_t n = out->cellCount();
    // The loops below skip empty slices, distant cells and still air, and rely on these zeros
    // being there.
    for (std::vector<float>* channel :
         {&out->temperature, &out->smoke, &out->velX, &out->velY, &out->velZ, &out->fuel})
        channel->assign(n, 0.0f);
    if (options.colour) out->colour.assign(n, 0u);
    if (options.sparks) makeSparks(options, out);

    // Lengths in grid widths; h is the height as a fraction of the grid's.
    const float f = float(options.frame);
    const float inv = 1.0f / float(nx);
    const float height = float(nz) * inv;
    const float rise = kRisePerFrame * f;
    // The plume's head climbs from 0.45 of the grid's height by 0.07 a frame and stops at 1.25
    // from frame 12 on, above the grid's top.
    const float top = std::min(1.25f, 0.45f + 0.07f * f);
    const float speed = kPeakSpeed * options.width;  // world units per second
    const float sourceRadius = 0.08f;

    for (int32_t z = 0; z < nz; ++z) {
        const float pz = (float(z) + 0.5f) * inv;
        const float h = pz / height;
        // Falling ramp: 1 up to 0.2 below the head, 0 from the head upward.
        const float front = smoothstep(top, top - 0.2f, h);
        if (front <= 0.0f) continue;
        const float radius = sourceRadius + 0.2f * h;
        const float turbulence = 0.15f + 0.5f * h;
        // The axis sways more the higher it gets.
        const float cx = 0.06f * h * std::sin(kTwoPi * (1.3f * h - 0.05f * f));
        const float cy = 0.06f * h * std::cos(kTwoPi * (1.1f * h - 0.045f * f) + 1.0f);
        // Both fall off with height, fuel much faster: at h = 0.3 cooling is about 0.37 and
        // burning about 0.02.
        const float cooling = std::exp(-h / 0.3f);
        const float burning = std::exp(-h / 0.08f);
        const float smokeRamp = smoothstep(0.0f, 0.15f, h);
        const float slowing = 1.0f - 0.5f * h;
        // Negative below a quarter of the height, where air is drawn towards the axis, and
        // positive above, where the plume spreads.
        const float entrainment = 0.12f * (h - 0.25f);
        // Beyond this distance even the most pulled-in cell stays empty.
        const float reach = 3.5f * 1.3f * radius / (1.0f - 0.7f * turbulence);

        for (int32_t y = 0; y < ny; ++y) {
            const float py = (float(y) + 0.5f - float(ny) * 0.5f) * inv - cy;
            for (int32_t x = 0; x < nx; ++x) {
                const float px = (float(x) + 0.5f - float(nx) * 0.5f) * inv - cx;
                const float d = std::sqrt(px * px + py * py);
                // At this distance flow, the widest profile, is at most exp(-12.25), about 5e-6,
                // even where noise pulls the cell inward. That is under the 1e-4 limits below, so
                // skipping the noise changes nothing.
                if (d > reach) continue;
                // Sampling lower as the frame number grows makes the pattern rise: what is at
                // height 0.10 in frame 0 is at 0.14 in frame 1.
                const float qz = pz - rise;
                const float n1 = fbm(px * 6.0f, py * 6.0f, qz * 6.0f, 0x51A7u, 3);
                const float n2 = fbm(px * 11.0f, py * 11.0f, qz * 11.0f, 0xF17Eu, 2);
                // Turbulence pushes the edge in and out.
                const float dt = d * (1.0f + 0.7f * turbulence * (2.0f * n1 - 1.0f));
                const float e = dt / radius;
                // The three profiles nest: at e = 1 smoke has 0.14, fire 0.02 and flow 0.55. Fire
                // therefore stays inside the smoke, and moving air reaches beyond it.
                const float envelope = std::exp(-2.0f * e * e);
                const float core = std::exp(-4.0f * e * e);
                const float flow = std::exp(-(e / 1.3f) * (e / 1.3f));
                const size_t cell = size_t(x) + size_t(nx) * (size_t(y) + size_t(ny) * size_t(z));

                const float smoke = cutoff(envelope * front * smokeRamp * (0.55f + 0.45f * n2));
                const float temperature = cutoff(core * cooling * front * (0.75f + 0.25f * n2));
                // Uses the plain distance d, so turbulence does not distort the fuel's edge.
                const float fs = d / (1.2f * sourceRadius);
                const float fuel = cutoff(std::exp(-2.0f * fs * fs) * burning * front);
                out->smoke[cell] = smoke;
                out->temperature[cell] = temperature;
                out->fuel[cell] = fuel;
                // Soot, lit orange by the fire inside it.
                if (options.colour && smoke > 0.0f)
                    out->colour[cell] = packColour(0.35f + 0.6f * temperature, 0.33f + 0.3f * temperature,
                                                   0.3f + 0.05f * temperature);

                // This must stay after the density writes, because it leaves the cell with its
                // velocity still zero.
                if (flow * front < 1e-4f) continue;  // still air
                const float up = speed * flow * slowing * front;
                const float n3 = fbm(px * 5.0f, py * 5.0f, qz * 5.0f, 0xC0FFu, 2);
                const float n4 = fbm(px * 5.0f, py * 5.0f, qz * 5.0f, 0xBEEFu, 2);
                // Dividing by d turns px and py into a unit direction when they are multiplied in
                // below. Near the axis there is no direction, so the term is dropped.
                const float radial = d > 1e-6f ? speed * entrainment * flow * front / d : 0.0f;
                const float swirl = 0.25f * speed * turbulence * flow * front;
                // 2n - 1 moves the noise to [-1, 1], so that swirl pushes both ways.
                out->velX[cell] = radial * px + swirl * (2.0f * n3 - 1.0f);
                out->velY[cell] = radial * py + swirl * (2.0f * n4 - 1.0f);
                out->velZ[cell] = up * (0.85f + 0.3f * n1);

            }
        }
    }
    return true;
}

qer::FileContent plumeFileContent(const PlumeFrame& frame) {
    qer::FileContent content;
    content.version = 6;
    content.transform = frame.transform;
    content.gridSize = frame.size;
    content.frameNumber = frame.frame;
    content.secondsPerFrame = frame.secondsPerFrame;
    content.frameTimeFloat = float(frame.frame) * frame.secondsPerFrame;
    char info[96];
    std::snprintf(info, sizeof info, "procedural plume, frame %d, %dx%dx%d", int(frame.frame), int(frame.size[0]),
                  int(frame.size[1]), int(frame.size[2]));
    content.infoText = std::string(info);

    // Slabs of whole z slices, so that the reader decodes them side by side.
    const int zones = std::max(1, std::min(8, int(frame.size[2]) / 8));
    // Bit n stands for channel n: the six grids give 0x476, and packed colour adds 0x40000.
    int32_t mask = 0;
    for (int32_t number : {kPlumeTemperature, kPlumeSmoke, kPlumeVelX, kPlumeVelY, kPlumeVelZ, kPlumeFuel}) {
        // Dereferenced unchecked, so a number added to this list needs a case in
        // PlumeFrame::channel as well.
        const std::vector<float>& values = *frame.channel(number);
        qer::GridChannel channel;
        channel.number = number;
        channel.values = values;
        const float scale = channelScale(values);
        // One zone for each 8 slices, held between 1 and 8: 64 slices give 8 zones, 20 give 2.
        channel.packing = qer::CodecPacking::quantised(scale, 0.0f, 1, zones);
        content.gridChannels.push_back(std::move(channel));
        mask |= 1 << number;

        // The range as the reader decodes it (quantising keeps the order).
        auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        int32_t qlo = 0, qhi = 0;
        // The extremes go through the same scale as the data, so the range agrees with decoded
        // values. It is left out when there are no values or either end cannot be quantised.
        if (lo != values.end() && codec::quantise(*lo, scale, 0.0f, qlo) && codec::quantise(*hi, scale, 0.0f, qhi))
            content.ranges.push_back(
                {number, codec::dequantise(qlo, scale, 0.0f), codec::dequantise(qhi, scale, 0.0f)});
    }
    // An empty vector is the only sign that colour was not asked for; the sparks below work the
    // same way.
    if (!frame.colour.empty()) {
        qer::GridChannel colour;
        colour.number = kPlumePackedColour;
        colour.rgb = frame.colour;
        content.gridChannels.push_back(std::move(colour));
        mask |= 1 << kPlumePackedColour;
    }
    content.channelMask = mask;
    if (!frame.sparkIds.empty()) {
        qer::ParticleSystem sparks;
        sparks.name = kPlumeSparkName;
        sparks.particleCount = int32_t(frame.sparkIds.size());
        const std::pair<int32_t, const std::vector<float>*> channels[] = {
            {0, &frame.sparkPositions}, {1, &frame.sparkVelocities}, {3, &frame.sparkAges}};
        for (const auto& c : channels) {
            qer::ParticleChannel channel;
            channel.type = c.first;
            channel.values = *c.second;
            sparks.channels.push_back(std::move(channel));
        }
        sparks.ids = frame.sparkIds;
        content.particleStore = qer::ParticleStore::Record7;
        content.describeSystems = true;
        content.particleSystems.push_back(std::move(sparks));
    }
    return content;
}

bool writePlumeFrame(const std::string& path, const PlumeFrame& frame) {
    return qer::writeQerFile(path, plumeFileContent(frame));
}

std::string plumeFileName(int32_t frame) {
    char name[32];
    // Four digits is a minimum, not a limit: 7 gives plume_0007.qer and 12345 gives
    // plume_12345.qer.
    std::snprintf(name, sizeof name, "plume_%04d.qer", int(frame));
    return name;
}

bool writePlumeSequence(const std::string& folder, int32_t first, int32_t count, const PlumeOptions& options,
                        std::string* error) {
    // The last test keeps first + i from overflowing. Checking count first matters, as a negative
    // count would overflow the subtraction itself.
    if (!validOptions(options) || count < 1 || first < 0 || first > INT32_MAX - count) {
        *error = "bad plume options";
        return false;
    }
    PlumeOptions one = options;
    PlumeFrame frame;
    for (int32_t i = 0; i < count; ++i) {
        one.frame = first + i;
        std::string path = folder + "/" + plumeFileName(one.frame);
        // Stops at the first failure, and a frame that could not be made is never written. error
        // must not be null, since it is set without a check.
        if (!makePlume(one, &frame) || !writePlumeFrame(path, frame)) {
            *error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

}  // namespace cachegen
