#pragma once

// The Network tab's controller lives with the other inspection tabs.
#include "App/Inspection/NetworkMonitorTabController.h"
