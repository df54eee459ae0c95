#include "kelto_render_max/host/texture_sampler.h"

TextureSampler::TextureSampler(const Point3& uvwIn, const Point3& positionIn, TimeValue t)
    : uvw(uvwIn), position(positionIn), time(t) {
    mode = 0;
    doMaps = filterMaps = shadow = 1;
    mtlNum = 0;
    nLights = 0;
    rayLevel = 0;
    atmosSkipLight = nullptr;
    globContext = nullptr;
    out.Reset();
}

int TextureSampler::NodeID() {
    // The stand-in nodes have no separate render id: the handle's low 16 bits.
    return node ? static_cast<int>(node->GetHandle() & 0xffffu) : -1;
}

Point3 TextureSampler::PObjRelBox() {
    Point3 d = position - objectBox.pmin;
    Point3 w = objectBox.pmax - objectBox.pmin;
    if (objectOn) {
        d = objectTM.VectorTransform(d);
        w = objectTM.VectorTransform(w);
    }
    Point3 r;
    for (int i = 0; i < 3; ++i) {
        // A flat box has no extent on this axis: its points sit at the middle.
        r[i] = w[i] != 0.0f ? 2.0f * d[i] / w[i] - 1.0f : 0.0f;
    }
    return r;
}

Point3 TextureSampler::UVW(int channel) {
    (void)channel;
    // The stand-in meshes carry no map channels: a face of an attached mesh
    // has no coordinates on any channel.
    if (mesh && faceIndex >= 0) return Point3();
    return uvw;
}

AColor sampleVolumeTexture(const VolumeTextureSource& src, int map, const Point3& uvw, const Point3& position) {
    Texmap* tex = (src.maps && map >= 0 && map < kVolumeMapCount) ? src.maps[map] : nullptr;
    if (!tex) return AColor(0, 0, 0, 0);
    TextureSampler sc(uvw, position, src.time);
    sc.setWorldTransform(src.worldTM);
    sc.setObjectTransform(src.objectTM);
    sc.objectBox = Box3(Point3(0, 0, 0), Point3(static_cast<float>(src.gridSize[0]),
                                                static_cast<float>(src.gridSize[1]),
                                                static_cast<float>(src.gridSize[2])));
    return tex->EvalColor(sc);
}

AColor sampleParticleTexture(const ParticleTextureSource& src, int map, const Point3& uvw, const Point3& position) {
    Texmap* tex = (src.maps && map >= 0 && map < kParticleMapCount) ? src.maps[map] : nullptr;
    if (!tex) return AColor(0, 0, 0, 1);
    ParticleShaderTexSampler sc(uvw, position, src.time);
    sc.setWorldTransform(src.worldTM);
    sc.setObjectTransform(src.objectTM);
    sc.objectBox = src.box;
    const AColor c = tex->EvalColor(sc);
    return AColor(c.r, c.g, c.b, 1.0f);
}
