/*
 * Starts the headless role with the real operations; runHeadless never returns.
 */
#include "App/Headless/Entry.h"
#include "App/Headless/HeadlessBootstrap.h"

namespace tervix::app {

void runHeadlessRole() {
    runHeadless(realHeadlessOperations());
}

}  // namespace tervix::app
