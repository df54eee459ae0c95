// Writes the seed corpus of qer_fuzz: small files of the test writer.
#include "tools/cachegen/qer_writer.h"

#include <cstdio>
#include <initializer_list>
#include <string>

using namespace cachegen;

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
    std::printf("%d seed files\n", written);
    return written > 0 ? 0 : 1;
}
