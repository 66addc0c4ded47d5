/*
 * Tests that staging an application's system extension and requesting its activation walks through
 * approval, replacement, failure and the copy the system keeps, all inside a sandbox. The fixture
 * stages bundles with ExtensionBundleFixture, decides what the system answers through
 * SystemExtensionsTestDriver, and checks state by running the systemextensionsctl tool against the
 * sandbox root. request() submits one activation on the main run loop and pumps the fixture's loop
 * until the RecordingDelegate sees a final answer. The delegate's events strings are compared
 * exactly, so their wording is part of each expectation.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/SystemExtensions/ActivationService.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"
#include "Platform/SystemExtensions/testing/SystemExtensionsTestDriver.h"
#include "Platform/Tools/ToolRunner.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ExtensionBundleFixture.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;
// Every request, staging, approval and listing search in these tests uses this one identifier.
constexpr const char* kProxy = "dev.tervix.setup.proxymonitor";

// Records every answer; answers replacement as told.
class RecordingDelegate final : public OSSystemExtensionRequestDelegate {
public:
    // Returned for every replacement question; a test sets cancel to see the request fail instead.
    OSSystemExtensionReplacementAction replacement = OSSystemExtensionReplacementAction::replace;
    // Kept in arrival order, in the exact wording the tests compare against.
    std::vector<std::string> events;
    // Set only by the two final callbacks; the approval callback leaves it false because the
    // request is still waiting.
    bool finished = false;

    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequest&, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement_) override {
        // Both sides are build versions, so staging 58 over a running 57 records "replace 57 with
        // 58".
        events.push_back("replace " + existing.bundleVersion + " with " + replacement_.bundleVersion);
        return replacement;
    }
    void requestNeedsUserApproval(const OSSystemExtensionRequest&) override { events.emplace_back("approval"); }
    void didFinishWithResult(const OSSystemExtensionRequest&, OSSystemExtensionRequestResult result) override {
        // Cast to a number so the result shows as, for example, "result 0".
        events.push_back("result " + std::to_string(static_cast<long>(result)));
        finished = true;
    }
    void didFailWithError(const OSSystemExtensionRequest&, const SystemExtensionError& error) override {
        events.push_back("failed: " + error.localizedDescription);
        finished = true;
    }
};

// Members are built in declaration order, so sandbox comes first because bundle and driver take
// paths from it, and scope is built from loop, so it must follow loop.
class SystemExtensionsTest : public ::testing::Test {
protected:
    // The driver is given the control tool's path, the sandbox root and a "driver" folder in the
    // sandbox home.
    SystemExtensionsTest()
        : bundle(sandbox.home() + "/Applications/Tervix Setup.app"),
          driver((tervix::testing::binDir() + "/platform/systemextensionsctl"), sandbox.root(),
                 sandbox.home() + "/driver"),
          scope(loop) {}

    // Submits one request and pumps the main loop until it has a final answer.
    std::vector<std::string> request(
        OSSystemExtensionReplacementAction replacement = OSSystemExtensionReplacementAction::replace) {
        // A fresh delegate for each call keeps earlier requests' events out of the returned list.
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->replacement = replacement;
        auto req = OSSystemExtensionRequest::activationRequest(kProxy, RunLoop::main());
        req->setDelegate(delegate);
        OSSystemExtensionManager::sharedManager().submitRequest(req);
        // EXPECT rather than ASSERT, because this helper returns a value; on timeout the events
        // gathered so far are returned, and the caller's comparison fails visibly.
        EXPECT_TRUE(loop.runUntil([&] { return delegate->finished; }, 10s));
        return delegate->events;
    }

    // Run through /usr/bin/env so TERVIX_SANDBOX_ROOT points the tool at this sandbox; only the
    // output is returned, not the exit status.
    std::string list() const {
        return tools::runTool("/usr/bin/env",
                              {"TERVIX_SANDBOX_ROOT=" + sandbox.root(),
                               (tervix::testing::binDir() + "/platform/systemextensionsctl"), "list"},
                              10s)
            .output;
    }

    testing::Sandbox sandbox;
    testing::ExtensionBundleFixture bundle;
    sysext::testing::SystemExtensionsTestDriver driver;
    RunLoop loop;
    ScopedMainRunLoop scope;
};

// Follows one extension through approval, a cancelled replacement, a replacement waiting for a
// restart, a completed replacement and a raw result.
TEST_F(SystemExtensionsTest, ApprovalReplacementAndRestartShowInTheListing) {
    bundle.stage(kProxy, "57");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto req = OSSystemExtensionRequest::activationRequest(kProxy, RunLoop::main());
    req->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager().submitRequest(req);
    // Polls for any event rather than finished, since waiting for approval does not end the
    // request.
    ASSERT_TRUE(loop.runUntil([&] { return !delegate->events.empty(); }, 10s));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"approval"});
    // A listing line shows the identifier, then "(1.0/build)", then the state in brackets.
    EXPECT_NE(list().find(std::string(kProxy) + " (1.0/57)\t\t[activated waiting for user]"), std::string::npos);

    // The user's approval lets the waiting request finish.
    ASSERT_TRUE(driver.approve(kProxy));
    ASSERT_TRUE(loop.runUntil([&] { return delegate->finished; }, 10s));
    EXPECT_EQ(delegate->events.back(), "result 0");
    // The enabled line carries three leading columns, "*", "*" and "-", before the identifier.
    EXPECT_NE(list().find("*\t*\t-\t" + std::string(kProxy) + " (1.0/57)\t\t[activated enabled]"), std::string::npos);

    // Another build asks for replacement; cancelling fails and keeps the running build.
    bundle.stage(kProxy, "58");
    // The delegate answers cancel, so only the failure follows the question and build 58 never
    // appears in the listing.
    EXPECT_EQ(request(OSSystemExtensionReplacementAction::cancel),
              (std::vector<std::string>{"replace 57 with 58", "failed: The replacement of the system extension \"" +
                                                                  std::string(kProxy) + "\" was cancelled."}));
    EXPECT_EQ(list().find("(1.0/58)"), std::string::npos);

    // A swap that must wait for a restart is staged beside the running build.
    driver.nextOutcome(kProxy, sysext::testing::Outcome::waitForRestart);
    EXPECT_EQ(request(), (std::vector<std::string>{"replace 57 with 58", "result 1"}));
    const std::string staged = list();
    EXPECT_NE(staged.find("(1.0/57)\t\t[activated enabled]"), std::string::npos);
    EXPECT_NE(staged.find("(1.0/58)\t\t[staged waiting for restart]"), std::string::npos);

    // Replaced: the old build is listed as terminated, the new one runs.
    EXPECT_EQ(request(), (std::vector<std::string>{"replace 57 with 58", "result 0"}));
    const std::string swapped = list();
    EXPECT_NE(swapped.find("(1.0/58)\t\t[activated enabled]"), std::string::npos);
    EXPECT_NE(swapped.find("(1.0/57)\t\t[terminated waiting to uninstall]"), std::string::npos);
    EXPECT_EQ(swapped.find("staged"), std::string::npos);

    // The driver reports 7 as given. No replacement question is recorded because 58 is already the
    // running build.
    driver.nextOutcome(kProxy, sysext::testing::Outcome::rawResult, 7);
    EXPECT_EQ(request(), std::vector<std::string>{"result 7"});
}

// Approving before staging lets the request finish with only "result 0" and no approval event.
TEST_F(SystemExtensionsTest, TheSystemRunsItsOwnCopyNeverTheApplicationsBundle) {
    ASSERT_TRUE(driver.approve(kProxy));
    bundle.stage(kProxy, "57");
    ASSERT_EQ(request(), std::vector<std::string>{"result 0"});
    const std::string copy = sandbox.hostPath("/Library/SystemExtensions") + "/" + kProxy + "/57/" + kProxy +
                             ".systemextension/Contents/Info.plist";
    EXPECT_TRUE(std::filesystem::exists(copy));
    struct stat st {};
    ASSERT_EQ(::stat(sandbox.hostPath("/Library/SystemExtensions").c_str(), &st), 0);
    // Mask 022 checks that the store folder has no write bit for group or others.
    EXPECT_EQ(st.st_mode & 022, 0u);
}

// The application's user controls the bundle: its copy in the store keeps no setuid, setgid or
// sticky bit and no write for group or others, and a link anywhere in it refuses the copy.
TEST_F(SystemExtensionsTest, TheCopyDropsUnsafeModesAndRefusesLinks) {
    ASSERT_TRUE(driver.approve(kProxy));
    bundle.stage(kProxy, "57");
    struct Entry {
        const char* path;
        mode_t staged;
        mode_t copied;
    };
    // For example 04777 loses its setuid bit and its group and other write, giving 0755; 0600
    // stays 0600, so the copy adds no bits; the 01777 directory loses its sticky bit.
    const Entry entries[] = {
        {"Contents/MacOS/Program", 04777, 0755},
        {"Contents/Resources/setgid-tool", 02775, 0755},
        {"Contents/Resources/shared.json", 0666, 0644},
        {"Contents/Resources/private.key", 0600, 0600},
        {"Contents/Resources", 01777, 0755},
    };
    for (const auto& entry : entries) {
        const std::string path = bundle.extension(kProxy) + "/" + entry.path;
        // Contents/Resources already exists in the staged bundle, so only the file entries are
        // written before chmod.
        if (!std::filesystem::is_directory(path)) testing::writeFile(path, "x");
        ASSERT_EQ(::chmod(path.c_str(), entry.staged), 0);
    }
    ASSERT_EQ(request(), std::vector<std::string>{"result 0"});
    const std::string copy =
        sandbox.hostPath("/Library/SystemExtensions") + "/" + kProxy + "/57/" + kProxy + ".systemextension/";
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path);
        struct stat st {};
        // lstat, so a link in the copy would be examined itself rather than followed.
        ASSERT_EQ(::lstat((copy + entry.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, entry.copied);
    }

    const std::string elsewhere = sandbox.home() + "/Elsewhere";
    std::filesystem::create_directories(elsewhere);
    testing::writeFile(elsewhere + "/secret", "x");
    struct Link {
        const char* build;
        const char* path;
        std::string target;
    };
    // One link to a file and one to a directory, each staged as a new build so each failure can be
    // checked against its own build folder.
    for (const auto& link : std::vector<Link>{{"58", "Contents/Resources/secret", elsewhere + "/secret"},
                                              {"59", "Contents/Frameworks", elsewhere}}) {
        SCOPED_TRACE(link.path);
        bundle.stage(kProxy, link.build);
        const std::string planted = bundle.extension(kProxy) + "/" + link.path;
        std::filesystem::create_symlink(link.target, planted);
        const auto events = request();
        ASSERT_FALSE(events.empty());
        // The message names the offending path inside the application's bundle, not the link's
        // target.
        EXPECT_EQ(events.back(), "failed: The system extension \"" + std::string(kProxy) +
                                     "\" could not be installed: " + bundle.extension(kProxy) + "/" + link.path +
                                     ": is a symbolic link.");
        EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath("/Library/SystemExtensions") + "/" + kProxy + "/" +
                                             link.build + "/" + kProxy + ".systemextension"));
        // Removed so the next iteration stages without this link.
        std::filesystem::remove(planted);
    }
    // Both refused copies leave build 57 running.
    EXPECT_NE(list().find("(1.0/57)\t\t[activated enabled]"), std::string::npos) << list();
}

TEST_F(SystemExtensionsTest, RequestsFailWithADescriptionTheUserCanRead) {
    ASSERT_TRUE(driver.approve(kProxy));
    const std::string notFound =
        "failed: The system extension \"" + std::string(kProxy) + "\" was not found in the application bundle.";
    const std::string unreadable =
        "failed: The property list of the system extension \"" + std::string(kProxy) + "\" cannot be read.";
    // Nothing is staged yet, so the first request fails with not found.
    EXPECT_EQ(request(), std::vector<std::string>{notFound});

    // An extension that only links into the bundle from elsewhere is not the application's own.
    const std::string elsewhere = sandbox.home() + "/Elsewhere/" + kProxy + ".systemextension";
    std::filesystem::create_directories(elsewhere + "/Contents");
    testing::writeFile(elsewhere + "/Contents/Info.plist", testing::ExtensionBundleFixture::infoPlist(kProxy, "57"));
    {
        testing::ExtensionBundleFixture app(sandbox.home() + "/Linked.app");
        std::filesystem::create_directories(app.app() + "/Contents/Library/SystemExtensions");
        // The extension path is a directory link to a bundle outside the app, and it is reported
        // as not found rather than as a link.
        std::filesystem::create_directory_symlink(elsewhere, app.extension(kProxy));
        EXPECT_EQ(request(), std::vector<std::string>{notFound});
    }

    struct Case {
        const char* what;
        std::string plist;
    };
    // Every case is restaged and then has its Info.plist overwritten, and all of them give the
    // same unreadable message.
    const Case cases[] = {
        {"not a property list", "{"},
        {"no dictionary", "<plist version=\"1.0\"><array/></plist>"},
        {"another identifier", testing::ExtensionBundleFixture::infoPlist("dev.tervix.setup.other", "57")},
        {"no build", testing::ExtensionBundleFixture::infoPlist(kProxy, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bundle.stage(kProxy, "57");
        testing::writeFile(bundle.infoPath(kProxy), c.plist);
        EXPECT_EQ(request(), std::vector<std::string>{unreadable});
    }

    // A store that others can write is not trusted with the programs it would run.
    bundle.stage(kProxy, "57");
    // Only the prefix of the message is checked, and exactly one event must arrive.
    ASSERT_EQ(::chmod(sandbox.hostPath("/Library/SystemExtensions").c_str(), 0777), 0);
    const auto events = request();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("failed: The system extension store")) << events[0];
}

// The activation service's socket lies in a folder of its own user's: one that another user made
// first is refused, never served from.
TEST_F(SystemExtensionsTest, TheActivationServiceServesOnlyFromItsOwnFolder) {
    // Changing a folder's owner to another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    const std::string folder = sysext::activationServiceDirectory();
    // The service folder must lie under the sandbox so this test never touches a real one.
    ASSERT_TRUE(folder.starts_with(sandbox.root() + "/"));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(folder.c_str(), 47160, 47160), 0);
    std::string why;
    EXPECT_EQ(sysext::ActivationService::open(why), nullptr);
    // The refusal names the folder's owner, and no socket is created in it.
    EXPECT_EQ(why, folder + " is owned by uid 47160");
    EXPECT_FALSE(std::filesystem::exists(sysext::activationServiceSocket()));

    // With the planted folder gone, open makes the folder itself, owned by the running user (root
    // here) with mode 0755, and binds its socket there.
    std::filesystem::remove(folder);
    ASSERT_NE(sysext::ActivationService::open(why), nullptr) << why;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(sysext::activationServiceSocket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(SystemExtensionsTest, ListingToolUsage) {
    const std::string empty = list();
    // A fresh sandbox lists zero extensions on the first line.
    EXPECT_TRUE(empty.starts_with("0 extension(s)\n")) << empty;
    // approve with no identifier makes the tool exit with status 2.
    const auto bad = tools::runTool((tervix::testing::binDir() + "/platform/systemextensionsctl"), {"approve"}, 10s);
    EXPECT_EQ(bad.exitStatus, 2);
}

}  // namespace
}  // namespace tervix::platform
