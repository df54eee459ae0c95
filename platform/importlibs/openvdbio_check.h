// A walk over the structure of a .vdb file before OpenVDB decodes it.
// OpenVDB trusts every length and count it reads: a damaged compressed block
// makes it write past its buffers, allocate without bound or throw with half
// a tree read. The walk checks each length, count and block header against
// the layout and the bytes at hand, and decodes the few blocks of the inner
// nodes in full, so that OpenVDB is handed only files whose tree it can read
// to the end. No OpenVDB in this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovdbio {

class VdbCheck {
public:
    VdbCheck();
    ~VdbCheck();
    VdbCheck(const VdbCheck&) = delete;
    VdbCheck& operator=(const VdbCheck&) = delete;

    // Checks the header, the grid descriptors and every grid's metadata and
    // transform; for a file without grid offsets (the layout of a stream,
    // which OpenVDB reads whole) every grid as well. kOk, kCannotOpen,
    // kDamaged or kUnsupported (a format version it does not know, or a
    // stream holding grids whose values it cannot walk).
    int32_t open(const char* path);

    // The grid OpenVDB reads for name (the first one of that name): false
    // when there is none. isFloat tells whether it holds floats.
    bool find(const std::string& name, bool* isFloat) const;

    // Checks the tree of the grid that a read of name decodes, and the tree
    // it shares when it is an instance: kOk, kDamaged or kUnsupported.
    int32_t checkGrid(const std::string& name);

private:
    struct Grid;
    struct Walker;

    bool head(Grid& g);
    int32_t checkTree(size_t index, int depth);
    const Grid* lookup(const std::string& name) const;

    std::vector<Grid> grids_;
    std::unique_ptr<Walker> walker_;
    bool offsets_ = true;
};

}  // namespace ovdbio
