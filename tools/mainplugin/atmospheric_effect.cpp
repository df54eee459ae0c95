/*
 * Registers the five parameters of the effect's block by id and name, then stores gamma 1 at time
 * 0, the time the parameters are read at.
 */
#include "tools/mainplugin/atmospheric_effect.h"

namespace mainplugin {

AtmosphericEffect::AtmosphericEffect() : block(&desc) {
    desc.AddParam(kAtmosExportAsVolumeGrid, u"exportasvolgrid", TYPE_INT);
    desc.AddParam(kAtmosProbabilistic, u"prob_rend", TYPE_INT);
    desc.AddParam(kAtmosGamma, u"gamma", TYPE_FLOAT);
    desc.AddParam(kAtmosSamples, u"prob_samples", TYPE_INT);
    desc.AddParam(kAtmosGISamples, u"prob_samples_gi", TYPE_INT);
    block.SetValue(kAtmosGamma, 0, 1.0f);
}

}  // namespace mainplugin
