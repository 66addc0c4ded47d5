// Stand-in for the registry listing tool: prints the platform expert device with its
// platform UUID in the shape callers parse. Arguments are accepted and not interpreted.
#include <cstdio>

#include "Platform/Tools/PlatformUUID.h"

int main() {
    const auto uuid = tervix::platform::platformUUID();
    if (!uuid) return 1;
    std::printf("+-o Root  <class IOPlatformExpertDevice>\n  {\n    \"IOPlatformUUID\" = \"%s\"\n  }\n\n",
                uuid->c_str());
    return 0;
}
