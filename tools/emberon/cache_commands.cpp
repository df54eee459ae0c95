/*
 * Carries out the driver's commands: writing a sample plume sequence, describing a frame as JSON,
 * and drawing one slice of a channel as a PNG picture. The two reading commands hold their frame
 * in a scoped object and decode channels from it, so the channel data is to be used only while
 * that object lives. Both pass the decoded data through the same statistics, which leave out
 * values that are not finite. Results are reported on standard output and problems on standard
 * error; a command returns 0 on success and 1 on failure.
 */
#include "tools/emberon/cache_commands.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/grid_channel.h"
#include "tools/cachegen/png_writer.h"
#include "tools/cachegen/procedural_plume.h"
#include "tools/emberon/cache_access.h"
#include "tools/emberon/channel_names.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace emberon {
namespace {

// Returns 1 so that a command can report and leave in one statement. runInfo ignores the value
// where it reports several channels in a row.
int fail(const std::string& message) {
    std::fprintf(stderr, "emberon: %s\n", message.c_str());
    return 1;
}

void warn(const std::string& message) { std::fprintf(stderr, "emberon: warning: %s\n", message.c_str()); }

// Holds the frame's reference until the command ends; warns when a
// fractional time shows one frame unblended.
class LoadedFrame {
public:
    // Needs an open CacheSession. On failure frame_ is null and *error has the reason; the
    // destructor still runs, and releasing null does nothing.
    LoadedFrame(const std::string& path, double time, std::string* error) {
        std::string warning;
        frame_ = loadCacheFrame(path.c_str(), time, error, &warning);
        if (frame_ && !warning.empty()) warn(warning);
    }
    ~LoadedFrame() { releaseCacheFrame(frame_); }
    // A copy would give the same single reference back twice.
    LoadedFrame(const LoadedFrame&) = delete;
    LoadedFrame& operator=(const LoadedFrame&) = delete;
    CindralFrameData* get() const { return frame_; }

private:
    CindralFrameData* frame_;
};

struct ChannelStats {
    double min = 0, max = 0, mean = 0;
    long long cells = 0;
    long long nonFinite = 0;
};

// Reads cell values of either storage kind; dense blocks shorter than the
// size read 0 beyond their end.
class CellReader {
public:
    // Dense data is read directly only if its block covers the whole grid; sparse or short data
    // goes through readGridCell. The reader keeps a reference to data, which must therefore
    // outlive it.
    explicit CellReader(const GridChannelData<float>& data) : data_(data), cells_(gridCellCount(data)) {
        if (!data.sparse && data.values.data && data.values.count >= cells_) dense_ = data.values.data;
    }
    long long cells() const { return cells_; }
    // cell must lie between 0 and cells() - 1, since the direct path does not test it.
    float operator()(long long cell) const { return dense_ ? dense_[cell] : readGridCell(data_, cell); }

private:
    const GridChannelData<float>& data_;
    long long cells_;
    const float* dense_ = nullptr;
};

// Goes over the whole grid once. The values 2, NaN and 4 give min 2, max 4, mean 3, cells 3 and
// nonFinite 1. A grid without a finite value keeps 0 for min, max and mean.
ChannelStats channelStats(const GridChannelData<float>& data) {
    CellReader read(data);
    ChannelStats stats;
    stats.cells = read.cells();
    double sum = 0;
    bool any = false;
    for (long long i = 0; i < stats.cells; ++i) {
        double v = read(i);
        if (!std::isfinite(v)) {
            ++stats.nonFinite;
            continue;
        }
        // The first finite value is taken unconditionally. Compared with the initial 0 instead, a
        // channel holding 3 to 5 would report a minimum of 0.
        if (!any || v < stats.min) stats.min = v;
        if (!any || v > stats.max) stats.max = v;
        any = true;
        sum += v;
    }
    long long finite = stats.cells - stats.nonFinite;
    stats.mean = finite > 0 ? sum / double(finite) : 0.0;
    return stats;
}

// The decoded slot of channel ch, or null with the reason in *why when the
// frame names it but it cannot be decoded.
const GridChannelProxy<float>* decodedChannel(CindralFrameData* frame, int ch, std::string* why) {
    LogWatch watch;
    // The watch above has to exist before this call, so that anything logged while the channel is
    // decoded can be quoted as the reason.
    GridChannelProxy<float>& slot = frame->getChannel(ch);
    if (slot.valid && slot.data) return &slot;
    const std::string reason = watch.reason();
    *why = std::string(frame->path.c_str()) + ": the channel " + channelName(ch) + " cannot be decoded (" +
           (reason.empty() ? "the file names it but stores no data for it" : reason) + ")";
    return nullptr;
}

std::string jsonNumber(double v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return "null";
    char text[32];
    // Nine significant digits are enough to give back the same float when the text is read again.
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

std::string jsonString(const char* s) {
    std::string out = "\"";
    // Read as unsigned, so that bytes from 0x80 up are not negative and do not pass for control
    // characters; they are copied unchanged. Null gives an empty JSON string.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += char(*p);
        } else if (*p < 0x20 || *p == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(*p));
            out += esc;
        } else {
            out += char(*p);
        }
    }
    return out + "\"";
}

}  // namespace

