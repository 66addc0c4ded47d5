/*
 * Tests CatalogSyncer against a fixture control plane in a sandbox. The bundle's settings.json
 * points the default api_url at the fixture, and the catalog endpoint answers with kCatalog unless
 * a test routes it differently. Each test supplies credentials through the enrolment file or
 * keychain accounts, then drives init() with syncBlocking(), syncOnce() or start(). It checks the
 * recorded requests, the stored catalog file and its modes, and the captured log lines. Failure
 * cases check that an earlier catalog file stays byte for byte, and the timer test steps a
 * ManualScheduler instead of waiting.
 */
#include "App/Provisioning/CatalogSyncer.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/SignIn/KeychainStore.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Shared/DomainCatalog.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/StallingServer.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace catalog_syncer_test {
namespace {

using namespace std::chrono_literals;
using testing::FixtureControlPlane;
using testing::FixtureReply;
namespace json = platform::json;

// Path the sync requests, appended to the base URL; a base ending in "/" gives "//api/…", as one
// case below shows.
constexpr const char* kEndpoint = "/api/tervix/v1/endpoint/catalog/";
// Exact log line for the case where neither the enrolment file nor any keychain account yields a
// usable credential.
constexpr const char* kNoCredential =
    "No tenant credential (keychain or managed config) — skipping catalog sync (extension uses baseline)";
// Two entries and a version, with a newline between the entries: the stored file is compared to
// this exact text, so any reformatting by the syncer would show, and the count of 2 appears in the
// success log line.
constexpr const char* kCatalog = R"({"entries": [{"service_name":"Acme AI","domain":"acme-ai.test","tag":"chat"},)"
                                 "\n"
                                 R"(  {"service_name":"Beta","domain":"beta.test","source":"tenant"}], "version": 3})";
// Entries are not examined: one without service_name is stored as it is, the readers decide.
constexpr const char* kNamelessCatalog = R"({"entries":[{"domain":"noname.test"}]})";

// Builds a keychain credential; legacyApiKey stays empty unless given, and where it is set it wins
// over the token.
KeychainStore::ToolCredential credential(std::string token, std::string apiURL,
                                         std::optional<std::string> legacy = std::nullopt) {
    KeychainStore::ToolCredential c;
    c.token = std::move(token);
    c.apiURL = std::move(apiURL);
    c.legacyApiKey = std::move(legacy);
    return c;
}

// Returns only the permission bits (mask 07777), so results compare directly with 0644 or 0755; a
// failed stat is reported and yields 0 from the zero-initialised struct.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Per-test fixture: sandboxed filesystem and keychain, a fixture control plane, a captured log,
// and a bundle root whose settings name the plane as the default control plane.
class CatalogSync : public ::testing::Test {
protected:
    // The log sink is set first so that anything logged during setup is captured. The settings
    // file must exist before the bundle root is installed and globals are reset, so the default
    // api_url read afterwards is the plane's.
    void SetUp() override {
        platform::setLogSink(log);
        // The built-in default control plane is the fixture, through the bundle's settings.
        const std::string bundle = sandbox.root() + "/Tervix Setup.app";
        std::filesystem::create_directories(bundle + "/Contents/Resources");
        testing::writeFile(bundle + "/Contents/Resources/settings.json",
                           json::dumpCompact(json::Value{{"api_url", plane.baseUrl()}}));
        bundleRoot = std::make_unique<platform::bundle::ScopedBundleRoot>(bundle);
        resetGlobalsForTesting();
        plane.route(kEndpoint, reply(200, kCatalog));
    }
    // Detaches the sink so later tests do not write into this fixture's log.
    void TearDown() override { platform::setLogSink(nullptr); }

    // Creates the state folder first, so every test that writes an enrolment file also has the
    // folder in place.
    void writeEnrollConfig(const json::Value& config) const {
        std::filesystem::create_directories(stateDir());
        testing::writeFile(sandbox.hostPath(ManagedConfigBridge::kEnrollConfigPath), json::dumpCompact(config));
    }
    // Host path of the sandboxed state folder that holds the enrolment file and the stored
    // catalog.
    [[nodiscard]] std::string stateDir() const { return sandbox.hostPath("/private/tmp/dev.tervix.setup"); }
    [[nodiscard]] std::string catalogPath() const { return sandbox.hostPath(CatalogSyncer::kCatalogPath); }
    [[nodiscard]] std::string logText() const { return app::logText(*log); }

