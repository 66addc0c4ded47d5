#pragma once

#include <QString>
#include <string_view>

namespace tervix::platform::qt {

// Our UTF-8 text as Qt's, straight from the bytes.
[[nodiscard]] inline QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace tervix::platform::qt
