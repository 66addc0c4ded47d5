#pragma once

#include <string>

#include "Platform/Http/FakeHttpTransport.h"

namespace tervix::testing {

// A scripted HTTP answer with a status and a body.
inline platform::FakeHttpAnswer answer(int status, std::string body = "{}") {
    platform::FakeHttpAnswer out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// A scripted transport error in place of an answer.
inline platform::FakeHttpAnswer failure(std::string error) {
    platform::FakeHttpAnswer out;
    out.error = std::move(error);
    return out;
}

}  // namespace tervix::testing