int runSample(const std::string& folder, int frames, int size, bool colour) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder that already exists is no error for create_directories, so samples can be written
    // into it again.
    if (ec || !std::filesystem::is_directory(folder, ec))
        return fail("cannot make the folder " + folder);
    cachegen::PlumeOptions options;
    options.size = {{size, size, size}};
    options.colour = colour;
    options.sparks = true;
    std::string error;
    if (!cachegen::writePlumeSequence(folder, 0, frames, options, &error)) return fail(error);
    std::printf("wrote %d frame%s of %dx%dx%d cells and %d %s: %s/%s\n", frames, frames == 1 ? "" : "s", size, size,
                size, cachegen::kPlumeSparkCount, cachegen::kPlumeSparkName, folder.c_str(), cachegen::kPlumePattern);
    return 0;
}

int runInfo(const std::string& path, double time) {
    std::string error;
    LoadedFrame loaded(path, time, &error);
    CindralFrameData* frame = loaded.get();
    if (!frame) return fail(error);

    // Built as one text and printed at the end, so standard output gets either the whole object or
    // nothing.
    std::string out = "{\n";
    out += "  \"file\": " + jsonString(frame->path.c_str()) + ",\n";
    // Caches without frame numbers leave INT_MIN.
    const bool numbered = frame->frameNumber != INT_MIN;
    out += "  \"frame\": " + (numbered ? std::to_string(frame->frameNumber) : std::string("null")) + ",\n";
    int size[3];
    frame->getGridSize(size);
    out += "  \"gridSize\": [" + std::to_string(size[0]) + ", " + std::to_string(size[1]) + ", " +
           std::to_string(size[2]) + "],\n";
    float transform[12];
    frame->getTransform(transform);
    out += "  \"transform\": [";
    for (int i = 0; i < 12; ++i) out += (i ? ", " : "") + jsonNumber(transform[i]);
    out += "],\n";
    out += "  \"secondsPerFrame\": " + jsonNumber(frame->secondsPerFrame) + ",\n";

    out += "  \"channels\": [";
    bool first = true;
    // Channels that do not decode are listed as such; each is also an error.
    std::vector<std::string> undecodable;
    for (int i = 0; i < kChannelNameCount; ++i) {
        const ChannelName& entry = kChannelNames[i];
        if (!frame->hasChannel(entry.channel)) continue;
        std::string why;
        // A channel the frame lacks was left out above; one it names but cannot decode stays in
        // the list with "decodable" false and no statistics.
        const GridChannelProxy<float>* slot = decodedChannel(frame, entry.channel, &why);
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"name\": " + jsonString(entry.name) + ", \"channel\": " + std::to_string(entry.channel);
        if (!slot) {
            undecodable.push_back(why);
            out += ", \"decodable\": false}";
            continue;
        }
        ChannelStats stats = channelStats(*slot->data);
        out += ", \"min\": " + jsonNumber(stats.min) + ", \"max\": " + jsonNumber(stats.max) +
               ", \"mean\": " + jsonNumber(stats.mean);
        if (stats.nonFinite) out += ", \"nonFinite\": " + std::to_string(stats.nonFinite);
        out += "}";
    }
    // If first is still true the list is empty and closes on the same line as "[]".
    out += first ? "],\n" : "\n  ],\n";

    out += "  \"particleSystems\": [";
    first = true;
    for (int i = 0; i < frame->getNumParticleSystems(); ++i) {
        CindralFramePartSys* system = frame->getParticleSystem(i);
        if (!system) continue;
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"name\": " + jsonString(system->getName()) +
               ", \"count\": " + std::to_string(system->getNumParticles()) + "}";
    }
    out += first ? "]\n" : "\n  ]\n";
    out += "}\n";
    std::fputs(out.c_str(), stdout);
    // Reported after the JSON, which stays complete and readable even though the command then
    // returns 1.
    for (const std::string& why : undecodable) fail(why);
    return undecodable.empty() ? 0 : 1;
}

