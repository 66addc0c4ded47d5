#pragma once

// The Hooks tab's controller lives with the other inspection tabs.
#include "App/Inspection/HooksInspectorTabController.h"
