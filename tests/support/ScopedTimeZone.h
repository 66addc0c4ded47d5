#pragma once

#include <ctime>
#include <string>

#include "tests/support/ScopedProcessVariable.h"

namespace tervix::testing {

// Runs the process in the time zone `zone` (a tz database name) while it lives, then in the one
// it had before, so local-time texts are checked against a zone the test chose rather than the
// one the machine happens to run in.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) : variable_("TZ", zone) { ::tzset(); }

private:
    // Members go in reverse order: the zone is read again once TZ is back as it was.
    struct ReadZoneAgain {
        ~ReadZoneAgain() { ::tzset(); }
    } readAgain_;
    ScopedProcessVariable variable_;
};

}  // namespace tervix::testing
