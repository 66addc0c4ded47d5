// The Guard and Catalog tabs of the real window application, fed by the real writers: the
// policy poller against the fixture control plane, then the application's own policy mirror and
// catalog syncer. What the tabs show is read, and their buttons pressed, through the UI probe.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "App/Provisioning/PolicyBridge.h"
#include "App/Tabs/Catalog/CatalogTabModel.h"
#include "App/Tabs/Guard/GuardTabModel.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/OffscreenWindowEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UiProbeClient.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace inspection_tabs_program_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FixtureReply;
using testing::RecordedRequest;
using testing::UiProbeClient;

const std::string kProgram = (tervix::testing::binDir() + "/../Tervix Setup.app/Contents/MacOS/Tervix Setup");
constexpr const char* kPoll = "/api/tervix/v1/connect/guard-config/";
constexpr const char* kEffective = "/api/tervix/v1/guard/effective/";
constexpr const char* kCatalog = "/api/tervix/v1/endpoint/catalog/";

// The longest of the tabs' file watcher intervals (the effective file's and the catalog's), and
// what a loaded machine adds to it.
constexpr auto kWatchInterval = 5s;
constexpr auto kSlack = 15s;

// As the control plane sends them: the policy with its tag, the merged settings with their
// origins, and a catalog with one entry of each source.
constexpr const char* kPolicy =
    R"({"agent_slug":"acme-agent","etag":"g-7","policy_version":7,"block_domains":["chat.blocked.test",)"
    R"("api.blocked.test"],"block_processes":["leaky"],"redirect_rules":[{"from":"a"},{"from":"b"},{"from":"c"}],)"
    R"("config":{"mode":"enforce"},"claude_code_hooks":{"enabled":true}})";
constexpr const char* kEffectiveBody =
    R"({"agent_slug":"acme-agent","etag":"g-7","policy_version":7,"effective":{"mode":"enforce","level":2},)"
    R"("origins":{"mode":"agent","level":"tenant","extra":"team","timeout":"default"}})";
constexpr const char* kCatalogBody =
    R"({"entries":[{"service_name":"Acme Chat","domain":"chat.acme.test","source":"tenant_only"},)"
    R"({"service_name":"Beta Code","domain":"code.beta.test","source":"tenant_override"},)"
    R"({"service_name":"Gamma Search","domain":"search.gamma.test"}]})";

std::string artefact(const std::string& name) {
    std::filesystem::create_directories((tervix::testing::artefactDir() + "/window"));
    return (tervix::testing::artefactDir() + "/window/") + name + ".png";
}

FixtureReply answer(const char* body) {
    FixtureReply reply;
    reply.body = body;
    return reply;
}

bool selected(UiProbeClient& probe, const std::string& title) {
    const auto reply = probe.request("select " + title);
    return reply && reply->value("selected", json()) == title;
}

