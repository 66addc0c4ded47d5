// A real browser in front of the bridge: headless chromium loads a small test extension (its
// ID fixed by a key made here) whose service worker talks to TervixBrowserBridge through a
// user-level host manifest in the browser's profile, and reports every message it gets to a
// recorder on loopback.
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Platform/Json/Json.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
namespace json = platform::json;
using testing::waitFor;

constexpr const char* kChromium = "/usr/bin/chromium";

class BrowserBridgeChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "needs Debian's chromium";
        testing::FixtureReply ok;
        ok.body = "{}";
        recorder_.route("/report", ok);
        std::filesystem::create_directories(extension());
        std::filesystem::create_directories(hostFolder());
        std::filesystem::create_directories(sandbox_.home() + "/.tervix");
        std::filesystem::copy_file(
            tervix::testing::sourceDir() + "/tests/e2e/BrowserBridge/bridge-extension/background.js",
            extension() + "/background.js");
        testing::writeFile(extension() + "/config.js", "self.RECORDER = '" + recorder_.baseUrl() + "/report';\n");
        // The extension's ID follows from its key: the first 32 hex digits of the SHA-256 of
        // the public key, written with the letters a to p.
        const std::string keyFile = dir_ / "key.pem";
        const std::string publicKey = dir_ / "public.der";
        ASSERT_EQ(run({"openssl", "genrsa", "-out", keyFile, "2048"}).exitCode, 0);
        ASSERT_EQ(run({"openssl", "pkey", "-in", keyFile, "-pubout", "-outform", "DER", "-out", publicKey}).exitCode,
                  0);
        const auto digest = run({"openssl", "dgst", "-sha256", "-r", publicKey});
        ASSERT_EQ(digest.exitCode, 0);
        for (char c : digest.out.substr(0, 32))
            extensionId_ += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
        const auto key = run({"openssl", "base64", "-A", "-in", publicKey});
        ASSERT_EQ(key.exitCode, 0);
        testing::writeFile(extension() + "/manifest.json", json::dumpCompactPlain(json::Value{
                                                               {"manifest_version", 3},
                                                               {"name", "bridge test"},
                                                               {"version", "1.0"},
                                                               {"key", key.out},
                                                               {"permissions", {"nativeMessaging"}},
                                                               {"host_permissions", {"http://127.0.0.1/*"}},
                                                               {"background", {{"service_worker", "background.js"}}},
                                                           }));
    }

    [[nodiscard]] std::string extension() const { return dir_ / "extension"; }
    [[nodiscard]] std::string profile() const { return dir_ / "profile"; }
    [[nodiscard]] std::string hostFolder() const { return profile() + "/NativeMessagingHosts"; }
    [[nodiscard]] std::string guardFile() const { return sandbox_.home() + "/.tervix/guard-effective.json"; }
    [[nodiscard]] std::string spool() const { return sandbox_.hostPath("/private/tmp/dev.tervix.setup/capture-spool"); }
    // A user-level manifest that lets this test's extension start the bridge.
    void writeHostManifest() const {
        testing::writeFile(hostFolder() + "/ai.tervix.bridge.json",
                           json::dumpCompactPlain(json::Value{
                               {"name", "ai.tervix.bridge"},
                               {"description", "test host"},
                               {"path", tervix::testing::binDir() + "/TervixBrowserBridge"},
                               {"type", "stdio"},
                               {"allowed_origins", {"chrome-extension://" + extensionId_ + "/"}},
                           }));
    }
    testing::ChildResult run(const std::vector<std::string>& argv) const {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        return testing::runChild(argv, options);
    }
    std::unique_ptr<testing::BackgroundProcess> startBrowser() const {
        return std::make_unique<testing::BackgroundProcess>(
            std::vector<std::string>{kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + profile(),
                                     "--disable-features=DisableLoadExtensionCommandLineSwitch",
                                     "--load-extension=" + extension(), "about:blank"},
            "", sandbox_.childEnvironment());
    }
    // Whether the worker has reported a value that has `expected` as its subset.
    bool reported(const json::Value& expected) const {
        for (const auto& request : recorder_.requestsTo("/report")) {
            const auto value = json::parse(request.body);
            if (!value) continue;
            const json::Value diff = json::Value::diff(*value, expected);
            bool subset = true;
            for (const auto& op : diff)
                subset = subset && op["op"] != "add" && op["op"] != "replace";
            if (subset) return true;
        }
        return false;
    }

    testing::TempDir dir_;
    testing::Sandbox sandbox_;
    testing::FixtureControlPlane recorder_;
    std::string extensionId_;
};

