// The names the driver gives the grid channels of a cache frame.
#pragma once

namespace emberon {

struct ChannelName {
    int channel;       // GridChannels number
    const char* name;  // lower case, as typed on the command line
};

// Every channel a frame can report, in channel order (speed is derived from
// velocity; the packed colour shows as red, green and blue).
extern const ChannelName kChannelNames[];
extern const int kChannelNameCount;

// The channel named name (any case; the grid names such as "Smoke_cdl" too),
// or 0 when none is.
int channelByName(const char* name);
// The name of channel ch, or null.
const char* channelName(int ch);

}  // namespace emberon
