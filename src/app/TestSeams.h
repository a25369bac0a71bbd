#pragma once

namespace loopstage::app {

// In builds with the tests only, faults the tests of the whole program cannot cause from
// outside, asked for through the environment; elsewhere it does nothing.
//   LOOPSTAGE_TEST_HANG_RENDER_WHEN=PATH: once that file exists, the display link's thread
//   stops inside its tick until playback is stopped, as a driver that never returns would
//   hold it; the window's thread goes on.
// Call before the window is made (its display link is made with it).
void installTestSeams();

}  // namespace loopstage::app
