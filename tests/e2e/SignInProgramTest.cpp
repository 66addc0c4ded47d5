#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/KeychainStore.h"
#include "Platform/Host/Host.h"
#include "Platform/Json/Json.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;

void writeScript(const std::string& path, const std::string& body) {
    testing::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// The sign-in program opens its page through the browser opener on PATH and completes through
// the poll; Python's URL parser reads every value of the page address back exactly.
TEST(SignInProgram, ThePageAddressDecodesExactlyAndThePollSignsIn) {
    AppSandbox sandbox;
    testing::FixtureControlPlane plane;
    int polls = 0;
    plane.route("/api/v1/auth/desktop/poll/", [&](const testing::RecordedRequest&) {
        return ++polls < 2 ? reply(200, R"({"token": ""})")
                           : reply(200, R"({"token": "tok-e2e", "tenant": "acme", "user_email": "a@b.c"})");
    });
    const std::string tools = sandbox.home() + "/bin";
    std::filesystem::create_directories(tools);
    writeScript(tools + "/xdg-open", "printf '%s' \"$1\" > \"$HOME/opened-url\"\n");
    const std::string uuid = "a b+c&d=e%é/?#";
    writeScript(tools + "/ioreg", "printf '  \"IOPlatformUUID\" = \"%s\"\\n' '" + uuid + "'\n");

    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    for (auto& entry : options.env)
        if (entry.starts_with("PATH=")) entry = "PATH=" + tools + ":/usr/bin:/bin";
    options.env.push_back("TERVIX_PLATFORM_TOOLS=" + tools);
    options.timeout = 60s;
    const auto run = testing::runChild(
        {tervix::testing::binDir() + "/sign_in_harness", "--tool", "connect", "--api-url", plane.baseUrl()}, options);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "signed in: connect\n");

    const std::string opened = testing::readFile(sandbox.home() + "/opened-url");
    const auto decoded = testing::runChild(
        {"python3", "-c",
         "import json,sys,urllib.parse as u\n"
         "p=u.urlsplit(sys.argv[1])\n"
         "print(json.dumps({'base':p.scheme+'://'+p.netloc+p.path,'items':u.parse_qsl(p.query,keep_blank_values=True,"
         "strict_parsing=True)}))",
         opened});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    const auto result = platform::json::parseObject(decoded.out);
    ASSERT_TRUE(result) << decoded.out;
    EXPECT_EQ((*result)["base"], plane.baseUrl() + "/auth/desktop");
    const auto& items = (*result)["items"];
    ASSERT_EQ(items.size(), 6U) << opened;
    const std::vector<std::string> names = {"nonce", "tool", "platform", "hardware_uuid", "hostname", "os_version"};
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(items[i][0], names[i]);
    const std::string nonce = items[0][1];
    EXPECT_EQ(nonce.size(), 36U);
    EXPECT_EQ(items[1][1], "connect");
    EXPECT_EQ(items[2][1], "mac");
    EXPECT_EQ(items[3][1], uuid);
    EXPECT_EQ(items[4][1], platform::host::processHostName());
    EXPECT_EQ(items[5][1], platform::host::osVersionString());

    const auto pollRequests = plane.requestsTo("/api/v1/auth/desktop/poll/");
    ASSERT_EQ(pollRequests.size(), 2U);
    EXPECT_EQ(pollRequests[0].query, "nonce=" + nonce);
    EXPECT_EQ(run.err.find(nonce), std::string::npos);
    const auto stored = KeychainStore::load("connect");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, "tok-e2e");
    EXPECT_EQ(stored->tenantSlug, "acme");
    EXPECT_EQ(stored->apiURL, plane.baseUrl());
}

}  // namespace
}  // namespace tervix::app
