#include "tests/ProxyExtension/HexFixtures.h"
#include "tests/support/BuildPaths.h"

#include <fstream>
#include <sstream>

namespace tervix::testing {

std::string fixture(const std::string& name) {
    std::ifstream in(tervix::testing::sourceDir() + "/tests/ProxyExtension/fixtures/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tervix::testing
