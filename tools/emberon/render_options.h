// The options of `emberon render`, parsed from the command line with one
// clear message for every mistake.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace emberon {

// Whole text as a number in [lo, hi] / a finite number; false otherwise.
bool parseInteger(const std::string& text, long lo, long hi, int* out);
bool parseNumber(const std::string& text, double* out);

struct RenderOptions {
    std::string cache;   // a cache file or a frame-sequence pattern
    std::string output;  // "" until chosen (see outputPath)
    bool range = false;  // --frames A..B
    int firstFrame = 0, lastFrame = 0;
    double time = 0;  // --time T (frames), when no range
    int width = 640, height = 360;
    // --camera EX,EY,EZ[,TX,TY,TZ[,FOV]]: the eye, what it looks at (the
    // volume's centre by default) and the horizontal field of view in degrees.
    bool camera = false;
    float eye[3] = {0, 0, 0};
    bool target = false;
    float look[3] = {0, 0, 0};
    float fov = 45.0f;
    // --light DX,DY,DZ[,INTENSITY]: directional lights towards (dx, dy, dz);
    // none given: one light above, beside and in front of the volume.
    struct Light {
        float towards[3];
        float intensity;
    };
    std::vector<Light> lights;
    int rendMode = 1;  // --mode geometry (1) | atmospheric (0)
    bool lightCache = false;
    int threads = 0;  // 0: every processor
    // --param name=value, in order.
    std::vector<std::pair<std::string, std::string>> params;
    // --particles spheres|fog: the frame's particle systems too, through the
    // particle shader in mode 0 or 4; --no-volume: the particles alone.
    bool particles = false;
    int particleMode = 0;
    bool volume = true;
    // --pparam name=value: the particle shader's parameters, in order.
    std::vector<std::pair<std::string, std::string>> particleParams;
    // --elements a,b: render-element type ids with their names.
    std::vector<std::pair<int, std::string>> elements;
};

// The render elements --elements knows: name and type id.
struct ElementName {
    const char* name;
    int typeId;
};
extern const ElementName kElementNames[];
extern const int kElementNameCount;

// Parses argv[2..] (argv[1] is "render"). "" when fine, else the message
// (without the "emberon: " prefix).
std::string parseRenderOptions(int argc, char** argv, RenderOptions* out);

// The picture of frame (scene frame number) for options: -o as given (its
// "#" run replaced by the frame number for a range); by default the cache
// path with the frame number for its "#" run and the extension .png.
std::string outputPath(const RenderOptions& options, int frame);
// The picture of a render element beside the main picture: "_NAME" before
// its extension.
std::string elementPath(const std::string& picture, const std::string& element);

}  // namespace emberon
