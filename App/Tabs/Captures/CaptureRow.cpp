/*
 * Turns one decoded capture into the texts and colours of a list row, and maps the tab's named
 * colours to RGB. CaptureRow::from fills each field from optional server values with fallbacks and
 * parses the capture time with parseInternetDateTime. showsSameAs lets the view tell whether a
 * newly built list differs from the one it shows, ignoring the random id that each build gets.
 */
#include "App/Tabs/Captures/CaptureRow.h"

#include <cstdint>
#include <tuple>

#include "App/Tabs/Kit/Isolated.h"
#include "App/Tabs/Kit/RelativeTime.h"
#include "Platform/Host/Host.h"
#include "Platform/Text/LowerCase.h"

namespace tervix::app {
namespace {

constexpr const char* kSubtitleJoin = "  ·  ";

// Reads exactly `count` decimal digits from `at` into `out`, so "2026" gives 2026. It returns
// false when the span runs past the end or holds a non-digit, and `out` is then partly written.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// An absent string and an empty string both count as missing, so both fall back to the row's
// defaults.
bool present(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

Rgb255 rgbOf(CaptureColour colour) {
    switch (colour) {
        case CaptureColour::dim:
            return {115, 115, 122};
        case CaptureColour::dark:
            return {38, 39, 58};
        case CaptureColour::amber:
            return {255, 153, 51};
        case CaptureColour::amberBackground:
            return {62, 42, 26};
        case CaptureColour::mint:
            return {82, 254, 202};
        case CaptureColour::mintBackground:
            return {26, 62, 42};
        case CaptureColour::methodText:
            return {122, 184, 255};
        case CaptureColour::methodBackground:
            return {26, 42, 62};
        case CaptureColour::bright:
            return {230, 230, 236};
        case CaptureColour::subtitle:
            break;
    }
    // `subtitle` and any value not listed above end here with the subtitle grey.
    return {90, 90, 96};
}

std::optional<platform::TimePoint> parseInternetDateTime(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // `digits` checks its own bounds, so the year is read first; after that, the length of at
    // least 20 keeps every fixed index, and text[19], inside the text.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    if (text[at] == '.') {
        const std::size_t first = ++at;
        // The first fraction digit counts tenths of a second: ".042" adds 0, 40 000 000 and 2 000
        // 000 ns, which is 42 ms. Past the ninth digit the scale is 0, so further digits add
        // nothing.
        std::int64_t scale = 100000000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    int offsetMinutes = 0;
    const std::string_view zone = text.substr(at);
    // Text that ends right after the seconds or the fraction leaves an empty zone, which fails the
    // length check below.
    if (zone != "Z") {
        int zoneHours = 0;
        int zoneMinutes = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zoneHours) ||
            zone[3] != ':' || !digits(zone, 4, 2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // "09:05:03+02:00" becomes 07:05:03 UTC.
        offsetMinutes = (zoneHours * 60 + zoneMinutes) * (zone[0] == '-' ? -1 : 1);
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() rejects days such as February 30; a second of 60 is let through and rolls into the
    // next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const auto moment = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                        std::chrono::seconds(second) - std::chrono::minutes(offsetMinutes) + fraction;
    return std::chrono::time_point_cast<platform::TimePoint::duration>(moment);
}

bool CaptureRow::showsSameAs(const CaptureRow& other) const {
    const auto shown = [](const CaptureRow& row) {
        return std::tie(row.timeShort, row.method, row.providerUpper, row.hostPath, row.captureTier, row.tierBg,
                        row.tierFg, row.findingsSummary, row.tokensSummary, row.subtitleLine);
    };
    return shown(*this) == shown(other);
}

CaptureRow CaptureRow::from(const CaptureDTO& dto, platform::Clock& clock) {
    CaptureRow row;
    std::optional<platform::TimePoint> when;
    if (present(dto.occurred_at)) when = parseInternetDateTime(*dto.occurred_at);
    // A missing or unparsable time shows the clock's current time instead.
    row.timeShort = localClockText(when.value_or(clock.now()));
    row.method = present(dto.method) ? *dto.method : "POST";
    row.providerUpper = present(dto.provider) ? platform::text::uppercased(*dto.provider) : "—";
    row.hostPath = joinedIsolated({dto.host.value_or(""), dto.path.value_or("")}, "");
    row.captureTier = platform::text::uppercased(dto.capture_tier.value_or(""));
    // Comparing the optional to a string is false when the tier is absent; any other tier keeps
    // the dark and dim defaults.
    if (dto.capture_tier == "redacted") {
        row.tierFg = CaptureColour::amber;
        row.tierBg = CaptureColour::amberBackground;
    } else if (dto.capture_tier == "full") {
        row.tierFg = CaptureColour::mint;
        row.tierBg = CaptureColour::mintBackground;
    }
    std::int64_t findings = 0;
    for (const auto& finding : dto.dlp_findings.value_or(std::vector<DlpFinding>{})) {
        // Counts from the server that overflow the sum hold at the limit instead of wrapping.
        if (__builtin_add_overflow(findings, finding.count.value_or(0), &findings))
            findings = finding.count.value_or(0) > 0 ? INT64_MAX : INT64_MIN;
    }
    // A total of zero or below leaves the summary empty; 1 gives "1 hit" and 3 gives "3 hits".
    if (findings >= 1) row.findingsSummary = std::to_string(findings) + (findings == 1 ? " hit" : " hits");
    if (dto.prompt_tokens) {
        row.tokensSummary = std::to_string(*dto.prompt_tokens);
        // Completion tokens appear only beside prompt tokens, as in "120→45 tok".
        if (dto.completion_tokens) row.tokensSummary += "→" + std::to_string(*dto.completion_tokens);
        row.tokensSummary += " tok";
    }
    row.subtitleLine = joinedIsolated(
        {dto.model.value_or(""), dto.hostname.value_or(""), dto.process_name.value_or("")}, kSubtitleJoin);
    // A new id on every build is why showsSameAs leaves it out.
    row.id = platform::host::randomUUID();
    return row;
}

}  // namespace tervix::app
