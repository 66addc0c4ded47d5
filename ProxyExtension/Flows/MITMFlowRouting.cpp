#include "Platform/Text/Utf8.h"
#include "ProxyExtension/Flows/MITMFlow.h"
#include "ProxyExtension/HTTP/HTTPParse.h"
#include "ProxyExtension/HTTP/ResponseParse.h"

namespace tervix {
namespace {

std::string_view asText(const platform::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isBlankText(std::string_view body) {
    return platform::text::utf8OrEmpty(body).find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

void MITMFlow::routeClientBytes(const platform::Bytes& bytes) {
    const auto text = asText(bytes);
    if (mode_ == Mode::undecided) {
        if (HTTP2Assembler::looksLikeH2(text)) {
            mode_ = Mode::http2;
            h2_ = std::make_unique<HTTP2Assembler>(
                [this](const HTTP2Assembler::Transaction& tx) {
                    emit(tx.method, tx.path, tx.requestBody, tx.responseText, tx.promptTokens, tx.completionTokens);
                },
                host_);
            log_.notice("http/2 flow %{public}s process=%{public}s", host_, process_);
        } else {
            mode_ = Mode::http1;
        }
    }
    if (mode_ == Mode::http2) return h2_->feedRequest(text);
    if (h1Partial_) return continueH1Body(text);
    routeH1Request(text);
}

void MITMFlow::routeH1Request(std::string_view bytes) {
    auto parsed = HTTPParse::request(bytes);
    if (!parsed) return;
    H1Request request{std::move(parsed->method), std::move(parsed->path), std::move(parsed->body)};
    if (parsed->contentLength) {
        const size_t wanted = std::min(*parsed->contentLength, kMaxRequestBody);
        // A large prompt arrives over several deliveries; it is recorded whole, not cut.
        if (request.body.size() < wanted) {
            h1Partial_ = std::move(request);
            h1PartialWanted_ = wanted;
            return;
        }
        request.body.resize(wanted);
    }
    acceptH1Request(std::move(request));
}

void MITMFlow::continueH1Body(std::string_view bytes) {
    auto& body = h1Partial_->body;
    body.append(bytes.substr(0, h1PartialWanted_ - body.size()));
    if (body.size() < h1PartialWanted_) return;
    auto complete = std::move(*h1Partial_);
    h1Partial_.reset();
    acceptH1Request(std::move(complete));
}

void MITMFlow::acceptH1Request(H1Request request) {
    if (isBlankText(request.body)) return;
    flushH1();
    h1Req_ = std::move(request);
    h1Resp_.clear();
}

void MITMFlow::routeResponseBytes(const platform::Bytes& bytes) {
    if (mode_ == Mode::http2) {
        if (h2_ && !h2_->respBroken() && !bytes.empty()) h2_->feedResponse(asText(bytes));
        return;
    }
    if (!h1Req_ || h1Resp_.size() > kResponseLimit) {
        // Until the client sends more, every response byte would be dropped here.
        responseDroppedAt_ = clientRouted_;
        return;
    }
    h1Resp_.append(asText(bytes));
    if (streamComplete(h1Resp_)) flushH1();
}

void MITMFlow::flushH1() {
    if (!h1Req_) return;
    const auto request = std::move(*h1Req_);
    h1Req_.reset();
    const auto result = ResponseParse::assistant(h1Resp_);
    h1Resp_.clear();
    emit(request.method, request.path, request.body, result.text, result.promptTokens, result.completionTokens);
}

void MITMFlow::discardPending() {
    parseHole_ = true;
    h1Req_.reset();
    h1Partial_.reset();
    std::string().swap(h1Resp_);
    h2_.reset();
}

void MITMFlow::emit(std::string_view method, std::string_view path, std::string_view requestBody,
                    std::string_view responseText, std::optional<std::int64_t> promptTokens,
                    std::optional<std::int64_t> completionTokens) {
    capture_.emitFull(host_, service_, process_, method, path, requestBody, responseText, promptTokens,
                      completionTokens);
    ++capturedCount_;
}

}  // namespace tervix