int runSlice(const std::string& path, double time, const std::string& channel, const std::string& out, char axis) {
    // 0 stands for an unknown name. Testing it before the load means a mistyped channel costs no
    // file read.
    const int ch = channelByName(channel.c_str());
    if (!ch) return fail("unknown channel \"" + channel + "\" (emberon --help lists the names)");
    std::string error;
    LoadedFrame loaded(path, time, &error);
    CindralFrameData* frame = loaded.get();
    if (!frame) return fail(error);
    const std::string file = frame->path.c_str();
    if (!frame->hasChannel(ch)) return fail(file + " has no channel " + channelName(ch));
    std::string why;
    const GridChannelProxy<float>* slot = decodedChannel(frame, ch, &why);
    if (!slot) return fail(why);

    const GridChannelData<float>& data = *slot->data;
    const long long nx = data.size[0], ny = data.size[1], nz = data.size[2];
    // Picture columns and rows (top row first) in cells: x across, z up;
    // across x: y and z; across z: x and y.
    const long long width = axis == 'x' ? ny : nx;
    const long long height = axis == 'z' ? ny : nz;
    // At most 32768 a side keeps width * height within 2^30, and both sides fit the int parameters
    // of the picture writer.
    if (width <= 0 || height <= 0 || width > (1 << 15) || height > (1 << 15))
        return fail(file + ": a slice of " + std::to_string(width) + "x" + std::to_string(height) +
                    " cells cannot be a picture");

    // Taken over the whole grid and not just the slice, so slices of one frame along different
    // axes share the same grey scale.
    ChannelStats stats = channelStats(data);
    const double range = stats.max - stats.min;
    CellReader read(data);
    std::vector<uint32_t> pixels(size_t(width * height));
    for (long long row = 0; row < height; ++row) {
        for (long long col = 0; col < width; ++col) {
            long long x, y, z;
            if (axis == 'x') {
                // Row 0 takes the highest z, as pictures start at the top. The middle cell is size
                // / 2: 32 for a side of 64, 2 for a side of 5.
                x = nx / 2, y = col, z = nz - 1 - row;
            } else if (axis == 'y') {
                x = col, y = ny / 2, z = nz - 1 - row;
            } else {
                x = col, y = ny - 1 - row, z = nz / 2;
            }
            // x runs fastest, then y, then z. In a grid of 4x3x2 the cell (1, 2, 1) has the index
            // 1 + 4 * (2 + 3 * 1) = 21.
            double v = read(x + nx * (y + ny * z));
            // A channel with one constant value has range 0 and comes out black, which also avoids
            // dividing by zero. Values that are not finite are black too.
            double t = range > 0 && std::isfinite(v) ? (v - stats.min) / range : 0.0;
            uint32_t grey = uint32_t(std::lround(std::fmin(1.0, std::fmax(0.0, t)) * 255.0));
            // Repeats the grey byte in three colour bytes: t = 0.5 gives 127.5, rounded to 128 or
            // 0x80, and so 0x808080.
            pixels[size_t(row * width + col)] = grey * 0x010101u;
        }
    }
    if (!cachegen::writePng(out, int(width), int(height), pixels.data())) return fail("cannot write " + out);
    const long long index = axis == 'x' ? nx / 2 : axis == 'y' ? ny / 2 : nz / 2;
    std::printf("wrote %s: %s of %s, slice %c = %lld, %lldx%lld pixels, black %s, white %s\n", out.c_str(),
                channelName(ch), file.c_str(), axis, index, width, height, jsonNumber(stats.min).c_str(),
                jsonNumber(stats.max).c_str());
    return 0;
}

}  // namespace emberon