    AppSandbox sandbox;
    FixtureControlPlane plane;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    // Held by pointer because it can only be built in SetUp, once the bundle folder and its
    // settings exist.
    std::unique_ptr<platform::bundle::ScopedBundleRoot> bundleRoot;
};

TEST_F(CatalogSync, CredentialSourcesDecideTheUrlAndTheKey) {
    struct Case {
        const char* name;
        std::optional<json::Value> enrollConfig;
        std::vector<std::pair<const char*, KeychainStore::ToolCredential>> keychain;
        // Where the request is expected to go; it differs from kEndpoint only in the doubled-slash
        // case.
        const char* expectedKey;  // nullptr: no request at all
        const char* expectedPath = kEndpoint;
    };
    const std::string base = plane.baseUrl();
    // Traced cases: a managed key without api_url uses the bundle default. base+"/" plus the
    // endpoint gives "//api/…". An empty managed key falls to the keychain, where claude-code's
    // legacy key beats its token. cowork is chosen over connect whatever order they were saved in,
    // and its empty apiURL falls back to the default. A first account with an empty token stops
    // the search even though connect is usable.
    const std::vector<Case> cases{
        {"managed key without api_url uses the default", json::Value{{"api_key", "k-managed"}}, {}, "k-managed"},
        {"managed api_url ending in a slash doubles it",
         json::Value{{"api_key", "k-managed"}, {"api_url", base + "/"}},
         {},
         "k-managed",
         "//api/tervix/v1/endpoint/catalog/"},
        {"empty managed key falls to the keychain; the legacy key wins",
         json::Value{{"api_key", ""}, {"api_url", base}},
         {{"claude-code", credential("tok-cc", base, "legacy-cc")}, {"connect", credential("tok-connect", "")}},
         "legacy-cc"},
        {"keychain order: cowork before connect",
         std::nullopt,
         {{"connect", credential("tok-connect", base)}, {"claude-cowork", credential("tok-cowork", "")}},
         "tok-cowork"},
        {"an unusable first credential ends the search",
         std::nullopt,
         {{"claude-code", credential("", base)}, {"connect", credential("tok-connect", base)}},
         nullptr},
        {"nothing at all", std::nullopt, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the enrolment file and any catalog stored by the previous case.
        std::filesystem::remove_all(stateDir());
        // Clears all three accounts so no credential leaks from one case into the next.
        for (const char* account : {"claude-code", "claude-cowork", "connect"})
            ASSERT_TRUE(KeychainStore::remove(account));
        if (c.enrollConfig) writeEnrollConfig(*c.enrollConfig);
        for (const auto& [account, stored] : c.keychain)
            ASSERT_TRUE(KeychainStore::save(account, stored));
        // Gives the doubled-slash path a 200 answer so that case can store its catalog.
        plane.route("//api/tervix/v1/endpoint/catalog/", reply(200, kCatalog));
        // Drops requests recorded by earlier cases; the routes stay, as the checks below rely on
        // them.
        plane.clear();
        log->clear();

        // syncBlocking returns true even when nothing is fetched, so the outcome is judged from
        // the requests, the log and the file.
        EXPECT_TRUE(CatalogSyncer::init()->syncBlocking());
        const auto requests = plane.requests();
        if (c.expectedKey == nullptr) {
            EXPECT_TRUE(requests.empty());
            // Without a credential the sync logs the skip line and neither asks the plane nor
            // creates a file.
            EXPECT_TRUE(log->contains(kNoCredential)) << logText();
            EXPECT_FALSE(std::filesystem::exists(catalogPath()));
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << logText();
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, c.expectedPath);
        // The chosen key travels in the X-Tvx-Key header of a single GET.
        EXPECT_EQ(requests[0].header("X-Tvx-Key"), c.expectedKey);
        EXPECT_TRUE(std::filesystem::exists(catalogPath()));
    }
}

TEST_F(CatalogSync, AGoodAnswerIsStoredByteForByteInANewFolderAndLoads) {
    // No enrolment file, so no folder yet: the keychain's credential is used.
    ASSERT_TRUE(KeychainStore::save("connect", credential("tok-1", plane.baseUrl())));
    // No folder yet, so the syncer itself must create it with mode 0755.
    ASSERT_FALSE(std::filesystem::exists(stateDir()));
    EXPECT_TRUE(CatalogSyncer::init()->syncBlocking());
    EXPECT_EQ(testing::readFile(catalogPath()), kCatalog);
    EXPECT_EQ(modeOf(catalogPath()), 0644u);
    EXPECT_EQ(modeOf(stateDir()), 0755u);
    // The log names the sandbox-relative path and the entry count, 2 for kCatalog.
    EXPECT_TRUE(log->contains("Catalog synced — 2 entries → /private/tmp/dev.tervix.setup/catalog.json")) << logText();

    DomainCatalog catalog(catalogPath());
    // A subdomain matches an entry by its parent domain: "api.acme-ai.test" matches
    // "acme-ai.test".
    const auto match = catalog.match("api.acme-ai.test");
    ASSERT_TRUE(match.has_value()) << logText();
    EXPECT_EQ(match->service, "Acme AI");
    EXPECT_FALSE(catalog.match("api.openai.com").has_value()) << "the file replaces the baseline";

    // A second sync overwrites the stored file with the new answer unchanged, even though its
    // entry has no service_name.
    plane.route(kEndpoint, reply(200, kNamelessCatalog));
    EXPECT_TRUE(CatalogSyncer::init()->syncBlocking());
    EXPECT_EQ(testing::readFile(catalogPath()), kNamelessCatalog);
}

TEST_F(CatalogSync, FailuresLeaveTheLastCatalogInPlace) {
    struct Case {
        const char* name;
        FixtureReply answer;
        const char* line;
    };
    // Rejected shapes are: an empty entries array, a non-object among the entries, and a top-level
    // array. Statuses 401 and 500 are logged with their codes, and an empty 200 body is logged as
    // a status-200 fetch failure.
    const std::vector<Case> cases{
        {"empty entries", reply(200, R"({"entries":[]})"), "Catalog response did not parse as expected JSON shape"},
        {"a string among the entries", reply(200, R"({"entries":[{"domain":"a.test"},"b.test"]})"),
         "Catalog response did not parse as expected JSON shape"},
        {"not an object", reply(200, R"([{"domain":"a.test"}])"),
         "Catalog response did not parse as expected JSON shape"},
        {"refused key", reply(401, R"({"detail":"Invalid API key"})"), "Catalog fetch returned status 401"},
        {"server error", reply(500, kCatalog), "Catalog fetch returned status 500"},
        {"empty body", reply(200, ""), "Catalog fetch returned status 200"},
    };
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", plane.baseUrl()}});
    const std::string previous = R"({"entries":[{"service_name":"Old","domain":"old.test"}]})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten before every case so each one starts from the same known file.
        testing::writeFile(catalogPath(), previous);
        plane.route(kEndpoint, c.answer);
        log->clear();
        EXPECT_TRUE(CatalogSyncer::init()->syncBlocking());
        EXPECT_TRUE(log->contains(c.line)) << logText();
        EXPECT_EQ(testing::readFile(catalogPath()), previous);
        // No success line: failures must not be reported as a sync.
        EXPECT_FALSE(log->contains("Catalog synced"));
    }
}

TEST_F(CatalogSync, ATimedOutFetchLogsTheErrorAndStatusZero) {
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", plane.baseUrl()}});
    // The reply is held back 1500 ms, well past the 200 ms requestTimeout set below.
    plane.route(kEndpoint, reply(200, kCatalog, 1500));
    CatalogSyncer::Options options;
    options.requestTimeout = 200ms;
    EXPECT_TRUE(CatalogSyncer::init(options)->syncBlocking());
    EXPECT_TRUE(log->contains("Catalog fetch failed: ")) << logText();
    // A fetch with no HTTP answer is logged as status 0 after the error text.
    EXPECT_TRUE(log->contains("Catalog fetch returned status 0")) << logText();
    EXPECT_FALSE(std::filesystem::exists(catalogPath()));
}

// A peer that answers 200 and then a byte now and then never goes idle: the deadline ends the
// download, so the queue is free again for the next sync.
TEST_F(CatalogSync, ATricklingAnswerEndsAtTheDeadlineAndTheQueueGoesOn) {
    // A peer that keeps sending, so only the overall deadline, not an idle timeout, can end the
    // download.
    testing::StallingServer trickle(testing::StallingServer::Mode::Trickle, 50ms);
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", trickle.baseUrl()}});
    const std::string previous = R"({"entries":[{"service_name":"Old","domain":"old.test"}]})";
    testing::writeFile(catalogPath(), previous);
    CatalogSyncer::Options options;
    // deadline bounds the whole download, unlike requestTimeout in the test above.
    options.deadline = 600ms;
    auto syncer = CatalogSyncer::init(options);
    // syncOnce only queues the sync and returns, hence the wait on the log below.
    syncer->syncOnce();
    ASSERT_TRUE(testing::waitFor([&] { return log->contains("Catalog fetch returned status 0"); }, 20s)) << logText();
    EXPECT_TRUE(log->contains("Catalog fetch failed: The request timed out.")) << logText();
    // Body bytes did arrive, so the fetch was cut off mid-download, not refused.
    EXPECT_GT(trickle.bodyBytesSent(), 0u);
    EXPECT_EQ(testing::readFile(catalogPath()), previous);

    // The same syncer reads the new enrolment file on its next sync; completing it shows the queue
    // was freed.
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", plane.baseUrl()}});
    EXPECT_TRUE(syncer->syncBlocking());
    EXPECT_EQ(testing::readFile(catalogPath()), kCatalog);
}

// An answer longer than any catalog is cut off at the cap, never held whole, and never stored.
TEST_F(CatalogSync, AnEndlessAnswerIsCutOffAtTheCap) {
    testing::StallingServer endless(testing::StallingServer::Mode::Endless);
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", endless.baseUrl()}});
    EXPECT_TRUE(CatalogSyncer::init()->syncBlocking());
    // The cap is 8388608 bytes, that is 8 << 20.
    EXPECT_TRUE(log->contains("Catalog fetch failed: response body larger than 8388608 bytes")) << logText();
    EXPECT_TRUE(log->contains("Catalog fetch returned status 0")) << logText();
    EXPECT_FALSE(std::filesystem::exists(catalogPath()));
    // Less than 32 MiB was sent, so the download stopped near the cap instead of reading on.
    EXPECT_LT(endless.bodyBytesSent(), size_t{32} << 20);
}

TEST_F(CatalogSync, ABadBaseUrlIsLoggedWithoutARequest) {
    // A non-http scheme is rejected before any request is made.
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", "ftp://control.test"}});
    EXPECT_TRUE(CatalogSyncer::init()->syncBlocking());
    EXPECT_TRUE(log->contains("Bad apiURL: ftp://control.test")) << logText();
    EXPECT_TRUE(plane.requests().empty());
}

TEST_F(CatalogSync, SyncsOfOneSyncerNeverOverlap) {
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", plane.baseUrl()}});
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    // Counts handlers running at once; the 100 ms sleep keeps each request open long enough for an
    // overlap to show.
    plane.route(kEndpoint, [&](const testing::RecordedRequest&) {
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(100ms);
        inFlight.fetch_sub(1);
        return reply(200, kCatalog);
    });
    auto syncer = CatalogSyncer::init();
    syncer->syncOnce();
    syncer->syncOnce();
    // start queues one sync at once, so four in all: two syncOnce calls, start, and syncBlocking.
    syncer->start();
    // Queued behind the three above: returns only once all four have finished.
    EXPECT_TRUE(syncer->syncBlocking());
    EXPECT_EQ(plane.requests().size(), 4u);
    EXPECT_EQ(log->count("Catalog synced"), 4u);
    EXPECT_FALSE(overlapped);
}

TEST_F(CatalogSync, AReleasedSyncerRunsNoQueuedSync) {
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", plane.baseUrl()}});
    // Each answer is held back 300 ms, so the first sync is still running when the syncer is
    // released.
    plane.route(kEndpoint, reply(200, kCatalog, 300));
    auto syncer = CatalogSyncer::init();
    syncer->syncOnce();  // in progress when the syncer is released: it finishes
    syncer->syncOnce();  // still queued: never runs
    // Releasing only after the first request has reached the plane makes sure that one is in
    // progress.
    ASSERT_TRUE(testing::waitFor([&] { return plane.requests().size() == 1; }, 10s));
    syncer.reset();
    ASSERT_TRUE(testing::waitFor([&] { return log->contains("Catalog synced"); }, 10s));
    // Gives a queued sync time to show up if it were going to run.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(plane.requests().size(), 1u);
}

TEST_F(CatalogSync, StartSyncsAtOnceAndThenEverySixHours) {
    writeEnrollConfig({{"api_key", "k-1"}, {"api_url", plane.baseUrl()}});
    platform::ManualScheduler clock;
    CatalogSyncer::Options options;
    options.scheduler = &clock;
    auto syncer = CatalogSyncer::init(options);
    syncer->start();
    // Each call adds one request of its own. Trace: start plus this call gives 2; 6h−1ms fires no
    // timer, giving 3; the last 1ms fires it, giving 3+1+1=5; another 6h gives 7.
    const auto requests = [&] {
        (void)syncer->syncBlocking();  // drains the queue; adds one request of its own
        return plane.requests().size();
    };
    EXPECT_EQ(requests(), 2u);
    clock.advance(6h - 1ms);
    EXPECT_EQ(requests(), 3u);
    clock.advance(1ms);
    EXPECT_EQ(requests(), 5u);
    clock.advance(6h);
    EXPECT_EQ(requests(), 7u);
    // The timer dies with the syncer.
    syncer.reset();
    clock.advance(6h);
    // No timer is left pending once the syncer is gone.
    EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace catalog_syncer_test
}  // namespace tervix::app
