/*
 * Turns the arguments of render into a RenderOptions and derives the names of the pictures from
 * it. parseRenderOptions walks the arguments once and hands structured values to one helper per
 * option; a helper returns "" or a finished message, and the first message ends the parse with the
 * options partly filled. Checks that involve two options wait until the walk is over, so their
 * order on the command line does not matter. The path functions work on the finished options:
 * outputPath names a frame's picture, and elementPath derives an element's picture from that name.
 */
#include "tools/emberon/render_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace emberon {

// parseElements takes a type of 0 as "not found", so no entry here may have the id 0. The names
// also end up in file names through elementPath.
const ElementName kElementNames[] = {
    {"diffuse", 101},  {"emission", 104}, {"lighting", 105}, {"selfillum", 107},
    {"gi", 110},       {"shadow", 112},   {"velocity", 113},
};
const int kElementNameCount = int(sizeof kElementNames / sizeof kElementNames[0]);

// out is written only on success. The range is tested on the long, before the cast, so lo and hi
// must themselves fit an int.
bool parseInteger(const std::string& text, long lo, long hi, int* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // errno catches numbers too large for a long, *end anything left after the digits, such as the
    // "x" of "12x".
    if (errno || *end || v < lo || v > hi) return false;
    *out = int(v);
    return true;
}

