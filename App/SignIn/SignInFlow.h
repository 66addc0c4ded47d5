#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Browser/Browser.h"
#include "Platform/Http/AsyncHttpClient.h"
#include "Platform/RunLoop/RunLoop.h"

// Signs the setup application in through the user's browser: opens the web sign-in page with a
// one-time nonce, polls the control plane for the token issued to it every 2 s, and accepts the
// token from the tervix://auth/callback URL or a poll answer. Main thread only, apart from the
// poll's completion.
//
// Anyone who knows the nonce can collect the token with a poll, so the page's address never
// goes on a command line: the browser is sent a private page that leads to it, kept until the
// sign-in ends.
namespace tervix::app {

class SignInFlow : public std::enable_shared_from_this<SignInFlow> {
public:
    static constexpr std::string_view signedInNotification = "dev.tervix.setup.signedIn";

    [[nodiscard]] static SignInFlow& shared();
    // A flow of its own (tests); polls through `client`.
    [[nodiscard]] static std::shared_ptr<SignInFlow> make(platform::AsyncHttpClient& client);

    void begin(const std::string& tool, const std::optional<std::string>& apiURL,
               const std::optional<std::string>& tenantSlug);
    bool handle(std::string_view url);
    void cancel();

    [[nodiscard]] static std::string hardwareUUID();
    [[nodiscard]] static std::string resolveFrontendURL(const std::optional<std::string>& tenantSlug,
                                                        const std::string& apiURL);

    [[nodiscard]] const std::optional<std::string>& pendingNonce() const { return pendingNonce_; }
    [[nodiscard]] const std::string& apiURL() const { return apiURL_; }
    [[nodiscard]] bool isPolling() const { return pollTimer_.has_value(); }

    explicit SignInFlow(platform::AsyncHttpClient& client);
    ~SignInFlow();
    SignInFlow(const SignInFlow&) = delete;
    SignInFlow& operator=(const SignInFlow&) = delete;

private:
    void startPolling(const std::string& tool, const std::string& nonce);
    void pollOnce(const std::string& tool, const std::string& nonce);

    platform::AsyncHttpClient& client_;
    std::optional<std::string> pendingNonce_;
    std::optional<platform::HttpTask> pollTask_;
    std::optional<platform::RunLoop::TimerId> pollTimer_;
    std::optional<platform::browser::RedirectPage> signInPage_;
    std::string apiURL_;
};

}  // namespace tervix::app
