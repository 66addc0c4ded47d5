#pragma once

#include <QString>
#include <string_view>

namespace tervix::platform::qt {

// Our UTF-8 text as Qt's, straight from the bytes.
[[nodiscard]] inline QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a one-line label shows for a text that may hold line breaks: each break (CR LF, CR, LF,
// VT, FF, NEL, U+2028, U+2029) as a visible "⏎", so a value from a file or a server never shows
// as two lines, or as two items of a list beside its count.
[[nodiscard]] inline QString oneLine(const QString& text) {
    static const QChar kMark(0x23CE);
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool lineBreak =
            c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0x0085 || c == 0x2028 || c == 0x2029;
        if (!lineBreak) {
            out += text[i];
            continue;
        }
        out += kMark;
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    }
    return out;
}

}  // namespace tervix::platform::qt
