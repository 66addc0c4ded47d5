#pragma once

#include "Platform/RunLoop/RunLoop.h"

namespace tervix::platform::qt {

// Runs `loop`'s posted work and timers on the Qt event loop, in order, on the thread that calls
// this: the application's, right after it has made its QCoreApplication and before anything
// posts. It lasts as long as that application object; pumping the loop by hand keeps working.
// False, with nothing installed, when there is no application object yet.
bool installRunLoop(RunLoop& loop = RunLoop::main());

}  // namespace tervix::platform::qt
