#pragma once

#include <string>
#include <string_view>

#include "App/Tabs/Captures/CapturesResponse.h"
#include "Platform/Time/Clock.h"

namespace tervix::app {

// The named colours of the Captures tab.
enum class CaptureColour {
    dim,               // time, tokens, default tier text, loading and empty banners
    dark,              // default tier background, row dividers
    amber,             // redacted tier text, findings, error banner
    amberBackground,   // redacted tier background
    mint,              // full tier text, count banner
    mintBackground,    // full tier background
    methodText,        // method badge
    methodBackground,  // method badge background
    bright,            // provider, host and path
    subtitle,          // the second line of a row
};

struct Rgb255 {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgb255&) const = default;
};

[[nodiscard]] Rgb255 rgbOf(CaptureColour colour);

// "2026-12-14T09:05:03.042Z", with any number of fraction digits or none and "Z" or an offset
// "+hh:mm": the moment, or nothing for any other text.
[[nodiscard]] std::optional<platform::TimePoint> parseInternetDateTime(std::string_view text);

// One capture as the list shows it. `id` is new for every row built.
struct CaptureRow {
    std::string id;
    std::string timeShort;
    std::string method;
    std::string providerUpper;
    std::string hostPath;
    std::string captureTier;
    CaptureColour tierBg = CaptureColour::dark;
    CaptureColour tierFg = CaptureColour::dim;
    std::string findingsSummary;
    std::string tokensSummary;
    std::string subtitleLine;

    // Whether both show the same: every field but `id`.
    [[nodiscard]] bool showsSameAs(const CaptureRow& other) const;

    // `clock` gives the time shown when the capture's own does not parse.
    [[nodiscard]] static CaptureRow from(const CaptureDTO& dto, platform::Clock& clock = platform::systemClock());
};

}  // namespace tervix::app
