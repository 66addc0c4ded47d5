#pragma once

#include <optional>
#include <string>

namespace tervix::EventRouter {

// The hook's answer to the coding agent.
struct Outcome {
    enum class Kind { proceed, ask, deny };
    Kind kind = Kind::proceed;
    std::string eventName;
    std::string text;

    static Outcome proceed() { return {}; }
    static Outcome ask(std::string eventName, std::string text) {
        return {Kind::ask, std::move(eventName), std::move(text)};
    }
    static Outcome deny(std::string eventName, std::string text) {
        return {Kind::deny, std::move(eventName), std::move(text)};
    }

    // The Claude Code reply: compact JSON with sorted keys, no line end.
    [[nodiscard]] std::optional<std::string> renderJSON() const;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What every mode answers to empty or malformed input.
inline constexpr std::string_view kContinueReply = R"({"continue":true})";

}  // namespace tervix::EventRouter
