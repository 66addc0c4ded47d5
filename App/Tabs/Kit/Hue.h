#pragma once

namespace tervix::app {

// The named colours of the inspection tabs' pills and dots.
enum class Hue { green, orange, red, purple, blue, grey };

}  // namespace tervix::app
