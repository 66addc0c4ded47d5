#include "ProxyExtension/CA/DeviceEnrollment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/TLS/EcKey.h"
#include "Platform/Tools/PlatformUUID.h"
#include "ProxyExtension/CA/X509Certificate.h"
#include "tests/support/EnrollmentFixture.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
namespace json = platform::json;
using testing::EnrollmentControlPlane;
using testing::writeEnrollConfig;

const char* const kNoConfigLine = "no enroll-config — self-signed CA (unmanaged)";

class DeviceEnrollmentTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setLogSink(sink); }
    void TearDown() override { platform::setLogSink(nullptr); }

    std::optional<DeviceEnrollment::Enrolled> enroll() { return DeviceEnrollment::enroll(log); }
    std::string identityPath() const { return platform::paths::hostPath(DeviceEnrollment::kIdentityPath); }
    std::vector<testing::RecordedRequest> enrolRequests() {
        return controlPlane.server().requestsTo(EnrollmentControlPlane::kPath);
    }

    testing::Sandbox sandbox;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    platform::Logger log{"dev.tervix.setup.proxymonitor", "ca"};
    EnrollmentControlPlane controlPlane;
};

TEST_F(DeviceEnrollmentTest, EnrolsWithTheControlPlaneAndWritesTheIdentity) {
    writeEnrollConfig(controlPlane.server().baseUrl(), "key-secret-1234");
    auto enrolled = enroll();
    ASSERT_TRUE(enrolled);
    EXPECT_TRUE(x509::certificateMatchesKey(enrolled->intermediateCert.get(), enrolled->intermediateKey.get()));
    EXPECT_EQ(testing::pemOf(enrolled->rootCert.get()), testing::readFile(controlPlane.root().certPath));
    EXPECT_TRUE(sink->contains("enrolled: device_id=dev-42"));
    EXPECT_TRUE(sink->contains("wrote device-identity.json"));

    auto identity = json::parseObject(testing::readFile(identityPath()));
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (json::Value{{"device_token", "tok-secret-4711"},
                                      {"tenant_slug", "acme"},
                                      {"api_url", controlPlane.server().baseUrl()}}));
    struct stat st {};
    ASSERT_EQ(::stat(identityPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const auto requests = enrolRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-Tvx-Key"), "key-secret-1234");
    auto body = json::parseObject(requests[0].body);
    ASSERT_TRUE(body);
    ASSERT_EQ(body->size(), 2u);
    const json::Value* device = json::getObject(*body, "device");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->size(), 4u);
    EXPECT_EQ(json::getString(*device, "hardware_uuid"), DeviceEnrollment::hardwareUUID());
    EXPECT_EQ(json::getString(*device, "os"), "macOS");
    EXPECT_FALSE(json::getString(*device, "hostname").value_or("").empty());
    EXPECT_FALSE(json::getString(*device, "os_version").value_or("").empty());

    // The request as the openssl tool sees it: self-signed, version 1, our subject, no attributes.
    const std::string csr = json::getString(*body, "csr_pem").value_or("");
    const std::string text = testing::openssl({"req", "-verify", "-noout", "-text"}, csr);
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = Tervix Device"), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
    const std::string asn1 = testing::openssl({"asn1parse"}, csr);
    EXPECT_NE(asn1.find("UTF8STRING        :Tervix Device"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find("cont [ 0 ]"), std::string::npos) << asn1;  // the empty attribute set
    EXPECT_NE(text.find("Attributes:\n            (none)"), std::string::npos) << text;

    // Neither the API key nor the device token reaches a log line.
    for (const auto& line : sink->messages()) {
        EXPECT_EQ(line.find("key-secret-1234"), std::string::npos) << line;
        EXPECT_EQ(line.find("tok-secret-4711"), std::string::npos) << line;
    }
}

TEST_F(DeviceEnrollmentTest, BaseUrlsWithAndWithoutTrailingSlashAndWithAPath) {
    const std::string base = controlPlane.server().baseUrl();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {base, EnrollmentControlPlane::kPath},
        {base + "/", EnrollmentControlPlane::kPath},
        {base + "/tenant/acme", std::string("/tenant/acme") + EnrollmentControlPlane::kPath},
        {base + "/tenant/acme/", std::string("/tenant/acme") + EnrollmentControlPlane::kPath},
    };
    for (const auto& [url, path] : cases) {
        controlPlane.server().clear();
        writeEnrollConfig(url, "k");
        (void)enroll();
        const auto requests = controlPlane.server().requests();
        ASSERT_EQ(requests.size(), 1u) << url;
        EXPECT_EQ(requests[0].path, path) << url;
    }
}

TEST_F(DeviceEnrollmentTest, MissingOrUnusableConfigurationSendsNothing) {
    const std::string base = controlPlane.server().baseUrl();
    const std::string configPath = platform::paths::hostPath(DeviceEnrollment::kConfigPath);
    const std::vector<std::optional<std::string>> configs = {
        std::nullopt,
        "not json",
        "[1]",
        json::dumpCompact({{"api_url", base}, {"api_key", ""}}),
        json::dumpCompact({{"api_url", base}}),
        json::dumpCompact({{"api_url", "ftp://example.com"}, {"api_key", "k"}}),
        json::dumpCompact({{"api_url", "no url at all"}, {"api_key", "k"}}),
        json::dumpCompact({{"api_url", 7}, {"api_key", "k"}}),
    };
    for (const auto& config : configs) {
        sink->clear();
        (void)platform::fs::removeFile(configPath);
        if (config) testing::writeFile(configPath, *config);
        EXPECT_FALSE(enroll()) << config.value_or("(none)");
        EXPECT_EQ(sink->messages(), std::vector<std::string>{kNoConfigLine}) << config.value_or("(none)");
    }
    EXPECT_TRUE(controlPlane.server().requests().empty());
    EXPECT_FALSE(platform::fs::exists(identityPath()));
}

