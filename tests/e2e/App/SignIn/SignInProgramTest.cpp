#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/SignIn/KeychainStore.h"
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
// the poll. The opener is given only a private page (0600, in a 0700 folder of this user) that
// leads to the address, so no command line holds the nonce; the page is gone once signed in.
// Python's HTML and URL parsers read every value of the address back exactly.
TEST(SignInProgram, ThePageAddressDecodesExactlyAndThePollSignsIn) {
    AppSandbox sandbox;
    testing::FixtureControlPlane plane;
    const std::string opened = sandbox.home() + "/opener-arguments";
    int polls = 0;
    // No token before the opener has looked at the page, which goes when the sign-in ends.
    plane.route("/api/v1/auth/desktop/poll/", [&](const testing::RecordedRequest&) {
        return ++polls < 2 || !std::filesystem::exists(opened)
                   ? reply(200, R"({"token": ""})")
                   : reply(200, R"({"token": "tok-e2e", "tenant": "acme", "user_email": "a@b.c"})");
    });
    const std::string tools = sandbox.home() + "/bin";
    std::filesystem::create_directories(tools);
    writeScript(
        tools + "/xdg-open",
        "stat -c '%a %u' \"$1\" \"$(dirname \"$1\")\" > \"$HOME/opened-modes\"\n"
        "cp \"$1\" \"$HOME/opened-page\"\n"
        "printf '%s\\n' \"$#\" \"$@\" > \"$HOME/opener.tmp\" && mv \"$HOME/opener.tmp\" \"$HOME/opener-arguments\"\n");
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

    const auto arguments = testing::lines(testing::readFile(opened));
    ASSERT_EQ(arguments.size(), 2u) << testing::readFile(opened);
    EXPECT_EQ(arguments[0], "1");
    const std::string page = arguments[1];
    const std::string uid = std::to_string(::geteuid());
    EXPECT_EQ(testing::readFile(sandbox.home() + "/opened-modes"), "600 " + uid + "\n700 " + uid + "\n");
    EXPECT_FALSE(std::filesystem::exists(page)) << "the page outlived the sign-in";

    // The address the page sends the browser on to, as a browser reads the refresh.
    const auto decoded = testing::runChild(
        {"python3", "-c",
         "import html.parser,json,sys,urllib.parse as u\n"
         "class P(html.parser.HTMLParser):\n"
         "  def handle_starttag(self,tag,attrs):\n"
         "    a=dict(attrs)\n"
         "    if tag=='meta' and a.get('http-equiv')=='refresh': self.url=a['content'].split('url=',1)[1]\n"
         "p=P(); p.feed(open(sys.argv[1]).read())\n"
         "s=u.urlsplit(p.url)\n"
         "print(json.dumps({'base':s.scheme+'://'+s.netloc+s.path,'items':u.parse_qsl(s.query,keep_blank_values=True,"
         "strict_parsing=True)}))",
         sandbox.home() + "/opened-page"});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    const auto result = platform::json::parseObject(decoded.out);
    ASSERT_TRUE(result) << decoded.out;
    EXPECT_EQ((*result)["base"], plane.baseUrl() + "/auth/desktop");
    const auto& items = (*result)["items"];
    ASSERT_EQ(items.size(), 6U) << testing::readFile(sandbox.home() + "/opened-page");
    const std::vector<std::string> names = {"nonce", "tool", "platform", "hardware_uuid", "hostname", "os_version"};
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(items[i][0], names[i]);
    const std::string nonce = items[0][1];
    EXPECT_EQ(nonce.size(), 36U);
    for (const auto& argument : arguments)
        EXPECT_EQ(argument.find(nonce), std::string::npos) << argument;
    EXPECT_EQ(items[1][1], "connect");
    EXPECT_EQ(items[2][1], "mac");
    EXPECT_EQ(items[3][1], uuid);
    EXPECT_EQ(items[4][1], platform::host::processHostName());
    EXPECT_EQ(items[5][1], platform::host::osVersionString());

    const auto pollRequests = plane.requestsTo("/api/v1/auth/desktop/poll/");
    ASSERT_GE(pollRequests.size(), 2U);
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
