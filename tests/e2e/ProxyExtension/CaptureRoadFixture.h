#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Json/Json.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpstreamCertificates.h"
#include "tests/support/WaitFor.h"

namespace tervix::testing {

// The capture road with real peers: the extension program with its loopback port driver, a
// local TLS server for api.openai.com that the test gives its routes, and a fixture control
// plane that accepts capture batches. Everything is stopped when the test ends, however it ends.
class CaptureRoadFixture : public ::testing::Test {
protected:
    static constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";
    static constexpr const char* kApiKey = "k-capture-road";

    void SetUp() override {
        upstreamCerts = makeUpstreamCertificates(dir.path(), {"DNS:api.openai.com"});
        ASSERT_FALSE(upstreamCerts.caPath.empty());
        upstream = std::make_unique<httplib::SSLServer>(upstreamCerts.certPath.c_str(), upstreamCerts.keyPath.c_str());
    }

    void TearDown() override {
        extension_.reset();
        upstream->stop();
        if (serving_.joinable()) serving_.join();
    }

    // Serves the routes set on `upstream`, then starts the extension in front of it; the
    // capture policy selects api.openai.com.
    void start() {
        using namespace std::chrono_literals;
        const int upstreamPort = upstream->bind_to_any_port("127.0.0.1");
        ASSERT_GT(upstreamPort, 0);
        serving_ = std::thread([this] { upstream->listen_after_bind(); });

        FixtureReply accepted;
        accepted.body = "{}";
        controlPlane.route(kCaptures, accepted);
        std::filesystem::create_directories(sandbox.hostPath("/private/tmp/dev.tervix.setup"));
        ::chmod(sandbox.hostPath("/private/tmp/dev.tervix.setup").c_str(), 0755);
        writeStateFile("capture-policy.json", R"({"enabled":true,"intercept_hosts":["api.openai.com"]})", 0644);
        writeStateFile("enroll-config.json",
                       R"({"api_url":")" + controlPlane.baseUrl() + R"(","api_key":")" + kApiKey + R"("})", 0600);

        auto environment = sandbox.childEnvironment();
        const std::string portFile = dir / "port";
        environment.push_back("TERVIX_NE_DRIVER=inprocess-portmap");
        environment.push_back("TERVIX_NE_PORTMAP_REMOTE=127.0.0.1:" + std::to_string(upstreamPort));
        environment.push_back("TERVIX_NE_PORTMAP_PORT_FILE=" + portFile);
        environment.push_back("SSL_CERT_FILE=" + upstreamCerts.caPath);  // the extension's upstream trust
        extension_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{tervix::testing::binDir() + "/TervixProxyExtension"}, "", environment);
        ASSERT_TRUE(extension_->started());

        caPem = sandbox.hostPath("/private/tmp/dev.tervix.setup/ca.pem");
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(portFile) && std::filesystem::exists(caPem); }, 30s));
        proxyPort = readFile(portFile);
    }

    // curl's options that send api.openai.com to the extension and trust its authority.
    [[nodiscard]] std::vector<std::string> throughExtension() const {
        return {"--cacert", caPem, "--connect-to", "api.openai.com:443:127.0.0.1:" + proxyPort};
    }

    // Every capture record of every batch posted so far.
    [[nodiscard]] std::vector<platform::json::Value> captures() const {
        std::vector<platform::json::Value> out;
        for (const auto& post : controlPlane.requestsTo(kCaptures)) {
            auto batch = platform::json::parseObject(post.body);
            if (!batch || !(*batch)["captures"].is_array()) continue;
            for (const auto& record : (*batch)["captures"])
                out.push_back(record);
        }
        return out;
    }

    Sandbox sandbox;
    TempDir dir;
    UpstreamCertificates upstreamCerts;
    std::unique_ptr<httplib::SSLServer> upstream;
    FixtureControlPlane controlPlane;
    std::string caPem;
    std::string proxyPort;

private:
    void writeStateFile(const std::string& name, const std::string& text, mode_t mode) const {
        const std::string path = sandbox.hostPath("/private/tmp/dev.tervix.setup/" + name);
        writeFile(path, text);
        ::chmod(path.c_str(), mode);
    }

    std::unique_ptr<BackgroundProcess> extension_;
    std::thread serving_;
};

}  // namespace tervix::testing
