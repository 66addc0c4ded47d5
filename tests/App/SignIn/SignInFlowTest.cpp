#include "App/SignIn/SignInFlow.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/SignIn/KeychainStore.h"
#include "Platform/Browser/Browser.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/StallingServer.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace sign_in_flow_test {
namespace {

using namespace std::chrono_literals;
using platform::NotificationCenter;

constexpr const char* kPollPath = "/api/v1/auth/desktop/poll/";

class SignInTest : public ::testing::Test {
protected:
    SignInTest() : mainLoop_(loop_) { platform::setLogSink(log_); }
    ~SignInTest() override {
        // The flow goes first, so whatever it logs or cleans up while ending still reaches log_.
        flow_.reset();
        platform::setLogSink(nullptr);
    }

    // Pending nonce of a flow that began against the fixture.
    std::string beginSignIn(const std::string& tool = "connect") {
        // Passes the fixture's base URL with a trailing slash, which later comes back as the
        // stored apiURL; gives "" when no nonce is pending.
        flow_->begin(tool, plane_.baseUrl() + "/", std::nullopt);
        return flow_->pendingNonce().value_or("");
    }
    [[nodiscard]] bool logged(const std::string& message) const {
        for (const auto& line : log_->messages())
            if (line.find(message) != std::string::npos) return true;
        return false;
    }
    std::string ioregScript(const std::string& output) {
        const std::string path = sandbox_.home() + "/ioreg";
        // The output sits inside single quotes in the script, so it must hold no single quote.
        testing::writeFile(path, "#!/bin/sh\nprintf '%s' '" + output + "'\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    AppSandbox sandbox_;
    // Virtual time lets runFor advance the clock without real waiting.
    platform::RunLoop loop_{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop mainLoop_;
    std::shared_ptr<platform::CapturingLogSink> log_ = std::make_shared<platform::CapturingLogSink>();
    platform::browser::RecordingBrowser browser_;
    testing::FixtureControlPlane plane_;
    platform::CurlHttpTransport transport_;
    // Two client threads, the limit EachPollCancelsTheOneBefore relies on.
    platform::AsyncHttpClient client_{transport_, 2};
    std::shared_ptr<SignInFlow> flow_ = SignInFlow::make(client_);
};

TEST_F(SignInTest, FrontendAddressFollowsTheTenantAndTheApiUrl) {
    const AppSettings& settings = appSettings();
    const std::string hosted = "https://" + settings.hostedApiHost + "/";
    const struct {
        std::optional<std::string> slug;
        std::string api;
        std::string expected;
    } cases[] = {
        {"acme", hosted, "https://acme." + settings.hostedWebDomain},
        {" \n", hosted, settings.defaultWebSignIn},
        {std::nullopt, hosted, settings.defaultWebSignIn},
        {"https://web.acme.test//", "http://ignored", "https://web.acme.test"},
        {std::nullopt, "http://api.corp.test:8443/base/?q=1", "http://corp.test:8443"},
        {"acme", "https://cp.api.corp.test/", "https://cp.api.corp.test"},
        {std::nullopt, "http://[fd00::1]:9000/x", "http://[fd00::1]:9000"},
        {std::nullopt, "/not a url/", "not a url"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignInFlow::resolveFrontendURL(c.slug, c.api), c.expected) << c.api;
    }
}

TEST_F(SignInTest, HardwareUuidComesFromTheIoregLine) {
    {
        // The value is the quoted text on the IOPlatformUUID line, with '=' inside it kept and
        // trailing blanks ignored.
        const platform::tools::ScopedToolOverride tool(
            platform::tools::kIoreg,
            ioregScript("+-o Root\n\n  \"IOPlatformSerialNumber\" = \"X\"\n  \"IOPlatformUUID\" = \"AB-12=3\"  \n"));
        EXPECT_EQ(SignInFlow::hardwareUUID(), "AB-12=3");
    }
    {
        // A line without a value, or a tool that doesn't exist, gives an empty UUID.
        const platform::tools::ScopedToolOverride tool(platform::tools::kIoreg, ioregScript("IOPlatformUUID\n"));
        EXPECT_EQ(SignInFlow::hardwareUUID(), "");
    }
    const platform::tools::ScopedToolOverride missing(platform::tools::kIoreg, sandbox_.home() + "/none");
    EXPECT_EQ(SignInFlow::hardwareUUID(), "");
}

TEST_F(SignInTest, BeginOpensThePageAndPollsUntilATokenArrives) {
    const platform::tools::ScopedToolOverride tool(platform::tools::kIoreg, sandbox_.home() + "/none");
    int pollCount = 0;
    plane_.route(kPollPath, [&](const testing::RecordedRequest&) {
        ++pollCount;
        // Neither an empty token nor one that could never be sent as a header ends the polling.
        if (pollCount < 3)
            return reply(200, pollCount == 1 ? R"({"token": ""})" : R"({"token": "tok-1\r\nX-Injected: yes"})");
        return reply(200, R"({"token": "tok-1", "tenant": "acme", "user_email": "a@b.c"})");
    });
    std::vector<NotificationCenter::UserInfo> posted;
    const auto observer = NotificationCenter::defaultCenter().addObserver(
        std::string(SignInFlow::signedInNotification), [&](const auto& info) { posted.push_back(info); });

    const std::string nonce = beginSignIn();
    // The nonce is an uppercase version-4 UUID.
    EXPECT_TRUE(
        std::regex_match(nonce, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << nonce;
    ASSERT_EQ(browser_.urls().size(), 1U);
    const auto page = platform::UrlComponents::parse(browser_.urls()[0]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->path, "/auth/desktop");
    ASSERT_TRUE(page->queryItems);
    std::vector<std::string> names;
    for (const auto& item : *page->queryItems)
        names.push_back(item.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"nonce", "tool", "platform", "hardware_uuid", "hostname", "os_version"}));
    EXPECT_EQ((*page->queryItems)[0].value, nonce);
    // hardware_uuid is empty because the ioreg override points at no file.
    EXPECT_EQ((*page->queryItems)[3].value, "");
    // The nonce must appear in no log line.
    for (const auto& line : log_->messages())
        EXPECT_EQ(line.find(nonce), std::string::npos) << line;
    EXPECT_TRUE(logged("Opening browser for sign-in: tool=connect url=" + plane_.baseUrl() + "/auth/desktop"));

    // No poll before the first two-second tick.
    loop_.runFor(1900ms);
    EXPECT_EQ(plane_.requests().size(), 0U);
    // Each tick moves to the two-second mark, waits for the handler to run, and drains the client.
    // It then lets the completion run on the main loop and moves to just before the next mark.
    for (int tick = 1; tick <= 3; ++tick) {
        loop_.runFor(100ms);
        ASSERT_TRUE(loop_.runUntil([&] { return pollCount == tick; }, 5s));
        client_.waitUntilIdle();
        loop_.runUntil([] { return false; }, 50ms);  // hands the completion's work to the main loop
        loop_.runFor(1900ms);
    }
    const auto polls = plane_.requestsTo(kPollPath);
    ASSERT_EQ(polls.size(), 3U);
    EXPECT_EQ(polls[0].query, "nonce=" + nonce);
    // Polls go out without an x-tvx-key header.
    EXPECT_FALSE(polls[0].hasHeader("x-tvx-key"));

    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0], (NotificationCenter::UserInfo{{"tool", "connect"}}));
    const auto stored = KeychainStore::load("connect");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, "tok-1");
    EXPECT_EQ(stored->apiURL, plane_.baseUrl() + "/");
    EXPECT_EQ(stored->tenantSlug, "acme");
    EXPECT_EQ(stored->userEmail, "a@b.c");
    EXPECT_FALSE(flow_->isPolling());
    EXPECT_FALSE(flow_->pendingNonce());
    // Once signed in, six more seconds bring no further poll.
    loop_.runFor(6000ms);
    EXPECT_EQ(plane_.requestsTo(kPollPath).size(), 3U);
    NotificationCenter::defaultCenter().removeObserver(observer);
}

// The browser is given a private page, never the address with the nonce, and the page goes when
// the sign-in ends: replaced by a new one, cancelled, completed, or with the flow.
TEST_F(SignInTest, ThePageReachesTheBrowserThroughAPrivateFileThatTheSignInsEndRemoves) {
    const platform::tools::ScopedToolOverride tool(platform::tools::kIoreg, sandbox_.home() + "/none");
    // Argument open is the page file passed on the (open+1)th browser launch.
    const auto pageOf = [&](size_t open) {
        EXPECT_GT(browser_.arguments().size(), open);
        return browser_.arguments().at(open);
    };
    const std::string first = beginSignIn();
    const std::string page = pageOf(0);
    EXPECT_EQ(page.find(first), std::string::npos);
    struct stat file {};
    ASSERT_EQ(::lstat(page.c_str(), &file), 0) << page;
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::lstat(std::filesystem::path(page).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    // The page leads to the address, its "&" written as markup needs.
    std::string target = browser_.urls().at(0);
    EXPECT_NE(target.find("nonce=" + first + "&tool=connect"), std::string::npos) << target;
    // Each '&' becomes "&amp;", and the search resumes past the five inserted characters so the
    // new '&' is not escaped again.
    for (size_t at = target.find('&'); at != std::string::npos; at = target.find('&', at + 5))
        target.replace(at, 1, "&amp;");
    EXPECT_NE(testing::readFile(page).find("<meta http-equiv=\"refresh\" content=\"0; url=" + target + "\">"),
              std::string::npos)
        << testing::readFile(page);

    // Starting again removes the earlier page.
    const std::string second = beginSignIn();
    EXPECT_FALSE(std::filesystem::exists(page));
    EXPECT_TRUE(std::filesystem::exists(pageOf(1)));
    flow_->cancel();
    EXPECT_FALSE(std::filesystem::exists(pageOf(1)));

    const std::string third = beginSignIn();
    EXPECT_TRUE(std::filesystem::exists(pageOf(2)));
    EXPECT_TRUE(flow_->handle("tervix://auth/callback?nonce=" + third + "&token=t"));
    EXPECT_FALSE(std::filesystem::exists(pageOf(2)));

    (void)beginSignIn();
    EXPECT_TRUE(std::filesystem::exists(pageOf(3)));
    flow_.reset();
    EXPECT_FALSE(std::filesystem::exists(pageOf(3)));
}

// Each tick ends the poll still waiting from the tick before: with two client threads, a third
// poll could otherwise not start while two silent ones hold them.
TEST_F(SignInTest, EachPollCancelsTheOneBefore) {
    const platform::tools::ScopedToolOverride tool(platform::tools::kIoreg, sandbox_.home() + "/none");
    // This server accepts connections and never answers.
    const testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    flow_->begin("connect", silent.baseUrl(), std::nullopt);
    for (int tick = 1; tick <= 3; ++tick) {
        // Each tick must open one more connection; with only two client threads, the third can
        // start only if the earlier polls were dropped.
        loop_.runFor(2000ms);
        ASSERT_TRUE(testing::waitFor([&] { return silent.connections() == tick; }, 5s)) << "tick " << tick;
    }
    flow_->cancel();
    // Waiting for the client keeps any request from outliving the fixture.
    client_.waitUntilIdle();
}

TEST_F(SignInTest, CallbacksAreCheckedBeforeTheCredentialIsStored) {
    const platform::tools::ScopedToolOverride tool(platform::tools::kIoreg, sandbox_.home() + "/none");
    const std::string nonce = beginSignIn();
    const std::string base = "tervix://auth/callback?nonce=" + nonce;
    const struct {
        std::string url;
        bool accepted;
        std::string line;  // "" when nothing is logged
    } rejected[] = {
        {"https://auth/callback?nonce=" + nonce + "&token=t", false, ""},
        {"tervix://other/callback?nonce=" + nonce + "&token=t", false, ""},
        {"tervix://auth/cb?nonce=" + nonce + "&token=t", false, ""},
        {"tervix://auth/callback", false, "sign-in callback had no query items"},
        {"tervix://auth/callback?token=t", false, "sign-in nonce mismatch — ignoring callback"},
        {"tervix://auth/callback?nonce=X&token=t&nonce=" + nonce, false, "sign-in nonce mismatch — ignoring callback"},
        {base + "&token=", false, "sign-in callback had empty token"},
        {base + "&token=t%0D%0AX-Injected:%20yes", false,
         "sign-in callback token holds CR, LF or NUL — ignoring callback"},
        {base + "&token=t%00", false, "sign-in callback token holds CR, LF or NUL — ignoring callback"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.url);
        log_->clear();
        EXPECT_EQ(flow_->handle(c.url), c.accepted);
        if (c.line.empty())
            EXPECT_TRUE(log_->messages().empty()) << logText(*log_);
        else
            EXPECT_TRUE(logged(c.line)) << logText(*log_);
    }

    {
        // With the keychain add failing, handle returns false. The flow keeps its nonce and keeps
        // polling, so the sign-in can still complete later.
        const platform::keychain::ScopedItemFailure failure(platform::keychain::ItemOperation::Add, -25291);
        EXPECT_FALSE(flow_->handle(base + "&token=t"));
        EXPECT_TRUE(logged("Keychain save failed: ")) << logText(*log_);
        EXPECT_EQ(flow_->pendingNonce(), nonce);
        EXPECT_TRUE(flow_->isPolling());
    }

    std::vector<NotificationCenter::UserInfo> posted;
    NotificationCenter::defaultCenter().addOneShotObserver(std::string(SignInFlow::signedInNotification),
                                                           [&](const auto& info) { posted.push_back(info); });
    // The token is percent-decoded, so "%2B" becomes "+". The first tool value is used, and an
    // empty api_url is stored as empty rather than replaced by the base URL.
    EXPECT_TRUE(flow_->handle(base + "&token=t%2B1&tool=cursor&tool=x&api_url=&agent_slug=ag"));
    EXPECT_EQ(posted, (std::vector<NotificationCenter::UserInfo>{{{"tool", "cursor"}}}));
    const auto stored = KeychainStore::load("cursor");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, "t+1");
    EXPECT_EQ(stored->apiURL, "");
    EXPECT_EQ(stored->agentSlug, "ag");
    // The token appears in no log line.
    for (const auto& line : log_->messages())
        EXPECT_EQ(line.find("t+1"), std::string::npos) << line;

    log_->clear();
    // The successful callback consumed the nonce, so replaying it is a mismatch.
    EXPECT_FALSE(flow_->handle(base + "&token=again"));
    EXPECT_TRUE(logged("sign-in nonce mismatch — ignoring callback"));

    // Without an api_url the flow's own base URL is stored.
    const std::string second = beginSignIn();
    EXPECT_TRUE(flow_->handle("tervix://auth/callback?nonce=" + second + "&token=t2"));
    EXPECT_EQ(KeychainStore::load("connect")->apiURL, plane_.baseUrl() + "/");
}

}  // namespace
}  // namespace sign_in_flow_test
}  // namespace tervix::app
