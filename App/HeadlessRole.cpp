/*
 * Runs the headless role using the real operations; control never comes back here.
 */
#include "App/Entry.h"
#include "App/HeadlessBootstrap.h"

namespace tervix::app {

void runHeadlessRole() {
    runHeadless(realHeadlessOperations());
}

}  // namespace tervix::app
