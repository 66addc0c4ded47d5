#pragma once

#include <optional>
#include <string>

#include "Platform/Json/Json.h"

// Dollar figures of a turn as the stop step and the cost-cap check write them.
namespace tervix::CostFigures {

// Truncated towards zero to 6 decimals by way of a signed 64-bit count of millionths; a cost
// too large for that count is returned untruncated.
double truncatedToMillionths(double cost);

// The figure with four decimals and "." as the decimal point, whatever the locale.
std::string fourDecimals(double value);

// A cap given as a JSON number, or as a text that is wholly a decimal number.
std::optional<double> capFrom(const platform::json::Value* value);

// "Reconciled cost $… exceeds cap $… (overage $…)".
std::string overageText(double cost, double cap);

}  // namespace tervix::CostFigures
