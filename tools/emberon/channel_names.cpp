/*
 * Translates between grid channel numbers and the words typed for them on the command line, in
 * both directions, over one constant table. Each lookup scans the table from the top and stops at
 * its first match. The help text in main.cpp prints the same table, so a row added here is both
 * accepted and listed.
 */
#include "tools/emberon/channel_names.h"

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/cache/cindral_frame_data.h"

#include <strings.h>

namespace emberon {

// The extern declarations in the header give this table and its count external linkage; a
// namespace-scope const without them would be private to this file.
const ChannelName kChannelNames[] = {
    {GridChannels::ChT, "temperature"},
    {GridChannels::ChSmoke, "smoke"},
    {GridChannels::ChSpeed, "speed"},
    {GridChannels::ChVelX, "velx"},
    {GridChannels::ChVelY, "vely"},
    {GridChannels::ChVelZ, "velz"},
    {GridChannels::ChRed, "red"},
    {GridChannels::ChGreen, "green"},
    {GridChannels::ChBlue, "blue"},
    {GridChannels::ChFuel, "fuel"},
    {GridChannels::ChWaveletEnergy, "wavelet"},
    {GridChannels::ChAdvOriginX, "advx"},
    {GridChannels::ChAdvOriginY, "advy"},
    {GridChannels::ChAdvOriginZ, "advz"},
    {GridChannels::ChWaveletU, "waveletu"},
    {GridChannels::ChWaveletV, "waveletv"},
    {GridChannels::ChWaveletW, "waveletw"},
    {GridChannels::ChVisc, "viscosity"},
    {GridChannels::ChTexU, "texu"},
    {GridChannels::ChTexV, "texv"},
    {GridChannels::ChTexW, "texw"},
};
// Computed here because sizeof needs the complete array, while the header declares it without a
// size.
const int kChannelNameCount = int(sizeof kChannelNames / sizeof kChannelNames[0]);

int channelByName(const char* name) {
    // Must come before the loop: strcasecmp may not be given a null pointer.
    if (!name || !name[0]) return 0;
    for (const ChannelName& entry : kChannelNames)
        if (strcasecmp(name, entry.name) == 0 || strcasecmp(name, gridChannelName(entry.channel)) == 0)
            return entry.channel;
    return 0;
}

const char* channelName(int ch) {
    for (const ChannelName& entry : kChannelNames)
        if (entry.channel == ch) return entry.name;
    return nullptr;
}

}  // namespace emberon
