// The instance tree's add for the render object, apart from the renderer's
// headers (the tree's and the renderer's cannot meet in one source file).
#include "kelto_render_max/render/qnd_tree.h"
#include "platform/max/max_types.h"

bool addVolumeInstanceToTree(QNDTreeKelto* tree, VolumeShader* volume, const Box3& box);

bool addVolumeInstanceToTree(QNDTreeKelto* tree, VolumeShader* volume, const Box3& box) {
    if (!tree || !volume) return false;
    KUtils::Box world;
    world.pmin = KUtils::Vector(box.pmin.x, box.pmin.y, box.pmin.z);
    world.pmax = KUtils::Vector(box.pmax.x, box.pmax.y, box.pmax.z);
    return tree->addVolumeInstance(volume, world);
}
