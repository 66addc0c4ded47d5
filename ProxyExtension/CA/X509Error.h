#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tervix::x509 {

// A failure of the certificate library, with a description fit for a log line (OpenSSL's
// reason text; never key material).
struct Error {
    std::string description;
};

// A value or an error (the library's, unless a caller names its own).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(E error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
    // A narrower error (the library's inside a caller's error type) passes through. The
    // requires clause keeps copies and moves of Result away from it.
    template <typename U>
    requires(!std::is_same_v<std::decay_t<U>, E> && !std::is_constructible_v<T, U&&> && std::is_constructible_v<E, U&&>)
        Result(U&& error)  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
        : value_(std::in_place_index<1>, E(std::forward<U>(error))) {}

    [[nodiscard]] bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] T& operator*() { return std::get<0>(value_); }
    [[nodiscard]] const T& operator*() const { return std::get<0>(value_); }
    [[nodiscard]] T* operator->() { return &std::get<0>(value_); }
    [[nodiscard]] const T* operator->() const { return &std::get<0>(value_); }
    [[nodiscard]] const E& error() const { return std::get<1>(value_); }

private:
    std::variant<T, E> value_;
};

}  // namespace tervix::x509
