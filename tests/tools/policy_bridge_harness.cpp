// Runs the setup application's policy mirror on its own, as the application does, until the
// process is killed. The whole-program tests run it beside the real policy poller.
#include <unistd.h>

#include "App/PolicyBridge.h"

int main() {
    tervix::app::PolicyBridge bridge;
    bridge.start();
    for (;;)
        ::pause();
}
