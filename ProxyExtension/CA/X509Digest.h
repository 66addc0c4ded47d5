#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tervix::x509 {

[[nodiscard]] std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> data);

// Bytes from the system's cryptographic random generator; nothing when it fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> randomBytes(size_t count);

}  // namespace tervix::x509
