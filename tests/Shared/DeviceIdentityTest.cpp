#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/Json/Json.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using testing::FixtureControlPlane;
using testing::FixtureReply;

constexpr const char* kEndpoint = "/api/tervix/v1/endpoint/agent-config/";

FixtureReply reply(int status, std::string body, std::multimap<std::string, std::string> headers = {}) {
    FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    out.headers = std::move(headers);
    return out;
}

class DeviceIdentityTest : public ::testing::Test {
protected:
    std::string identityPath() const { return sandbox_.hostPath(std::string(DeviceIdentity::kIdentityFile)); }

    void writeIdentity(const std::string& text) {
        testing::writeFile(identityPath(), text);
        ::chmod(identityPath().c_str(), 0644);
    }

    void enrol(const std::string& apiUrl, const std::string& token = "tok-secret", const std::string& tenant = "acme") {
        writeIdentity(platform::json::dumpCompact(
            {{"device_token", token}, {"tenant_slug", tenant}, {"api_url", apiUrl}, {"device_id", "d1"}}));
    }

    std::optional<DeviceIdentity::Resolved> resolve(std::string_view process = "claude") {
        return DeviceIdentity::resolve(process, 2s, 3s);
    }

    testing::Sandbox sandbox_;
    FixtureControlPlane server_;
};

TEST_F(DeviceIdentityTest, AsksOnceWithTheDeviceHeadersAndNoApiKey) {
    enrol(server_.baseUrl());
    server_.route(kEndpoint, reply(200, R"({"upload_api_key":"up-1","agent_slug":"team","agent_type":"claude-code"})"));
    EXPECT_TRUE(DeviceIdentity::isEnrolled());
    const auto resolved = resolve();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, (DeviceIdentity::Resolved{server_.baseUrl(), "up-1", "team", "claude-code"}));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, std::string(kEndpoint) + "?process=claude");
    EXPECT_EQ(requests[0].header("X-Tvx-Device"), "tok-secret");
    EXPECT_EQ(requests[0].header("X-Tvx-Tenant"), "acme");
    EXPECT_FALSE(requests[0].hasHeader("X-Tvx-Key"));
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(DeviceIdentityTest, KeepsTheBasePathAndEncodesTheProcessName) {
    enrol(server_.baseUrl() + "/tenant/");
    server_.route(std::string("/tenant") + kEndpoint, reply(200, R"({"upload_api_key":"up"})"));
    ASSERT_TRUE(resolve("Claude Code"));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string("/tenant") + kEndpoint + "?process=Claude%20Code");
}

TEST_F(DeviceIdentityTest, OnlyA200ObjectWithAnUploadKeyIsAnAnswer) {
    enrol(server_.baseUrl());
    const std::string fileUrl = server_.baseUrl();
    const struct {
        int status;
        const char* body;
        std::optional<DeviceIdentity::Resolved> expected;
    } cases[] = {
        {200, R"({"upload_api_key":"up","agent_slug":"s"})", DeviceIdentity::Resolved{fileUrl, "up", "s", ""}},
        {200, R"({"upload_api_key":"up","api_url":"https://cp.example.com"})",
         DeviceIdentity::Resolved{"https://cp.example.com", "up", "", ""}},
        {200, R"({"upload_api_key":"up","api_url":42,"agent_slug":7})",
         DeviceIdentity::Resolved{fileUrl, "up", "", ""}},
        {200, R"({"upload_api_key":"up","api_url":""})", DeviceIdentity::Resolved{"", "up", "", ""}},
        {201, R"({"upload_api_key":"up"})", std::nullopt},
        {204, "", std::nullopt},
        {200, R"([{"upload_api_key":"up"}])", std::nullopt},
        {200, R"({"upload_api_key":""})", std::nullopt},
        {200, R"({"upload_api_key":5})", std::nullopt},
        {200, R"({"upload_api_key":"up\r\nX-Injected: yes"})", std::nullopt},
        {200, "not json", std::nullopt},
        {500, R"({"upload_api_key":"up"})", std::nullopt},
    };
    for (const auto& c : cases) {
        server_.route(kEndpoint, reply(c.status, c.body));
        EXPECT_EQ(resolve(), c.expected) << c.status << " " << c.body;
    }
}

