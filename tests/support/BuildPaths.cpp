#include "tests/support/BuildPaths.h"

namespace tervix::testing {

const std::string& binDir() {
    static const std::string dir = TERVIX_BIN_DIR;
    return dir;
}

const std::string& sourceDir() {
    static const std::string dir = TERVIX_SOURCE_DIR;
    return dir;
}

const std::string& artefactDir() {
    static const std::string dir = TERVIX_ARTEFACT_DIR;
    return dir;
}

}  // namespace tervix::testing