bool parseNumber(const std::string& text, double* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan", which isfinite turns away.
    if (errno || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

namespace {

// Comma-separated numbers; false when one is not a number.
bool parseList(const std::string& text, std::vector<float>* out) {
    out->clear();
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        double v;
        // An empty item fails in parseNumber, so "1,,2" and "1,2," are both refused. The limit of
        // 1e30 keeps the cast to float below finite.
        if (!parseNumber(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &v) ||
            std::fabs(v) > 1e30)
            return false;
        out->push_back(float(v));
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

std::string parseResolution(const std::string& text, RenderOptions* out) {
    const size_t x = text.find_first_of("xX");
    int w = -1, h = -1;
    // The parser's range is wider than the picture's, so that 0x360 or 20000x360 gets the more
    // exact message of the size checks below. A second "x", as in 640x360x2, fails as trailing
    // text of the height.
    if (x == std::string::npos || !parseInteger(text.substr(0, x), 0, 1L << 30, &w) ||
        !parseInteger(text.substr(x + 1), 0, 1L << 30, &h))
        return "--res takes WIDTHxHEIGHT, such as 640x360, not " + text;
    if (w < 1 || h < 1) return "--res " + text + ": the picture needs at least one pixel each way";
    if (w > 16384 || h > 16384) return "--res " + text + ": at most 16384 pixels each way";
    out->width = w;
    out->height = h;
    return "";
}

std::string parseFrames(const std::string& text, RenderOptions* out) {
    const size_t dots = text.find("..");
    int a, b;
    // Negative frames work: "-5..3" splits into -5 and 3. Three dots fail, as the second part
    // would then begin with a dot.
    if (dots == std::string::npos || !parseInteger(text.substr(0, dots), -1000000, 1000000, &a) ||
        !parseInteger(text.substr(dots + 2), -1000000, 1000000, &b))
        return "--frames takes A..B, such as 0..9, not " + text;
    // Equal ends are fine: 5..5 is a range of one frame, and its picture is still named as one of
    // a range.
    if (b < a) return "--frames " + text + ": the last frame comes before the first";
    out->range = true;
    out->firstFrame = a;
    out->lastFrame = b;
    return "";
}

std::string parseCamera(const std::string& text, RenderOptions* out) {
    std::vector<float> v;
    // The count decides the meaning: 3 numbers are the eye, 6 add the point looked at, 7 add the
    // field of view.
    if (!parseList(text, &v) || (v.size() != 3 && v.size() != 6 && v.size() != 7))
        return "--camera takes EX,EY,EZ[,TX,TY,TZ[,FOV]], not " + text;
    out->camera = true;
    for (int i = 0; i < 3; ++i) out->eye[i] = v[size_t(i)];
    if (v.size() >= 6) {
        out->target = true;
        for (int i = 0; i < 3; ++i) out->look[i] = v[size_t(3 + i)];
        // Equal points would give no viewing direction. The test is exact, so points that merely
        // lie close together pass.
        if (out->look[0] == out->eye[0] && out->look[1] == out->eye[1] && out->look[2] == out->eye[2])
            return "--camera " + text + ": the eye and the point it looks at are the same";
    }
    if (v.size() == 7) {
        if (!(v[6] > 0.5f && v[6] < 179.5f)) return "--camera " + text + ": the field of view takes 0.5 to 179.5 degrees";
        out->fov = v[6];
    }
    return "";
}

std::string parseLight(const std::string& text, RenderOptions* out) {
    std::vector<float> v;
    if (!parseList(text, &v) || (v.size() != 3 && v.size() != 4))
        return "--light takes DX,DY,DZ[,INTENSITY] (the direction towards the light), not " + text;
    RenderOptions::Light l;
    for (int i = 0; i < 3; ++i) l.towards[i] = v[size_t(i)];
    if (l.towards[0] == 0 && l.towards[1] == 0 && l.towards[2] == 0) return "--light " + text + ": no direction";
    l.intensity = v.size() == 4 ? v[3] : 1.0f;
    if (l.intensity < 0) return "--light " + text + ": a negative intensity";
    // Each --light adds one more light instead of replacing the last. An intensity of 0 is
    // accepted.
    out->lights.push_back(l);
    return "";
}

std::string parseElements(const std::string& text, RenderOptions* out) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int type = 0;
        for (int i = 0; i < kElementNameCount; ++i)
            if (name == kElementNames[i].name) type = kElementNames[i].typeId;
        if (!type) {
            std::string known;
            for (int i = 0; i < kElementNameCount; ++i) known += std::string(i ? ", " : "") + kElementNames[i].name;
            return "unknown render element \"" + name + "\" (known: " + known + ")";
        }
        bool listed = false;
        // A repeated name is dropped and the first mention keeps its place: "gi,shadow,gi" gives
        // (110, gi), (112, shadow).
        for (const auto& e : out->elements) listed = listed || e.first == type;
        if (!listed) out->elements.emplace_back(type, name);
        if (comma == std::string::npos) return "";
        start = comma + 1;
    }
}

}  // namespace

std::string parseRenderOptions(int argc, char** argv, RenderOptions* out) {
    // The default time of 0 is also a valid --time, so a flag must record that the option was
    // given.
    bool haveTime = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option whose branch below reads v must be in this list; otherwise its value would
        // stay empty and be taken for the next argument.
        const bool valued = a == "-o" || a == "--frames" || a == "--time" || a == "--res" || a == "--camera" ||
                            a == "--light" || a == "--mode" || a == "--threads" || a == "--param" ||
                            a == "--elements" || a == "--particles" || a == "--pparam";
        if (valued && i + 1 >= argc) return a + " needs a value";
        // The value is taken whatever it looks like, so "--time -3" reads -3 and not an option.
        const std::string v = valued ? argv[++i] : "";
        std::string error;
        if (a == "-o") {
            if (v.empty()) return "-o needs a file name";
            out->output = v;
        } else if (a == "--frames") {
            error = parseFrames(v, out);
        } else if (a == "--time") {
            if (!parseNumber(v, &out->time) || std::fabs(out->time) > 1e6)
                return "--time takes a number of frames, not " + v;
            haveTime = true;
        } else if (a == "--res") {
            error = parseResolution(v, out);
        } else if (a == "--camera") {
            error = parseCamera(v, out);
        } else if (a == "--light") {
            error = parseLight(v, out);
        } else if (a == "--mode") {
            if (v == "geometry") out->rendMode = 1;
            else if (v == "atmospheric") out->rendMode = 0;
            else return "--mode takes geometry or atmospheric, not " + v;
        } else if (a == "--threads") {
            if (!parseInteger(v, 1, 256, &out->threads)) return "--threads takes 1 to 256, not " + v;
        } else if (a == "--param") {
            // Only the first "=" splits, so a value may contain more of them or be empty; the name
            // may not be empty. Repeats are kept in order.
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return "--param takes NAME=VALUE, such as rendstep=50, not " + v;
            out->params.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--particles") {
            if (v == "spheres") out->particleMode = 0;
            else if (v == "fog") out->particleMode = 4;
            else return "--particles takes spheres or fog, not " + v;
            out->particles = true;
        } else if (a == "--no-volume") {
            out->volume = false;
        } else if (a == "--pparam") {
            // Only the NAME=VALUE form is checked here. Whether the name exists and the value
            // suits it is decided when DriverParticleHost::setLook applies the list.
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return "--pparam takes NAME=VALUE, such as szmul=2, not " + v;
            out->particleParams.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--elements") {
            error = parseElements(v, out);
        } else if (a == "--lightcache") {
            // A lone "-" is too short to count as an option and falls through to be taken as the
            // cache's name.
            out->lightCache = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a + " for render";
        } else if (out->cache.empty()) {
            out->cache = a;
        } else {
            return "one cache only, not also " + a;
        }
        if (!error.empty()) return error;
    }
    if (out->cache.empty()) return "render needs a cache file or a frame pattern";
    if (haveTime && out->range) return "--time and --frames do not go together";
    if (!out->volume && !out->particles) return "--no-volume needs --particles (nothing else would render)";
    if (!out->particleParams.empty() && !out->particles) return "--pparam needs --particles";
    return "";
}