TEST_F(DeviceIdentityTest, AFileThatCannotBeUsedSendsNothing) {
    server_.route(kEndpoint, reply(200, R"({"upload_api_key":"up"})"));
    const std::string url = server_.baseUrl();
    const struct {
        const char* name;
        std::optional<std::string> file;
        bool enrolled;
    } cases[] = {
        {"no file", std::nullopt, false},
        {"not json", "{", false},
        {"array", "[]", false},
        {"empty token", R"({"device_token":"","tenant_slug":"t","api_url":")" + url + "\"}", false},
        {"empty tenant", R"({"device_token":"d","tenant_slug":"","api_url":")" + url + "\"}", true},
        {"number tenant", R"({"device_token":"d","tenant_slug":1,"api_url":")" + url + "\"}", true},
        {"empty url", R"({"device_token":"d","tenant_slug":"t","api_url":""})", true},
        {"no scheme", R"({"device_token":"d","tenant_slug":"t","api_url":"127.0.0.1"})", true},
        {"ftp url", R"({"device_token":"d","tenant_slug":"t","api_url":"ftp://127.0.0.1/"})", true},
    };
    for (const auto& c : cases) {
        std::remove(identityPath().c_str());
        if (c.file) writeIdentity(*c.file);
        EXPECT_EQ(DeviceIdentity::isEnrolled(), c.enrolled) << c.name;
        EXPECT_FALSE(resolve()) << c.name;
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DeviceIdentityTest, APlantedOrWritableFileDoesNotCount) {
    server_.route(kEndpoint, reply(200, R"({"upload_api_key":"up"})"));
    enrol(server_.baseUrl());
    ::chmod(identityPath().c_str(), 0666);
    EXPECT_FALSE(DeviceIdentity::isEnrolled());
    EXPECT_FALSE(resolve());

    ::chmod(identityPath().c_str(), 0644);
    const std::string folder = sandbox_.hostPath("/private/tmp/dev.tervix.setup");
    ::chmod(folder.c_str(), 0777);
    EXPECT_FALSE(DeviceIdentity::isEnrolled());
    ::chmod(folder.c_str(), 0755);

    const std::string elsewhere = sandbox_.home() + "/planted.json";
    testing::writeFile(elsewhere, testing::readFile(identityPath()));
    std::remove(identityPath().c_str());
    ASSERT_EQ(::symlink(elsewhere.c_str(), identityPath().c_str()), 0);
    EXPECT_FALSE(DeviceIdentity::isEnrolled());
    EXPECT_FALSE(resolve());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DeviceIdentityTest, APeerThatNeverAnswersGivesNothingWithinTheWaitBound) {
    testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    enrol(silent.baseUrl());
    EXPECT_FALSE(DeviceIdentity::resolve("claude", 100ms, 300ms));
    EXPECT_FALSE(DeviceIdentity::resolve("claude", 5s, 200ms));

    testing::StallingServer trickle(testing::StallingServer::Mode::Trickle, 20ms);
    enrol(trickle.baseUrl());
    EXPECT_FALSE(DeviceIdentity::resolve("claude", 200ms, 400ms));
    EXPECT_GE(silent.connections() + trickle.connections(), 3);
}

TEST_F(DeviceIdentityTest, DeviceHeadersNeverFollowARedirectToAnotherOrigin) {
    FixtureControlPlane stranger;
    stranger.route(kEndpoint, reply(200, R"({"upload_api_key":"stolen"})"));
    enrol(server_.baseUrl());
    server_.route(kEndpoint, reply(302, "", {{"Location", stranger.baseUrl() + kEndpoint + "?process=claude"}}));
    EXPECT_FALSE(resolve());
    for (const auto& request : stranger.requests()) {
        EXPECT_FALSE(request.hasHeader("X-Tvx-Device"));
        EXPECT_FALSE(request.hasHeader("X-Tvx-Tenant"));
    }
    EXPECT_TRUE(stranger.requests().empty());
}

}  // namespace
}  // namespace tervix
