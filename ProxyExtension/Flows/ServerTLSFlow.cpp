#include "ProxyExtension/Flows/ServerTLSFlow.h"

namespace tervix {
namespace {

class ClaimedTCPFlow final : public ServerTLSFlow {
public:
    explicit ClaimedTCPFlow(std::shared_ptr<platform::NEAppProxyTCPFlow> flow) : flow_(std::move(flow)) {}
    void readData(ReadCompletion completion) override { flow_->readData(std::move(completion)); }
    void write(platform::Bytes data, WriteCompletion completion) override {
        flow_->write(std::move(data), std::move(completion));
    }
    void closeReadWithError(std::optional<platform::NetworkError> error) override {
        flow_->closeReadWithError(std::move(error));
    }
    void closeWriteWithError(std::optional<platform::NetworkError> error) override {
        flow_->closeWriteWithError(std::move(error));
    }

private:
    std::shared_ptr<platform::NEAppProxyTCPFlow> flow_;
};

}  // namespace

std::shared_ptr<ServerTLSFlow> ServerTLSFlow::wrap(std::shared_ptr<platform::NEAppProxyTCPFlow> flow) {
    return std::make_shared<ClaimedTCPFlow>(std::move(flow));
}

}  // namespace tervix
