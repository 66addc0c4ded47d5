// The Trouble tab of the real window application: the profile file it shows with its keys
// masked, the Cowork watcher service as the (stand-in) tvx tool reports it, a restart that runs
// the tool twice in order, and the doctor's text on the Setup tab's pill. Read and pressed
// through the UI probe.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/OffscreenWindowEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UiProbeClient.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace trouble_tab_program_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::UiProbeClient;

const std::string kProgram = (tervix::testing::binDir() + "/../Tervix Setup.app/Contents/MacOS/Tervix Setup");

std::string artefact(const std::string& name) {
    std::filesystem::create_directories((tervix::testing::artefactDir() + "/window"));
    return (tervix::testing::artefactDir() + "/window/") + name + ".png";
}

std::string fileOrEmpty(const std::string& path) {
    return std::filesystem::exists(path) ? testing::readFile(path) : "";
}

TEST(TroubleTabProgram, ShowsMaskedConfigAndTheToolsServiceAndRestartsItInOrder) {
    testing::Sandbox sandbox;
    const std::string tervix = sandbox.home() + "/.tervix";
    testing::writeFile(tervix + "/config",
                       "[connect]\napi_url = http://127.0.0.1:9\napi_key = tvx_sk_E2eSecretKey0123456789\n"
                       "[cursor]\napi_key = \"otherFormSecret42\"\napi_url = http://127.0.0.1:9\n");
    ::chmod((tervix + "/config").c_str(), 0600);
    // The install log's folder, as on a real machine.
    std::filesystem::create_directories(sandbox.hostPath("/tmp"));
    const std::string bin = sandbox.hostPath("/usr/local/bin");
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file((tervix::testing::sourceDir() + "/tests/App/Resources/tvx"), bin + "/tvx");
    testing::writeFile(bin + "/tvx-status", "Running (pid 4242)\n");

    const std::string socket = sandbox.home() + "/probe.sock";
    const std::vector<std::string> env = testing::offscreenWindowEnvironment(sandbox, socket);
    const testing::BackgroundProcess setup({kProgram}, sandbox.home(), env);
    ASSERT_TRUE(setup.started());
    UiProbeClient probe(socket);
    ASSERT_TRUE(probe.connect(30s)) << "the application never served its UI probe";
    ASSERT_TRUE(probe.waitFor(
        "tabs", [](const json& reply) { return reply.value("selected", json()) == "Setup"; }, 30s));

    // The doctor finds no profile with hooks of ours, and its text reaches the pill (or the
    // pill's own text for a machine with nothing wired, once the Setup tab was drawn again).
    const auto pill = probe.waitFor(
        "texts",
        [](const json& reply) {
            return UiProbeClient::showsText(reply, "Not set up") ||
                   UiProbeClient::showsText(reply, "Paste an API key to get started");
        },
        30s);
    ASSERT_TRUE(pill);
    EXPECT_TRUE(UiProbeClient::showsText(*pill, "Not set up") ||
                UiProbeClient::showsText(*pill, "Paste an API key to get started"))
        << *pill;
    EXPECT_FALSE(UiProbeClient::showsText(*pill, "All systems go — events are flowing")) << *pill;

    ASSERT_EQ(probe.request("select Trouble").value_or(json()).value("selected", json()), "Trouble");
    const auto tab = probe.waitFor(
        "texts", [](const json& reply) { return UiProbeClient::showsText(reply, "Running (pid 4242)"); }, 20s);
    ASSERT_TRUE(tab);
    for (const char* shown : {"HEALTH CHECK", "CONFIG (~/.tervix/config)", "PROFILES", "COWORK WATCHER SERVICE",
                              "NUCLEAR RESET", "Re-run diagnostics", "Copy diagnostics", "Restart watcher", "Uninstall",
                              "Remove all Tervix integration", "Running (pid 4242)"})
        EXPECT_TRUE(UiProbeClient::showsText(*tab, shown)) << shown << " in " << *tab;
    // The CONFIG card: the file with nothing of a key past our prefix. (The profile cards show a
    // key's first eight and last four characters.)
    const auto config = UiProbeClient::textsContaining(*tab, "api_key = ");
    ASSERT_EQ(config.size(), 1u) << *tab;
    const std::string configText = config[0].value("text", "");
    EXPECT_NE(configText.find("api_key = tvx_sk_••••\n"), std::string::npos) << configText;
    EXPECT_NE(configText.find("api_key = \"••••\"\n"), std::string::npos) << configText;
    for (const char* secret : {"E2eSe", "Key01", "56789", "other", "Secret42"})
        EXPECT_EQ(configText.find(secret), std::string::npos) << secret << " in " << configText;
    EXPECT_TRUE(probe.request("grab " + artefact("program-trouble")).value_or(json())["ok"] == true);

    const auto clicked = probe.request("click Restart watcher");
    ASSERT_TRUE(clicked);
    EXPECT_EQ((*clicked)["ok"], true) << *clicked;
    const std::string calls = bin + "/tvx-calls";
    ASSERT_TRUE(testing::waitFor(
        [&] { return fileOrEmpty(calls).find("end cowork service install") != std::string::npos; }, 20s))
        << fileOrEmpty(calls);
    const std::string order = fileOrEmpty(calls);
    EXPECT_LT(order.find("end cowork service uninstall"), order.find("begin cowork service install")) << order;
    const std::string log = fileOrEmpty(sandbox.hostPath("/tmp/tervix-install-debug.log"));
    const size_t uninstall = log.find("RUN  " + bin + "/tvx cowork service uninstall\n");
    const size_t install = log.find("RUN  " + bin + "/tvx cowork service install\n");
    ASSERT_NE(uninstall, std::string::npos) << log;
    ASSERT_NE(install, std::string::npos) << log;
    EXPECT_LT(uninstall, install) << log;
    EXPECT_EQ(log.find("E2eSecretKey"), std::string::npos);
}

}  // namespace
}  // namespace trouble_tab_program_test
}  // namespace tervix::app
