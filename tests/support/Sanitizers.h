#pragma once

namespace tervix::testing {

// Whether this build runs under AddressSanitizer: its quarantine, red zones and checks make a
// process's resident memory and processor time say nothing about the program's own, so bounds on
// those hold only in the optimised build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tervix::testing
