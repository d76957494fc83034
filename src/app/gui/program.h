// The program entry of the window mode: application object, main window, data
// module (its creation handler opens the target; a failure is shown in the error box
// and start-up goes on), practice chooser, message loop until the main window closes.
//
// Thread-safety: call once, on the main thread.
#pragma once

namespace cxfix {

int RunProgram(int argc, char** argv);

}  // namespace cxfix
