// Writes the seed corpus of qer_fuzz: small files of the test writer.
#include "tools/cachegen/qer_writer.h"

#include <cstdio>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

using namespace cachegen;

// Fills a corpus folder with .qer files of two kinds and counts those that reach the disk. The
// first loops write up to 40 samples: versions 2 to 6, four particle stores, systems described or
// not. The second part takes versions 4 and 6 and writes up to five files each whose grid size and
// stored values disagree, by shortening a channel or by patching the size in the finished bytes. A
// file that cannot be written is skipped; the run fails only when none was written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    const qer::ParticleStore stores[] = {qer::ParticleStore::None, qer::ParticleStore::Record7,
                                         qer::ParticleStore::Record13, qer::ParticleStore::Chunk1002};
    for (int version = 2; version <= 6; ++version) {
        for (qer::ParticleStore store : stores) {
            for (bool describe : {false, true}) {
                qer::FileContent content = qer::sampleContent(version, store);
                content.describeSystems = describe;
                std::string path = dir + "/seed_v" + std::to_string(version) + "_s" + std::to_string(int(store)) +
                                   (describe ? "_d" : "") + ".qer";
                if (qer::writeQerFile(path, content)) ++written;
            }
        }
    }
    // Grids the stored zones cannot fill: one channel a cell short, the grid
    // grown by one slice, and each dimension with a high bit flipped.
    for (int version : {4, 6}) {
        qer::FileContent content = qer::sampleContent(version, qer::ParticleStore::Record13);
        const std::array<int32_t, 3> size = content.gridSize;
        const size_t cells = size_t(size[0]) * size_t(size[1]) * size_t(size[2]);
        qer::GridChannel shortChannel;
        shortChannel.number = 1;
        shortChannel.values.assign(cells - 1, 0.5f);
        shortChannel.packing = qer::CodecPacking::raw();
        std::vector<float> values(cells - 1, 0.5f);
        codec::ZoneLayout raw;
        raw.mode = 0;
        // One zone holds cells - 1 values, so a 4 x 4 x 4 grid would get 63 values for 64 cells.
        std::vector<uint8_t> stream = codec::encodeStream(values.data(), {{raw, cells - 1}}, codec::kSingleZone);
        // Rounds up to whole 32-bit words and leaves the tail zero: 10 stream bytes take 3 words,
        // the last 2 bytes being padding.
        std::vector<uint32_t> words((stream.size() + 3) / 4, 0);
        std::memcpy(words.data(), stream.data(), stream.size());
        shortChannel.values.clear();
        shortChannel.payloadWords = words;
        // The short channel goes into a copy, so that content stays unchanged for the patched
        // files below.
        qer::FileContent withShort = content;
        withShort.gridChannels.push_back(shortChannel);
        const std::string prefix = dir + "/seed_grid_v" + std::to_string(version);
        if (qer::writeQerFile(prefix + "_short.qer", withShort)) ++written;
        qer::Layout layout;
        const std::vector<uint8_t> bytes = qer::writeQer(content, {}, &layout);
        const size_t sizeAt = layout.positionOf(3) + 4;
        if (bytes.empty() || layout.positionOf(3) == SIZE_MAX) continue;
        for (int axis = -1; axis < 3; ++axis) {
            std::vector<uint8_t> damaged = bytes;
            // axis -1: z grown by one slice.
            const int a = axis < 0 ? 2 : axis;
            // The OR sets bit 20, so a size of 8 becomes 1048584 while the stored zones keep their
            // old count.
            const int32_t value = axis < 0 ? size[2] + 1 : size[size_t(a)] | int32_t(1u << 20);
            std::memcpy(&damaged[sizeAt + 4 * size_t(a)], &value, 4);
            const std::string path = prefix + (axis < 0 ? "_grown" : "_bit20_axis" + std::to_string(axis)) + ".qer";
            FILE* f = std::fopen(path.c_str(), "wb");
            if (!f) continue;
            const bool ok = std::fwrite(damaged.data(), 1, damaged.size(), f) == damaged.size();
            // fclose stands first so that the file is closed even after a short write; a failure
            // at closing also keeps it out of the count.
            if (std::fclose(f) == 0 && ok) ++written;
        }
    }
    std::printf("%d seed files\n", written);
    return written > 0 ? 0 : 1;
}
