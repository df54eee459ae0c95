// What the host shader tests need of the cache and the atmospheric effect,
// apart from the renderer's headers (the two sets of headers cannot meet in
// one source file): a frame with velocity channels, and the product's
// atmospheric effect in the scene with its volume list and instance tree.
#pragma once

class CindralFrameData;
class ICdlAtmospheric;

namespace shader_test {

// A registered 4x4x4 frame whose velocity channels (4, 5, 6) hold
// (x + 10 y + 100 z) x (1, 2, 3) per cell; give it back with releaseFrame.
CindralFrameData* makeVelocityFrame();
void releaseFrame(CindralFrameData* frame);

// The effect, added to the scene's atmospherics (removed and deleted by
// removeAtmospheric).
ICdlAtmospheric* addAtmospheric();
void removeAtmospheric(ICdlAtmospheric* atmos);
// Volumes in its list and in its instance tree.
int atmosphericVolumeCount(ICdlAtmospheric* atmos);
int atmosphericTreeCount(ICdlAtmospheric* atmos);

}  // namespace shader_test
