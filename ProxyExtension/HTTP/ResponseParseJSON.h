#pragma once

#include <string_view>

#include "ProxyExtension/HTTP/ResponseParse.h"

// Answer text and token counts from JSON answers and server-sent event streams.
namespace tervix::ResponseParse::detail {

[[nodiscard]] Result parseJSON(std::string_view bytes);
[[nodiscard]] Result parseSSE(std::string_view text);

}  // namespace tervix::ResponseParse::detail
