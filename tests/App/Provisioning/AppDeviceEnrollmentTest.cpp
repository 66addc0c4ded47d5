/*
 * Tests headless device enrolment against a local FixtureControlPlane. AppDeviceEnrollment reads
 * an api_url/api_key config from the sandbox, has the openssl tool produce a CSR, POSTs it to the
 * enroll endpoint and writes device-identity.json from the reply. The Enrolment helper holds the
 * sandbox, a capturing log sink and the control plane for a single case, so every loop iteration
 * builds a fresh one. Tests swap the openssl tool through ScopedToolOverride to show the order of
 * checks: identity file, then config, then child process, then request. They also check that each
 * failure leaves no temp files, request or identity file behind.
 */
#include "App/Provisioning/AppDeviceEnrollment.h"

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/OpensslTool.h"

namespace tervix::app {
namespace app_device_enrollment_test {
namespace {

using namespace std::chrono_literals;
using testing::FixtureControlPlane;
using testing::FixtureReply;
namespace json = platform::json;

// Path the enrolment POST is routed to and checked against.
constexpr const char* kEnroll = "/api/tervix/v1/endpoint/enroll/";
// API key written into the config. Tests check that it travels in the x-tvx-key header and never
// appears in a log line.
constexpr const char* kKey = "tvx_live_ENROLLKEY9876";

// A sandbox with the managed enrolment config in place and the enrol log captured.
class Enrolment {
public:
    // The sink is set in the constructor and cleared in the destructor, so it covers exactly one
    // Enrolment's lifetime. Copying is deleted because a copy's destructor would clear the sink
    // too.
    Enrolment() { platform::setLogSink(log); }
    ~Enrolment() { platform::setLogSink(nullptr); }
    Enrolment(const Enrolment&) = delete;
    Enrolment& operator=(const Enrolment&) = delete;

