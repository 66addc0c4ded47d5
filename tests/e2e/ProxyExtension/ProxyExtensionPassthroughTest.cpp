#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

// A private CA and a server certificate for relay.test, made by the openssl tool.
void makeCertificates(const testing::TempDir& dir) {
    const auto run = [](const std::vector<std::string>& argv) {
        const auto result = testing::runChild(argv);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    };
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir / "ca.key", "-out", dir / "ca.pem", "-days", "1", "-subj", "/CN=Relay Test CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=relay.test"});
    testing::writeFile(dir / "ext.cnf", "subjectAltName=DNS:relay.test\n");
    run({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
         "-CAcreateserial", "-out", dir / "server.pem", "-days", "1", "-extfile", dir / "ext.cnf"});
}

// The extension program, running until the test ends.
class RunningExtension {
public:
    explicit RunningExtension(const std::vector<std::string>& environment) {
        const std::string program = tervix::testing::binDir() + "/TervixProxyExtension";
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
        std::vector<char*> envp;
        for (const auto& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    }
    ~RunningExtension() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

TEST(ProxyExtensionPassthrough, CurlThroughTheExtensionVerifiesTheServersOwnCertificate) {
    testing::Sandbox sandbox;
    testing::TempDir dir;
    makeCertificates(dir);

    httplib::SSLServer server((dir / "server.pem").c_str(), (dir / "server.key").c_str());
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("relayed page", "text/plain");
    });
    const int serverPort = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(serverPort, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    auto environment = sandbox.childEnvironment();
    const auto portFile = dir / "port";
    environment.push_back("TERVIX_NE_DRIVER=inprocess-portmap");
    environment.push_back("TERVIX_NE_PORTMAP_REMOTE=127.0.0.1:" + std::to_string(serverPort));
    environment.push_back("TERVIX_NE_PORTMAP_PORT_FILE=" + portFile);
    RunningExtension extension(environment);
    ASSERT_TRUE(extension.started());
    for (int i = 0; i < 1000 && !std::filesystem::exists(portFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto proxyPort = testing::readFile(portFile);
    ASSERT_FALSE(proxyPort.empty());

    const auto result =
        testing::runChild({"curl", "-sS", "--max-time", "20", "--cacert", dir / "ca.pem", "--connect-to",
                           "relay.test:443:127.0.0.1:" + proxyPort, "https://relay.test/"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "relayed page");

    const auto diag = testing::readFile(sandbox.hostPath("/private/tmp/dev.tervix.setup/diag.log"));
    EXPECT_NE(diag.find("[proxy] setTunnelNetworkSettings applied err=nil rules=1"), std::string::npos) << diag;

    server.stop();
    serving.join();
}

}  // namespace
}  // namespace tervix