TEST_F(DeviceEnrollmentTest, FailedAnswersYieldNoEnrolment) {
    struct Case {
        const char* name;
        std::function<testing::FixtureReply(const testing::RecordedRequest&)> reply;
        const char* line;  // nullptr: nothing logged after the request
    };
    const std::vector<Case> cases = {
        {"forbidden", [](const auto&) { return testing::jsonReply(403, "{}"); }, "enroll POST HTTP 403"},
        {"not json", [](const auto&) { return testing::jsonReply(200, "<html>"); }, "enroll POST HTTP 200"},
        {"json array", [](const auto&) { return testing::jsonReply(200, "[]"); }, "enroll POST HTTP 200"},
        {"no certificates", [](const auto&) { return testing::jsonReply(200, R"({"device_token":"t"})"); }, nullptr},
        {"bad certificate",
         [](const auto&) { return testing::jsonReply(200, R"({"intermediate_pem":"x","root_cert_pem":"y"})"); },
         "enroll failed: "},
    };
    writeEnrollConfig(controlPlane.server().baseUrl(), "k");
    for (const auto& c : cases) {
        sink->clear();
        controlPlane.server().route(EnrollmentControlPlane::kPath, c.reply);
        EXPECT_FALSE(enroll()) << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(sink->count(c.line), 1u) << c.name;
        } else {
            EXPECT_TRUE(sink->messages().empty()) << c.name;
        }
    }
    EXPECT_FALSE(platform::fs::exists(identityPath()));
}

TEST_F(DeviceEnrollmentTest, IntermediateForAnotherKeyIsAFailedEnrolment) {
    auto other = platform::ssl::generateP256();
    testing::TempDir dir;
    const std::string keyPath = dir / "other.pem";
    testing::writeFile(keyPath, platform::ssl::privateKeyPem(other.get()).value_or(""));
    controlPlane.csrOverride = testing::openssl({"req", "-new", "-key", keyPath, "-subj", "/CN=Someone Else"});
    writeEnrollConfig(controlPlane.server().baseUrl(), "k");
    EXPECT_FALSE(enroll());
    EXPECT_TRUE(sink->contains("enroll failed: intermediate does not match the request key"));
    EXPECT_FALSE(platform::fs::exists(identityPath()));
}

TEST_F(DeviceEnrollmentTest, PartialRepliesStillEnrol) {
    writeEnrollConfig(controlPlane.server().baseUrl(), "k");
    controlPlane.editReply = [](json::Value& reply) {
        reply.erase("tenant_slug");
        reply.erase("device_id");
    };
    EXPECT_TRUE(enroll());
    EXPECT_TRUE(sink->contains("enrolled: device_id=?"));
    EXPECT_FALSE(sink->contains("wrote device-identity.json"));
    EXPECT_FALSE(platform::fs::exists(identityPath()));
}

// The token and the tenant go out as headers of every later lookup: one that would break its
// line is not written, while the certificate material still serves.
TEST_F(DeviceEnrollmentTest, ATokenOrTenantHoldingCrLfIsNotWritten) {
    writeEnrollConfig(controlPlane.server().baseUrl(), "k");
    for (const auto& [key, value] :
         {std::pair{"device_token", "t\r\nX-Injected: yes"}, std::pair{"tenant_slug", "a\nb"}}) {
        SCOPED_TRACE(key);
        sink->clear();
        controlPlane.editReply = [key = std::string(key), value = std::string(value)](json::Value& reply) {
            reply[key] = value;
        };
        EXPECT_TRUE(enroll());
        EXPECT_EQ(sink->count("enroll reply's device_token or tenant_slug holds CR, LF or NUL — not written"), 1u);
        EXPECT_FALSE(platform::fs::exists(identityPath()));
    }
}

TEST_F(DeviceEnrollmentTest, SilentServerEndsWithinTheWait) {
    testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    writeEnrollConfig(silent.baseUrl(), "k");
    platform::CurlHttpTransport transport;
    DeviceEnrollment::Options options{&transport, std::chrono::milliseconds(300), std::chrono::milliseconds(400)};
    EXPECT_FALSE(DeviceEnrollment::enroll(log, options));
    EXPECT_GE(silent.connections(), 1);
    EXPECT_FALSE(sink->contains("enrolled"));
}

TEST_F(DeviceEnrollmentTest, TransportErrorIsLogged) {
    writeEnrollConfig("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), "k");
    EXPECT_FALSE(enroll());
    EXPECT_EQ(sink->count("enroll POST error: "), 1u);
}

TEST(DeviceEnrollmentHardware, UuidIsThePlatformUuidOrUnknown) {
    EXPECT_EQ(DeviceEnrollment::hardwareUUID(), platform::platformUUID().value_or("unknown"));
}

}  // namespace
}  // namespace tervix