    void writeConfig(const std::string& text) const {
        std::filesystem::create_directories(stateDir());
        testing::writeFile(sandbox.hostPath(AppDeviceEnrollment::kConfigPath), text);
    }
    void writeConfig(const std::string& apiUrl, const std::string& apiKey) const {
        // Builds the config through json, so tests can pass any URL or key text without quoting it
        // by hand.
        writeConfig(json::dumpCompact(json::Value{{"api_url", apiUrl}, {"api_key", apiKey}}));
    }
    [[nodiscard]] std::string stateDir() const { return sandbox.hostPath("/private/tmp/dev.tervix.setup"); }
    [[nodiscard]] std::string identityPath() const { return sandbox.hostPath(AppDeviceEnrollment::kIdentityPath); }
    // True if any entry in the sandbox's /tmp begins with tvx-enroll, the prefix these tests treat
    // as enrolment scratch files. Every path checked here, success or failure, is expected to
    // leave none.
    [[nodiscard]] bool leftoversInTemp() const {
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.hostPath("/tmp"))) {
            if (entry.path().filename().string().starts_with("tvx-enroll")) return true;
        }
        return false;
    }
    // A stand-in for openssl that only leaves a mark that it ran, then fails.
    [[nodiscard]] std::string markingTool() const {
        std::string path = sandbox.home() + "/fake-openssl";
        // The script touches marker() and exits 1, so a test can tell whether the tool was
        // launched at all, not just whether it failed.
        testing::writeFile(path, "#!/bin/sh\ntouch '" + marker() + "'\nexit 1\n");
        // owner_all includes execute permission. Without it the launch itself would fail and the
        // marker could never be written.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    [[nodiscard]] std::string marker() const { return sandbox.home() + "/openssl-ran"; }

    AppSandbox sandbox;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    // Local control plane. Configs point at its baseUrl, and its recorded requests show whether
    // anything was sent.
    FixtureControlPlane plane;
};

// The request's only subject entries as (short name, UTF-8 value).
std::vector<std::pair<std::string, std::string>> subjectOf(const std::string& pem) {
    // BIO_new_mem_buf reads pem in place. Both handles free themselves on every return path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    std::vector<std::pair<std::string, std::string>> out;
    // A PEM that doesn't parse gives an empty list, which never equals an expected subject.
    if (!request) return out;
    const X509_NAME* name = X509_REQ_get_subject_name(request.get());
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        // ASN1_STRING_to_UTF8 allocates the buffer and returns a negative length on failure. In
        // that case the value is recorded as an empty string.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                         length >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)) : "");
        // OPENSSL_free also accepts the null pointer left by a failed conversion.
        OPENSSL_free(utf8);
    }
    return out;
}

TEST(AppDeviceEnrollment, AnExistingIdentityFileEndsItBeforeConfigOrChild) {
    Enrolment e;
    e.writeConfig(e.plane.baseUrl(), kKey);
    // Even an empty identity file counts as present.
    testing::writeFile(e.identityPath(), "");
    // The marking tool would leave its mark if anything launched openssl, so its absence shows
    // enrolment stopped before the child.
    platform::tools::ScopedToolOverride tool(platform::tools::kOpenssl, e.markingTool());
    // True, because an existing identity means enrolment is already done, not that it failed.
    EXPECT_TRUE(AppDeviceEnrollment::enrollIfNeeded());
    EXPECT_TRUE(e.log->contains("device-identity.json already present — skip enroll"));
    EXPECT_FALSE(std::filesystem::exists(e.marker()));
    EXPECT_TRUE(e.plane.requests().empty());
    // The existing file is left untouched, still empty.
    EXPECT_EQ(testing::readFile(e.identityPath()), "");
}

TEST(AppDeviceEnrollment, UnusableConfigSendsNothing) {
    // Each case, including a missing file, must log the same line and stop before both openssl and
    // the network.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"api_url not a URL", R"({"api_url":"not a url","api_key":"k"})"},
        {"api_url without a host", R"({"api_url":"https://","api_key":"k"})"},
        {"empty api_key", R"({"api_url":"http://127.0.0.1:1/","api_key":""})"},
        {"api_key not a string", R"({"api_url":"http://127.0.0.1:1/","api_key":7})"},
        {"not an object", R"(["http://127.0.0.1:1/","k"])"},
        {"broken", "{"},
        {"missing", ""},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        Enrolment e;
        // The "missing" case writes nothing, so no config file exists at all.
        if (!text.empty()) e.writeConfig(text);
        platform::tools::ScopedToolOverride tool(platform::tools::kOpenssl, e.markingTool());
        EXPECT_FALSE(AppDeviceEnrollment::enrollIfNeeded());
        EXPECT_TRUE(e.log->contains("no enroll-config (api_url/api_key) — cannot enroll headless"));
        EXPECT_FALSE(std::filesystem::exists(e.marker()));
        EXPECT_TRUE(e.plane.requests().empty());
    }
}

TEST(AppDeviceEnrollment, PostsARealRequestAndWritesTheIdentity) {
    struct Case {
        const char* what;
        std::string baseSuffix;
        std::string localizedName;
        std::string expectedHost;
        std::string reply;
        // Device id expected in the success log line. It is "?" when the reply has none or a
        // non-string one.
        std::string loggedDevice;
    };
    // The cases cover a base URL with and without a trailing slash, and an empty localized name
    // that becomes Mac. They also cover a name full of characters that split a subject, which must
    // reach the CSR unchanged.
    const std::vector<Case> cases = {
        {"plain name, base without slash", "", "build-mac", "build-mac",
         R"({"device_token":"tok-1","tenant_slug":"acme","device_id":"dev-42","intermediate_pem":"x"})", "dev-42"},
        {"no localized name, base with slash", "/", "", "Mac", R"({"device_token":"tok-1","tenant_slug":"acme"})", "?"},
        {"name with subject syntax and non-ASCII letters", "/", "Jörg's Mac/ü+é \\ CN=x", "Jörg's Mac/ü+é \\ CN=x",
         R"({"device_token":"tok-1","tenant_slug":"","device_id":7})", "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Enrolment e;
        e.plane.route(kEnroll, reply(200, c.reply));
        // base is stored in the identity exactly as configured, trailing slash included, while the
        // request target is still exactly kEnroll.
        const std::string base = e.plane.baseUrl() + c.baseSuffix;
        e.writeConfig(base, kKey);
        AppDeviceEnrollment::Options options;
        options.localizedName = c.localizedName;
        ASSERT_TRUE(AppDeviceEnrollment::enrollIfNeeded(options));

        const auto requests = e.plane.requestsTo(kEnroll);
        ASSERT_EQ(requests.size(), 1U);
        const auto& request = requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, kEnroll);
        EXPECT_EQ(request.header("x-tvx-key"), kKey);
        EXPECT_EQ(request.header("content-type"), "application/json");
        const auto body = json::parseObject(request.body);
        ASSERT_TRUE(body);
        const auto& device = (*body)["device"];
        // Exactly four device fields: os, hostname, hardware_uuid and os_version.
        EXPECT_EQ(device.size(), 4U);
        EXPECT_EQ(device["os"], "macOS");
        EXPECT_EQ(device["hostname"], c.expectedHost);
        EXPECT_TRUE(device["hardware_uuid"].is_string());
        EXPECT_TRUE(device["os_version"].is_string());

        const std::string csr = (*body)["csr_pem"].get<std::string>();
        std::string output;
        // openssl checks the CSR's own signature, which proves a real signed request was sent. Its
        // output is printed if the check fails.
        EXPECT_EQ(testing::opensslStatus({"req", "-noout", "-verify"}, output, csr), 0) << output;
        // The key must be on the prime256v1 curve.
        EXPECT_NE(testing::openssl({"req", "-noout", "-text"}, csr).find("prime256v1"), std::string::npos);
        const std::vector<std::pair<std::string, std::string>> subject = {{"CN", c.expectedHost}};
        // The subject holds a single CN equal to the hostname. So escaped '/', '+' and '\' in the
        // name did not split it into extra entries.
        EXPECT_EQ(subjectOf(csr), subject);
        EXPECT_FALSE(e.leftoversInTemp());

        const auto identity = json::parseObject(testing::readFile(e.identityPath()));
        ASSERT_TRUE(identity);
        const auto sent = json::parseObject(c.reply);
        // Only device_token, tenant_slug and api_url are kept. Reply fields such as device_id and
        // intermediate_pem are dropped, and tenant_slug is copied even when it is empty.
        const json::Value expected = {
            {"device_token", "tok-1"}, {"tenant_slug", (*sent)["tenant_slug"]}, {"api_url", base}};
        EXPECT_EQ(*identity, expected);
        // The file text must equal the compact dump of expected, not merely parse to the same
        // value.
        EXPECT_EQ(testing::readFile(e.identityPath()), json::dumpCompact(expected));
        struct stat st {};
        ASSERT_EQ(::stat(e.identityPath().c_str(), &st), 0);
        // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so exactly
        // 0644 is required.
        EXPECT_EQ(st.st_mode & 07777, 0644U);
        EXPECT_TRUE(e.log->contains("wrote device-identity.json (headless enroll): device=" + c.loggedDevice));
        // No captured log line may contain the API key.
        for (const auto& line : e.log->messages())
            EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
}

TEST(AppDeviceEnrollment, SubjectEscapesOnlyWhatSplitsTheName) {
    EXPECT_EQ(AppDeviceEnrollment::subjectFor("Build Mac-2.local"), "/CN=Build Mac-2.local");
    // Only '/', '+' and '\' get a backslash in front of them; spaces, dots and hyphens pass
    // through unchanged.
    EXPECT_EQ(AppDeviceEnrollment::subjectFor("a/b+c\\d"), "/CN=a\\/b\\+c\\\\d");
}

TEST(AppDeviceEnrollment, AFailingOrMissingOpensslLeavesNothingBehind) {
    // Three ways openssl can fail: the program is not found, it exits 1 with no output, or it runs
    // a script and exits 1. Each must stop before the POST.
    for (const std::string program : {"/nonexistent/openssl", "/bin/false", "marking"}) {
        SCOPED_TRACE(program);
        Enrolment e;
        e.plane.route(kEnroll, reply(200, R"({"device_token":"t","tenant_slug":"s"})"));
        e.writeConfig(e.plane.baseUrl(), kKey);
        platform::tools::ScopedToolOverride tool(platform::tools::kOpenssl,
                                                 program == "marking" ? e.markingTool() : program);
        EXPECT_FALSE(AppDeviceEnrollment::enrollIfNeeded());
        EXPECT_TRUE(e.log->contains("openssl CSR generation failed"));
        EXPECT_FALSE(e.leftoversInTemp());
        EXPECT_TRUE(e.plane.requests().empty());
        EXPECT_FALSE(std::filesystem::exists(e.identityPath()));
    }
}

TEST(AppDeviceEnrollment, AHangingOpensslIsKilledAtTheBound) {
    Enrolment e;
    e.writeConfig(e.plane.baseUrl(), kKey);
    const std::string hanging = e.sandbox.home() + "/hanging-openssl";
    // Closes its output at once and lingers: the wait must hold its bound all the same.
    testing::writeFile(hanging, "#!/bin/sh\nexec >/dev/null 2>&1\nexec sleep 30\n");
    std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
    platform::tools::ScopedToolOverride tool(platform::tools::kOpenssl, hanging);
    AppDeviceEnrollment::Options options;
    // A 300 ms bound instead of the default. The test would last the full 30 s sleep if the wait
    // followed the child until it exits.
    options.toolTimeout = 300ms;
    EXPECT_FALSE(AppDeviceEnrollment::enrollIfNeeded(options));
    EXPECT_TRUE(e.log->contains("openssl CSR generation failed"));
    // Scratch files are removed even when the child had to be killed.
    EXPECT_FALSE(e.leftoversInTemp());
}

// Every unusable reply ends in its line and writes nothing. A token or tenant that would break
// a header line, and a reply longer than any enrolment needs, are refused on arrival, so the
// agents never get them to send.
TEST(AppDeviceEnrollment, UnusableRepliesWriteNothing) {
    const std::string noToken = "enroll POST returned no device_token";
    const std::string unsendable = "enroll POST returned a device_token or tenant_slug holding CR, LF or NUL";
    // The pad case puts 1 << 20 = 1,048,576 'x' characters inside a JSON string. That alone
    // reaches the cap named in its log line, and the other fields push the body past it. The case
    // then ends in the no-device_token line.
    const struct {
        const char* what;
        FixtureReply answer;
        std::string line;
        std::optional<std::string> before;  // a line logged ahead of it
    } cases[] = {
        {"HTTP 500", reply(500, R"({"device_token":"t","tenant_slug":"s"})"), noToken, "enroll POST HTTP 500"},
        {"empty device_token", reply(200, R"({"device_token":"","tenant_slug":"s"})"), noToken, std::nullopt},
        {"no tenant_slug", reply(200, R"({"device_token":"t"})"), noToken, std::nullopt},
        {"tenant_slug not a string", reply(200, R"({"device_token":"t","tenant_slug":null})"), noToken, std::nullopt},
        {"not an object", reply(200, R"(["t"])"), noToken, std::nullopt},
        {"CR LF in the token", reply(200, R"({"device_token":"t\r\nX-Injected: yes","tenant_slug":"s"})"), unsendable,
         std::nullopt},
        {"LF in the tenant", reply(200, R"({"device_token":"t","tenant_slug":"s\nX-Injected: yes"})"), unsendable,
         std::nullopt},
        {"NUL in the token", reply(200, R"({"device_token":"t\u0000X-Injected: yes","tenant_slug":"s"})"), unsendable,
         std::nullopt},
        {"past the cap",
         reply(200, R"({"device_token":"t","tenant_slug":"s","pad":")" + std::string(1 << 20, 'x') + "\"}"), noToken,
         "enroll POST error: response body larger than 1048576 bytes; the transfer was ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Enrolment e;
        e.plane.route(kEnroll, c.answer);
        e.writeConfig(e.plane.baseUrl(), kKey);
        EXPECT_FALSE(AppDeviceEnrollment::enrollIfNeeded());
        const auto messages = e.log->messages();
        // std::find compares whole log lines, so each case pins its exact message.
        const auto line = std::find(messages.begin(), messages.end(), c.line);
        ASSERT_NE(line, messages.end());
        if (c.before) {
            // A missing earlier line gives end(), which is never less than a found line, so that
            // case fails as well.
            EXPECT_LT(std::find(messages.begin(), messages.end(), *c.before), line);
        }
        EXPECT_FALSE(std::filesystem::exists(e.identityPath()));
        EXPECT_FALSE(e.leftoversInTemp());
    }
}

TEST(AppDeviceEnrollment, ALateReplyIsDroppedAndWritesNothing) {
    Enrolment e;
    // The reply comes 1500 ms late, well past the 300 ms wait set below.
    e.plane.route(kEnroll, reply(200, R"({"device_token":"late","tenant_slug":"s"})", 1500));
    e.writeConfig(e.plane.baseUrl(), kKey);
    AppDeviceEnrollment::Options options;
    options.wait = 300ms;
    EXPECT_FALSE(AppDeviceEnrollment::enrollIfNeeded(options));
    EXPECT_TRUE(e.log->contains("enroll POST returned no device_token"));
    // Sleeping past the delay lets the late reply arrive. The identity must still not appear
    // afterwards.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(e.identityPath()));
}

TEST(AppDeviceEnrollment, TheRealWaitDropsAReplyLaterThan25Seconds) {
    Enrolment e;
    e.plane.route(kEnroll, reply(200, R"({"device_token":"late","tenant_slug":"s"})", 26000));
    e.writeConfig(e.plane.baseUrl(), kKey);
    // Default options, so the built-in wait must give up before the 26 s reply. This test takes
    // about 25 s plus the 1.5 s sleep.
    EXPECT_FALSE(AppDeviceEnrollment::enrollIfNeeded());
    EXPECT_TRUE(e.log->contains("enroll POST returned no device_token"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(e.identityPath()));
}

}  // namespace
}  // namespace app_device_enrollment_test
}  // namespace tervix::app
