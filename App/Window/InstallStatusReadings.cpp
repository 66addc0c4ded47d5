/*
 * Numbers each read as it begins from a counter that every reader copy shares, so take can refuse
 * a reading that began before one already taken.
 */
#include "App/Window/InstallStatusReadings.h"

namespace tervix::app {

InstallStatusReadings::Reader InstallStatusReadings::reader(std::function<InstallStatus()> detect) const {
    return [begun = begun_, detect = std::move(detect)] {
        Reading reading;
        reading.ticket = ++*begun;
        reading.status = detect ? detect() : NativeInstallStatus::detectInstallStatus();
        return reading;
    };
}

bool InstallStatusReadings::take(Reading reading, InstallStatus& current) {
    // Reading 2 arriving after reading 3 is dropped.
    if (reading.ticket <= taken_) return false;
    taken_ = reading.ticket;
    current = std::move(reading.status);
    return true;
}

}  // namespace tervix::app
