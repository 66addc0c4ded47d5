/*
 * Holds the checks every transport shares. send refuses a request whose header name or value holds
 * CR, LF or NUL before exchange runs. It then passes a completed answer on only when its body fits
 * the request's cap, and turns a longer one into a transport error.
 */
#include "Platform/Http/HttpTransport.h"

namespace tervix::platform {

bool isSafeHeaderValue(std::string_view value) {
    // The length of 3 keeps the NUL in the set, where a plain literal would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string HttpResponse::failureText() const {
    return outcome == HttpOutcome::DeadlineExpired ? kRequestTimedOutText : error;
}

std::string bodyTooLargeText(size_t maxBodyBytes) {
    return "response body larger than " + std::to_string(maxBodyBytes) + " bytes; the transfer was ended";
}

HttpResponse HttpTransport::send(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (isSafeHeaderValue(name) && isSafeHeaderValue(value)) continue;
        HttpResponse refused;
        // The value stays out of the text: it is often a key.
        refused.error = isSafeHeaderValue(name) ? "header " + name + " holds CR, LF or NUL; the request was not sent"
                                                : "a header name holds CR, LF or NUL; the request was not sent";
        return refused;
    }
    HttpResponse response = exchange(request);
    // Only a completed answer is measured; a failed exchange keeps its own error text.
    if (response.completed() && response.body.size() > request.maxBodyBytes) {
        HttpResponse tooLarge;
        tooLarge.error = bodyTooLargeText(request.maxBodyBytes);
        return tooLarge;
    }
    return response;
}

}  // namespace tervix::platform
