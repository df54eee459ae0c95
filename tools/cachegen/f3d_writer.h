// Writer of the .f3d files that the field3dio stand-in reads (its own small
// dense format, described in platform/importlibs/field3dio.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cachegen {
namespace f3d {

struct Grid {
    std::string name;
    std::vector<float> values;  // one per cell, x fastest
};

struct File {
    int32_t size[3] = {1, 1, 1};
    float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    int32_t frameNumber = 0;
    std::vector<Grid> grids;
};

std::vector<unsigned char> bytes(const File& file);
bool writeBytes(const std::string& path, const std::vector<unsigned char>& data);
bool write(const std::string& path, const File& file);

}  // namespace f3d
}  // namespace cachegen
