#pragma once

#include <string>

namespace tervix::testing {

// Where this build's programs, this checkout and the test artefacts lie. Only one source file
// knows them at compile time, so a checkout in another folder reuses every other compiled test.
[[nodiscard]] const std::string& binDir();
[[nodiscard]] const std::string& sourceDir();
[[nodiscard]] const std::string& artefactDir();

}  // namespace tervix::testing
