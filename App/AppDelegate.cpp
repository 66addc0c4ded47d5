/*
 * Gives the window application's launch callback an empty body, so finishing launching does
 * nothing more.
 */
#include "App/AppDelegate.h"

namespace tervix::app {

void AppDelegate::applicationDidFinishLaunching() {}

}  // namespace tervix::app
