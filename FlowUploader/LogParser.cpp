#include "FlowUploader/LogParser.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

#include "Platform/Json/Json.h"
#include "Platform/Log/ShowStart.h"
#include "Shared/Whitespace.h"

namespace tervix::flowuploader::LogParser {
namespace {

namespace json = platform::json;
constexpr std::string_view kMarker = "ai-flow ";
constexpr std::string_view kZone = "+0000";

// Decimal with an optional sign, nothing else, within int64.
std::optional<std::int64_t> decimal(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Fields {
    std::map<std::string_view, std::string_view> values;
};

// The general rule: pieces split at blanks, each "key=value"; a later key replaces an earlier.
Fields pieces(std::string_view rest) {
    Fields fields;
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        const std::string_view piece = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        fields.values.insert_or_assign(piece.substr(0, equals), piece.substr(equals + 1));
    }
    return fields;
}

// "key=value" at the front of `text`, where the value holds no blank and a blank (or the end,
// when `last`) follows; the rest after that blank goes back into `text`.
std::optional<std::string_view> blankFreeField(std::string_view& text, std::string_view key, bool last) {
    if (!text.starts_with(key) || text.substr(key.size()).empty() || text[key.size()] != '=') return std::nullopt;
    std::string_view rest = text.substr(key.size() + 1);
    const size_t blank = rest.find(' ');
    if (last) {
        if (blank != std::string_view::npos) return std::nullopt;
        text = {};
        return rest;
    }
    if (blank == std::string_view::npos) return std::nullopt;
    text = rest.substr(blank + 1);
    return rest.substr(0, blank);
}

// The writer's own shape, "process=P sni=S port=N proto=R service=V flowid=F" with single
// blanks, where S, N, R and F hold no blank: P and V are taken whole, blanks and all, so a
// process or service name of several words survives.
std::optional<Fields> writerShape(std::string_view rest) {
    constexpr std::string_view kProcess = "process=";
    if (!rest.starts_with(kProcess)) return std::nullopt;
    const size_t flowidAt = rest.rfind(" flowid=");
    if (flowidAt == std::string_view::npos) return std::nullopt;
    std::string_view tail = rest.substr(flowidAt + 1);
    if (!blankFreeField(tail, "flowid", true)) return std::nullopt;
    const std::string_view body = rest.substr(kProcess.size(), flowidAt - kProcess.size());

    // The process ends at the first " sni=" after which the fixed middle reads cleanly.
    for (size_t at = body.find(" sni="); at != std::string_view::npos; at = body.find(" sni=", at + 1)) {
        std::string_view middle = body.substr(at + 1);
        const auto sni = blankFreeField(middle, "sni", false);
        const auto port = sni ? blankFreeField(middle, "port", false) : std::nullopt;
        const auto proto = port ? blankFreeField(middle, "proto", false) : std::nullopt;
        constexpr std::string_view kService = "service=";
        if (!proto || !middle.starts_with(kService)) continue;
        Fields fields;
        fields.values = {{"process", body.substr(0, at)},
                         {"sni", *sni},
                         {"port", *port},
                         {"proto", *proto},
                         {"service", middle.substr(kService.size())}};
        return fields;
    }
    return std::nullopt;
}

// Up to the zone: where a "+", "-" or "Z" starts it, looking from the end, but only after the
// first blank (the date's own hyphens come before it) or, without a blank, after the first
// character.
size_t zoneStart(std::string_view s) {
    const size_t blank = s.find(' ');
    const size_t earliest = blank == std::string_view::npos ? 1 : blank + 1;
    for (size_t i = s.size(); i > earliest; --i) {
        const char c = s[i - 1];
        if (c == '+' || c == '-' || c == 'Z') return i - 1;
    }
    return std::string_view::npos;
}

std::string formatCursorSeconds(std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char buffer[48];
    const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d+0000", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::optional<LogEntry> parseNDJSONLine(std::string_view line) {
    const auto object = json::parseObject(line);
    if (!object) return std::nullopt;
    auto timestamp = json::getString(*object, "timestamp");
    if (!timestamp) return std::nullopt;
    auto message = json::getString(*object, "eventMessage");
    if (!message) message = json::getString(*object, "composedMessage");
    return LogEntry{std::move(*timestamp), message.value_or("")};
}

std::optional<FlowEvent> parseAIFlow(std::string_view eventMessage) {
    const std::string_view text = Whitespace::trimmed(eventMessage);
    const size_t marker = text.find(kMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(marker + kMarker.size());
    const Fields fields = writerShape(rest).value_or(pieces(rest));

    const auto value = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = fields.values.find(key);
        if (found == fields.values.end()) return std::nullopt;
        return std::string(found->second);
    };
    auto process = value("process");
    auto sni = value("sni");
    auto proto = value("proto");
    auto service = value("service");
    if (!process || !sni || !proto || !service) return std::nullopt;
    const auto port = value("port");
    return FlowEvent{std::move(*process), std::move(*sni), port ? decimal(*port) : std::nullopt, std::move(*proto),
                     std::move(*service)};
}

std::string normalizeCursorTimestamp(std::string_view timestamp) {
    const std::string_view s = Whitespace::trimmed(timestamp);
    std::string_view body = s;
    std::string_view zone = kZone;
    if (const size_t at = s.empty() ? std::string_view::npos : zoneStart(s); at != std::string_view::npos) {
        body = s.substr(0, at);
        zone = s.substr(at);
    }
    if (const size_t dot = body.rfind('.'); dot != std::string_view::npos) body = body.substr(0, dot);
    body = Whitespace::trimmed(body);
    std::string text = std::string(body) + std::string(zone == "Z" ? kZone : zone);
    if (const auto when = platform::showstart::parse(text)) return formatCursor(*when + std::chrono::seconds(1));
    return text;
}

std::optional<std::chrono::system_clock::time_point> cursorTime(std::string_view cursor) {
    return platform::showstart::parse(cursor);
}

std::string formatCursor(std::chrono::system_clock::time_point when) {
    return formatCursorSeconds(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when)));
}

}  // namespace tervix::flowuploader::LogParser