TEST(InspectionTabsProgram, TheTabsShowWhatTheRealWritersWroteAndFetchAsksTheControlPlaneOnce) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    // The first poll gets the policy; once the poller holds its tag, it is told nothing changed.
    plane.route(kPoll, [](const RecordedRequest& request) {
        FixtureReply reply;
        if (request.header("If-None-Match") == R"("g-7")") {
            reply.status = 304;
            reply.delayMs = 1000;
        } else {
            reply.body = kPolicy;
        }
        return reply;
    });
    plane.route(kEffective, answer(kEffectiveBody));
    plane.route(kCatalog, answer(kCatalogBody));
    plane.route("/api/v1/connect/agents/", answer("[]"));

    const std::string tervix = sandbox.home() + "/.tervix";
    testing::writeFile(tervix + "/config",
                       "[connect]\napi_url = " + plane.baseUrl() + "\napi_key = k-e2e\nagent_slug = acme-agent\n");
    ::chmod((tervix + "/config").c_str(), 0600);

    // The poller first: the user's policy and merged settings exist before the window opens.
    auto pollerEnvironment = sandbox.childEnvironment();
    pollerEnvironment.emplace_back("TERVIX_API_KEY=set");
    const testing::BackgroundProcess poller({(tervix::testing::binDir() + "/TervixPolicyDaemon")}, "",
                                            pollerEnvironment);
    ASSERT_TRUE(poller.started());
    ASSERT_TRUE(testing::waitFor(
        [&] {
            return std::filesystem::exists(tervix + "/policy.json") &&
                   std::filesystem::exists(tervix + "/guard-effective.json");
        },
        30s))
        << "the poller never wrote the policy and the merged settings";

    const std::string socket = sandbox.home() + "/probe.sock";
    const std::vector<std::string> env = testing::offscreenWindowEnvironment(sandbox, socket);
    const testing::BackgroundProcess setup({kProgram}, sandbox.home(), env);
    ASSERT_TRUE(setup.started());
    UiProbeClient probe(socket);
    ASSERT_TRUE(probe.connect(30s)) << "the application never served its UI probe";
    const auto shell = probe.waitFor(
        "tabs", [](const json& reply) { return reply.value("selected", json()) == "Setup"; }, 30s);
    ASSERT_TRUE(shell) << "no reply to tabs";
    ASSERT_EQ(shell->value("selected", json()), "Setup") << *shell;

    // Guard: the mirror the application copied into the state folder, and the merged settings.
    ASSERT_TRUE(selected(probe, "Guard"));
    const auto guard = probe.waitFor(
        "texts",
        [](const json& reply) {
            return UiProbeClient::showsText(reply, "acme-agent") && UiProbeClient::showsText(reply, "7") &&
                   UiProbeClient::showsText(reply, "g-7") && UiProbeClient::showsText(reply, "\u2068AGENT\u2069 · 1");
        },
        kWatchInterval + kSlack);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(UiProbeClient::showsText(*guard, "acme-agent")) << *guard;
    EXPECT_TRUE(UiProbeClient::showsText(*guard, "7")) << *guard;
    EXPECT_TRUE(UiProbeClient::showsText(*guard, "g-7")) << *guard;
    EXPECT_TRUE(UiProbeClient::showsText(*guard, "\u2068AGENT\u2069 · 1")) << *guard;
    EXPECT_EQ(testing::readFile(sandbox.hostPath(kGuardPolicyPath)), kPolicy);
    EXPECT_TRUE(probe.request("grab " + artefact("program-guard")).value_or(json())["ok"] == true);

    // Catalog: what the application's own syncer fetched at launch.
    ASSERT_TRUE(selected(probe, "Catalog"));
    const auto catalog = probe.waitFor(
        "texts",
        [](const json& reply) {
            return UiProbeClient::showsText(reply, "Acme Chat") && UiProbeClient::showsText(reply, "Beta Code") &&
                   UiProbeClient::showsText(reply, "Gamma Search");
        },
        kWatchInterval + kSlack);
    ASSERT_TRUE(catalog);
    for (const char* shown :
         {"Acme Chat", "chat.acme.test", "TENANT", "Beta Code", "OVERRIDE", "Gamma Search", "SYSTEM", "3"})
        EXPECT_TRUE(UiProbeClient::showsText(*catalog, shown)) << shown << " in " << *catalog;
    EXPECT_EQ(testing::readFile(sandbox.hostPath(kCatalogFilePath)), kCatalogBody);
    EXPECT_TRUE(probe.request("grab " + artefact("program-catalog")).value_or(json())["ok"] == true);

    // One press of "Fetch from cloud", one catalog request, once the launch's own sync is done.
    const auto catalogRequests = [&] { return plane.requestsTo(kCatalog).size(); };
    ASSERT_EQ(catalogRequests(), 1u) << "the launch should sync the catalog once";
    const auto reply = probe.request("click Fetch from cloud");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true) << *reply;
    EXPECT_TRUE(testing::waitFor([&] { return catalogRequests() == 2; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(catalogRequests(), 2u);
    const auto fetched = plane.requestsTo(kCatalog).back();
    EXPECT_EQ(fetched.method, "GET");
    EXPECT_EQ(fetched.header("x-tvx-key"), "k-e2e");

    // Return fetches only while the Catalog tab is the one shown.
    ASSERT_TRUE(selected(probe, "Guard"));
    EXPECT_EQ(probe.request("key Return").value_or(json())["ok"], true);
    ASSERT_TRUE(selected(probe, "Catalog"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(catalogRequests(), 2u);
    EXPECT_EQ(probe.request("key Return").value_or(json())["ok"], true);
    EXPECT_TRUE(testing::waitFor([&] { return catalogRequests() == 3; }, 10s));
}

}  // namespace
}  // namespace inspection_tabs_program_test
}  // namespace tervix::app
