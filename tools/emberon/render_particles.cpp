/*
 * Prepares the host that the particle shader reads its parameters and particle systems from.
 * setLook fills the parameter values, first with defaults and then with the --pparam settings,
 * each checked against the table of known names. useFrame replaces the list of systems with those
 * of one cache frame, placing them with the transform that cellsToWorld gets by inverting the
 * frame's own. The nodes that stand for the systems belong to the host and are used again from
 * frame to frame.
 */
#include "tools/emberon/render_particles.h"
#include "tools/emberon/render_scene.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "platform/max/max_node.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

namespace emberon {

// setParam accepts only the names listed here, and the kind selects the check a value must pass.
// Apart from "color", each name becomes the key of its value in the host.
const ParticleParamName kParticleParamNames[] = {
    {"mode", ParticleParamName::kInt},          {"geommode", ParticleParamName::kInt},
    {"bounces", ParticleParamName::kInt},       {"minw", ParticleParamName::kFloat},
    {"ri", ParticleParamName::kFloat},          {"hlwidth", ParticleParamName::kFloat},
    {"hlmult", ParticleParamName::kFloat},      {"invgizmo", ParticleParamName::kBool},
    {"nolqshadows", ParticleParamName::kBool},  {"lightcache", ParticleParamName::kBool},
    {"subred", ParticleParamName::kFloat},      {"color", ParticleParamName::kColour},
    {"scattering", ParticleParamName::kInt},    {"difmul", ParticleParamName::kFloat},
    {"subgroup", ParticleParamName::kInt},      {"velmult", ParticleParamName::kFloat},
    {"moblur", ParticleParamName::kInt},        {"cntmul", ParticleParamName::kFloat},
    {"szmul_pa", ParticleParamName::kBool},     {"fogres", ParticleParamName::kFloat},
    {"fogmult", ParticleParamName::kFloat},     {"fogmult_legacy", ParticleParamName::kFloat},
    {"optimize", ParticleParamName::kBool},     {"vertoffs", ParticleParamName::kFloat},
    {"szlimit", ParticleParamName::kFloat},     {"szmul", ParticleParamName::kFloat},
    {"szadd", ParticleParamName::kFloat},       {"pvar", ParticleParamName::kFloat},
    {"szvar", ParticleParamName::kFloat},       {"szdist", ParticleParamName::kFloat},
    {"mbstep", ParticleParamName::kFloat},      {"mblimit", ParticleParamName::kInt},
    {"ignoresize", ParticleParamName::kBool},   {"cntmul_inc_meth", ParticleParamName::kBool},
    {"cntmul_inc_nbrs", ParticleParamName::kInt}, {"ptAlpha", ParticleParamName::kFloat},
    {"ptSize", ParticleParamName::kFloat},      {"ptShadStren", ParticleParamName::kFloat},
    {"ptSizeExtra", ParticleParamName::kFloat},
};
const int kParticleParamNameCount = int(sizeof kParticleParamNames / sizeof kParticleParamNames[0]);

namespace {

// Widens byte by byte. The unsigned char matters: a plain char above 127 could be negative and
// would turn into a different code unit.
std::u16string wide(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w.push_back(char16_t(c));
    return w;
}

bool sameName(const WCHAR* a, const char16_t* b) {
    if (!a) return false;
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a, so the names are equal only if
    // both have ended here. "col" against "color" stops at 0 against "o".
    return *a == *b;
}

// Whole text as a finite number of at most 1e30 in magnitude.
bool number(const std::string& text, double* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The limit of 1e30 lies well within the range of a float, so the callers' casts stay finite.
    if (errno || *end || !std::isfinite(v) || std::fabs(v) > 1e30) return false;
    *out = v;
    return true;
}

// One --pparam: "" or what is wrong with it.
std::string setParam(DriverParticleHost& host, const std::string& name, const std::string& value) {
    const ParticleParamName* known = nullptr;
    for (int i = 0; i < kParticleParamNameCount; ++i)
        if (name == kParticleParamNames[i].name) known = &kParticleParamNames[i];
    if (!known) return "unknown particle parameter \"" + name + "\" for --pparam";
    const std::string what = "--pparam " + name;
    double v = 0;
    switch (known->kind) {
    case ParticleParamName::kColour: {
        float rgb[3];
        size_t start = 0;
        for (int c = 0; c < 3; ++c) {
            const size_t comma = value.find(',', start);
            // The first two parts must be followed by a comma and the third must not: "1,0.5"
            // fails at the second part, "1,1,1,1" at the third.
            if ((c < 2) == (comma == std::string::npos) ||
                !number(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &v) ||
                v < 0)
                return what + " takes R,G,B (each 0 or more), not " + value;
            rgb[c] = float(v);
            start = comma + 1;
        }
        // Set only after all three parts have passed, so a bad value leaves the old colour in
        // place.
        host.colour = Color(rgb[0], rgb[1], rgb[2]);
        return "";
    }
    case ParticleParamName::kInt:
    case ParticleParamName::kBool:
        // The text is read as a real number and then tested, so "2.0" passes as 2. Whole numbers
        // up to 1e6 are exact in a float, the type they are stored in.
        if (!number(value, &v) || v != std::floor(v) || std::fabs(v) > 1e6)
            return what + " takes a whole number, not " + value;
        if (known->kind == ParticleParamName::kBool && v != 0 && v != 1) return what + " takes 0 or 1, not " + value;
        if (name == "geommode" && v == 0)
            return what + "=0 leaves the particles to the product's atmospheric effect, which emberon render "
                          "does not play";
        if (name == "mode" && (v < 0 || v > 4))
            return what + " takes 0 to 4 (0-2 spheres, 3 points, 4 fog), not " + value;
        break;
    case ParticleParamName::kFloat:
        if (!number(value, &v)) return what + " takes a number, not " + value;
        // Sizes of the fog's voxels and counts of particles made from one.
        if (name == "fogres" && !(v > 0)) return what + " takes a voxel size above 0, not " + value;
        if (name == "cntmul" && !(v >= 0 && v <= 1000)) return what + " takes 0 to 1000, not " + value;
        break;
    }
    // Whole numbers and switches are stored as floats too, a switch as 0 or 1.
    host.values[wide(name)] = float(v);
    return "";
}

}  // namespace

DriverParticleHost::DriverParticleHost() = default;
// Destroys the nodes in systemNodes_, so pointers that useFrame handed to addCacheSystem must not
// be used after the host is gone.
DriverParticleHost::~DriverParticleHost() = default;

// The colour is kept in its own member and not among the float values, so this one name is
// answered here and the rest go to the base class.
Color DriverParticleHost::getParamColor(const WCHAR* name, TimeValue t, int index) {
    if (sameName(name, u"color")) {
        getParamFloat(name, t, index);  // counted as a read
        return colour;
    }
    return FakeParticleHost::getParamColor(name, t, index);
}

// Returns "" or the message for the first bad --pparam; the settings before that one have then
// already been applied.
std::string DriverParticleHost::setLook(const RenderOptions& options) {
    values[u"mode"] = float(options.particleMode);
    values[u"geommode"] = 1;  // particles are geometry of the renderer
    values[u"bounces"] = 1;
    values[u"minw"] = 0.01f;
    values[u"ri"] = 1.33f;
    values[u"hlwidth"] = 20;
    values[u"hlmult"] = 1;
    values[u"difmul"] = 1;
    values[u"fogres"] = 1;
    values[u"fogmult"] = 1;
    // Runs after the defaults so that --pparam wins over them: "mode=3" replaces the mode chosen
    // by --particles. Of two settings for one name the later one holds.
    for (const auto& p : options.particleParams) {
        const std::string error = setParam(*this, p.first, p.second);
        if (!error.empty()) return error;
    }
    return "";
}

int DriverParticleHost::useFrame(CindralFrameData* frame) {
    // Cleared before anything can fail, so a null frame or a transform without an inverse leaves
    // no systems of the previous frame behind.
    systems.clear();
    if (!frame) return 0;
    float m[12];
    frame->getTransform(m);
    KUtils::Transform toWorld;
    if (!cellsToWorld(m, &toWorld)) return 0;
    int used = 0;
    for (int i = 0; i < frame->getNumParticleSystems(); ++i) {
        CindralFramePartSys* system = frame->getParticleSystem(i);
        if (!system) continue;
        // A node is made only when this frame has more systems than any before it; otherwise the
        // existing one serves again. The vector holds pointers, so its growth does not move nodes
        // already handed out.
        if (systemNodes_.size() <= size_t(used)) {
            // Numbered by used and not by i, so a null system leaves no gap: the names run
            // ParticleSystem1, ParticleSystem2 and so on.
            const std::u16string name = u"ParticleSystem" + wide(std::to_string(used + 1));
            systemNodes_.reserve(size_t(used) + 1);
            std::unique_ptr<INode> node(new INode(name.c_str()));
            if (!node) throw std::bad_alloc();
            systemNodes_.push_back(std::move(node));
        }
        addCacheSystem(systemNodes_[size_t(used)].get(), system, toWorld);
        ++used;
    }
    return used;
}

// m maps a world point p to cells as g = p * M + t, with M in m[0..8] by rows and t in m[9..11].
// With a scale of 2 and t = (4, 0, 0), the inverse scale is 0.5 and the offset -2, so cell 10 goes
// to 3, and 3 * 2 + 4 is 10 again. On false, out may already be partly written.
bool cellsToWorld(const float m[12], KUtils::Transform* out) {
    double inv[3][3];
    if (!invertLinearPart(m, inv)) return false;
    // p = g * inverse - t * inverse.
    for (int r = 0; r < 3; ++r) out->m[r] = KUtils::Vector(float(inv[r][0]), float(inv[r][1]), float(inv[r][2]));
    double offs[3];
    for (int k = 0; k < 3; ++k) offs[k] = -(m[9] * inv[0][k] + m[10] * inv[1][k] + m[11] * inv[2][k]);
    out->offs = KUtils::Vector(float(offs[0]), float(offs[1]), float(offs[2]));
    for (int r = 0; r < 3; ++r)
        if (!std::isfinite(out->m[r].x) || !std::isfinite(out->m[r].y) || !std::isfinite(out->m[r].z)) return false;
    // The inverse is worked out in double; a nearly flat transform can give entries too large for
    // a float, which become infinite in the casts and are refused here.
    return std::isfinite(out->offs.x) && std::isfinite(out->offs.y) && std::isfinite(out->offs.z);
}

}  // namespace emberon
