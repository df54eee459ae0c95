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

    // Where the tree of a grid that checkGrid passed lies in the file: the
    // topology in [topology, buffers), then one block per leaf (its value
    // mask again and its values) from each of leaves, in the order of the
    // topology, up to end.
    struct TreeLayout {
        uint32_t fileVersion = 0, libraryMajor = 0, libraryMinor = 0;
        uint32_t compression = 0;
        bool half = false;
        uint64_t topology = 0, buffers = 0, end = 0;
        const std::vector<uint64_t>* leaves = nullptr;
    };
    // The layout of the tree a read of name decodes, when it is the grid's
    // own (not an instance's) in a file with grid offsets, and checked.
    bool treeLayout(const std::string& name, TreeLayout* out) const;
    // The open file, for reads at offsets (pread) from any thread.
    int descriptor() const;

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
