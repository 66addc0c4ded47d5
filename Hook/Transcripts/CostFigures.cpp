#include "Hook/Transcripts/CostFigures.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tervix::CostFigures {
namespace {

// 2^63, exact as a double: the first value a signed 64-bit count cannot hold.
constexpr double kCountLimit = 9223372036854775808.0;

bool isDecimalNumber(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at - from;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == text.size();
}

}  // namespace

double truncatedToMillionths(double cost) {
    const double scaled = cost * 1'000'000.0;
    double whole = std::trunc(scaled);
    // A sum of decimal prices can land a hair below a whole millionth in binary (0.0133 held
    // as 0.01329999…); that is still the same millionth, not one less.
    const double nearest = std::round(scaled);
    if (std::fabs(scaled - nearest) <= std::fabs(scaled) * 1e-12) whole = nearest;
    if (!(whole > -kCountLimit && whole < kCountLimit)) return cost;
    return static_cast<double>(static_cast<std::int64_t>(whole)) / 1'000'000.0;
}

std::string fourDecimals(double value) {
    std::array<char, 512> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 4);
    if (error != std::errc()) return std::to_string(value);
    return std::string(buffer.data(), end);
}

std::optional<double> capFrom(const platform::json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (!isDecimalNumber(text)) return std::nullopt;
    // from_chars takes no leading "+".
    const std::string_view digits = text.front() == '+' ? std::string_view(text).substr(1) : std::string_view(text);
    double cap = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cap);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return cap;
}

std::string overageText(double cost, double cap) {
    return "Reconciled cost $" + fourDecimals(cost) + " exceeds cap $" + fourDecimals(cap) + " (overage $" +
           fourDecimals(truncatedToMillionths(cost - cap)) + ")";
}

}  // namespace tervix::CostFigures