TEST_F(BrowserBridgeChromium, TheExtensionGetsHelloPongPolicyPushAndAck) {
    testing::writeFile(guardFile(), R"({"etag":"one"})");
    writeHostManifest();
    const auto browser = startBrowser();
    ASSERT_TRUE(browser->started());
    ASSERT_TRUE(waitFor(
        [&] {
            return reported({{"message", {{"type", "hello"}, {"policy", {{"etag", "one"}}}}}});
        },
        60s));
    ASSERT_TRUE(waitFor([&] { return reported({{"message", {{"type", "pong"}}}}); }, 20s));

    // The new file is written outside the watched folder: writing it beside the old one would be
    // a change of its own, and a push for it that reads the file after the move would make the
    // extension send a second capture.
    const std::string replacement = sandbox_.home() + "/guard-effective.json.new";
    testing::writeFile(replacement, R"({"etag":"two"})");
    ASSERT_EQ(run({"mv", replacement, guardFile()}).exitCode, 0);
    ASSERT_TRUE(waitFor(
        [&] {
            return reported({{"message", {{"type", "policy"}, {"policy", {{"etag", "two"}}}}}});
        },
        20s));
    ASSERT_TRUE(waitFor([&] { return reported({{"message", {{"type", "ack"}, {"id", "c1"}}}}); }, 20s));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(spool()))
        files.push_back(entry.path().string());
    ASSERT_EQ(files.size(), 1U);
    const auto file = json::parseObject(testing::readFile(files[0]));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["capture"], (json::Value{{"host", "chatgpt.com"}, {"request_body", {{"prompt", "hi"}}}}));
}

TEST_F(BrowserBridgeChromium, SettingsOverTheBrowsersLimitStillLetTheHelloThrough) {
    // Chromium takes at most 1 MiB per message from a host and drops the connection otherwise.
    const std::size_t size = 1100000;
    testing::writeFile(guardFile(), R"({"pad":")" + std::string(size - 10, 'x') + R"("})");
    writeHostManifest();
    const auto browser = startBrowser();
    ASSERT_TRUE(browser->started());
    ASSERT_TRUE(waitFor(
        [&] {
            return reported(
                {{"message",
                  {{"type", "hello"}, {"policy_error", "policy too large (" + std::to_string(size) + " bytes)"}}}});
        },
        60s));
    ASSERT_TRUE(waitFor([&] { return reported({{"message", {{"type", "pong"}}}}); }, 20s));
    // A hello that held any policy at all would match this subset.
    EXPECT_FALSE(reported({{"message", {{"type", "hello"}, {"policy", json::Value::object()}}}}));
    EXPECT_FALSE(reported({{"disconnected", "Error when communicating with the native messaging host."}}));
}

TEST_F(BrowserBridgeChromium, TheRegistrarsManifestIsReadAndItsOriginListChecked) {
    // The registrar's own manifest names the system's extension, not this test's.
    ASSERT_EQ(run({tervix::testing::binDir() + "/TervixBrowserBridge", "--register"}).exitCode, 0);
    std::filesystem::copy_file(sandbox_.root() + "/etc/chromium/native-messaging-hosts/ai.tervix.bridge.json",
                               hostFolder() + "/ai.tervix.bridge.json");
    const auto browser = startBrowser();
    ASSERT_TRUE(browser->started());
    EXPECT_TRUE(waitFor(
        [&] {
            return reported({{"disconnected", "Access to the specified native messaging host is forbidden."}});
        },
        60s));
    EXPECT_FALSE(reported({{"message", {{"type", "hello"}}}}));
}

}  // namespace
}  // namespace tervix