namespace {

// path with its last "#" run (in the file name) replaced by frame, or "" when
// it has none.
std::string fillHashes(const std::string& path, int frame) {
    // A "#" in a folder name does not count: with "run#1/sim.x" the last "#" lies before the slash
    // and the result is "".
    const size_t slash = path.find_last_of('/');
    const size_t last = path.find_last_of('#');
    if (last == std::string::npos || (slash != std::string::npos && last < slash)) return "";
    size_t first = last;
    while (first > 0 && path[first - 1] == '#') --first;
    char number[32];
    // The length of the run is the least width: "sim_####.x" gives sim_0007.x for frame 7, while
    // frame 12345 keeps all its digits. The sign of a negative frame takes one place: -5 becomes
    // -005.
    std::snprintf(number, sizeof number, "%0*d", int(last - first + 1), frame);
    return path.substr(0, first) + number + path.substr(last + 1);
}

// The position of the extension's dot in the file name, or npos.
size_t extensionDot(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot in a folder name is no extension, nor is one that begins the file name, as in ".cache"
    // or "out/.cache".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 ||
        (slash != std::string::npos && dot == slash + 1))
        return std::string::npos;
    return dot;
}

// Puts the number before the extension, or at the end without one: "out.png" and frame 7 give
// out_0007.png.
std::string withNumber(const std::string& path, int frame) {
    char number[32];
    std::snprintf(number, sizeof number, "_%04d", frame);
    const size_t dot = extensionDot(path);
    return dot == std::string::npos ? path + number : path.substr(0, dot) + number + path.substr(dot);
}

}  // namespace

std::string outputPath(const RenderOptions& options, int frame) {
    if (!options.output.empty()) {
        // Without a range there is a single picture, so the name is used untouched, even if it
        // contains "#".
        if (!options.range) return options.output;
        const std::string filled = fillHashes(options.output, frame);
        // A range needs a different name for each frame, or every picture would overwrite the one
        // before; a name without "#" gets the number added.
        return filled.empty() ? withNumber(options.output, frame) : filled;
    }
    std::string base = fillHashes(options.cache, frame);
    // A cache without "#" gets a number only for a range. "sim_####.x" at frame 12 becomes
    // sim_0012.png, "sim.x" becomes sim_0012.png in a range and sim.png otherwise.
    if (base.empty()) base = options.range ? withNumber(options.cache, frame) : options.cache;
    const size_t dot = extensionDot(base);
    return (dot == std::string::npos ? base : base.substr(0, dot)) + ".png";
}

// The frame number is already in picture, so the element's name follows it: out_0007.png and "gi"
// give out_0007_gi.png.
std::string elementPath(const std::string& picture, const std::string& element) {
    const size_t dot = extensionDot(picture);
    if (dot == std::string::npos) return picture + "_" + element;
    return picture.substr(0, dot) + "_" + element + picture.substr(dot);
}

}  // namespace emberon
