/*
 * Runs activation requests end to end in a sandbox. Each test stages an extension bundle, submits
 * an activation request through OSSystemExtensionManager on the main run loop, and pumps that loop
 * until a RecordingDelegate holds a final answer. The test driver approves extensions and sets the
 * next outcome, and the systemextensionsctl listing shows the resulting states. The checks cover
 * approval, replacement and restart, the store's copy and its mode bits, the copy's limits on
 * links, entries, size and depth, ownership of the folders above and inside the bundle, readable
 * failure messages, and the service socket's folder.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
constexpr const char* kProxy = "dev.tervix.setup.proxymonitor";
// How long a request's final answer is awaited: a bound that turns a hang into a failure, far
// beyond what the largest copy here (10,000 files made, then removed) takes on a loaded disk.
constexpr auto kRequestEnds = 180s;

// Records every answer; answers replacement as told.
class RecordingDelegate final : public OSSystemExtensionRequestDelegate {
public:
    // The answer given when the request asks whether to replace a running build; cancel makes the
    // request fail.
    OSSystemExtensionReplacementAction replacement = OSSystemExtensionReplacementAction::replace;
    std::vector<std::string> events;
    // Set by both the success and the failure callback, so a caller that waits on it stops on
    // either final answer.
    bool finished = false;

    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequest&, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement_) override {
        // Records the old and the new bundleVersion, so a test sees for example "replace 57 with
        // 58".
        events.push_back("replace " + existing.bundleVersion + " with " + replacement_.bundleVersion);
        return replacement;
    }
    void requestNeedsUserApproval(const OSSystemExtensionRequest&) override { events.emplace_back("approval"); }
    void didFinishWithResult(const OSSystemExtensionRequest&, OSSystemExtensionRequestResult result) override {
        // The result is recorded as a number: 0 on a completed activation, 1 when the swap waits
        // for a restart, or whatever raw code the driver injects.
        events.push_back("result " + std::to_string(static_cast<long>(result)));
        finished = true;
    }
    void didFailWithError(const OSSystemExtensionRequest&, const SystemExtensionError& error) override {
        events.push_back("failed: " + error.localizedDescription);
        finished = true;
    }
};

class SystemExtensionsTest : public ::testing::Test {
protected:
    // Members are built in declaration order: sandbox comes before bundle and driver, which take
    // its paths, and loop before scope, which installs it as the main loop.
    SystemExtensionsTest()
        : bundle(sandbox.hostPath("/Applications/Tervix Setup.app")),
          driver((tervix::testing::binDir() + "/platform/systemextensionsctl"), sandbox.root(),
                 sandbox.home() + "/driver"),
          scope(loop) {}

    // Submits one request and pumps the main loop until it has a final answer.
    std::vector<std::string> request(
        OSSystemExtensionReplacementAction replacement = OSSystemExtensionReplacementAction::replace) {
        // A fresh delegate for each request, so the returned events hold only this request's
        // answers.
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->replacement = replacement;
        // Thanks to scope, RunLoop::main() is this fixture's loop, so the delegate is called on
        // the loop that runUntil pumps.
        auto req = OSSystemExtensionRequest::activationRequest(kProxy, RunLoop::main());
        req->setDelegate(delegate);
        OSSystemExtensionManager::sharedManager().submitRequest(req);
        // If no final answer comes within kRequestEnds, the failure is recorded and the events
        // gathered so far are still returned.
        EXPECT_TRUE(loop.runUntil([&] { return delegate->finished; }, kRequestEnds));
        return delegate->events;
    }

    std::string list() const {
        // Goes through /usr/bin/env to set TERVIX_SANDBOX_ROOT, so the tool lists the sandbox's
        // store; only its output is kept.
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

TEST_F(SystemExtensionsTest, ApprovalReplacementAndRestartShowInTheListing) {
    bundle.stage(kProxy, "57");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto req = OSSystemExtensionRequest::activationRequest(kProxy, RunLoop::main());
    req->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager().submitRequest(req);
    // Without a prior approval the first and only answer is the approval notice, and the request
    // then waits.
    ASSERT_TRUE(loop.runUntil([&] { return !delegate->events.empty(); }, 10s));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"approval"});
    EXPECT_NE(list().find(std::string(kProxy) + " (1.0/57)\t\t[activated waiting for user]"), std::string::npos);

    // The user's approval lets the waiting request finish.
    ASSERT_TRUE(driver.approve(kProxy));
    // The same request, still pending, finishes once the driver approves it.
    ASSERT_TRUE(loop.runUntil([&] { return delegate->finished; }, 10s));
    EXPECT_EQ(delegate->events.back(), "result 0");
    EXPECT_NE(list().find("*\t*\t-\t" + std::string(kProxy) + " (1.0/57)\t\t[activated enabled]"), std::string::npos);

    // Another build asks for replacement; cancelling fails and keeps the running build.
    bundle.stage(kProxy, "58");
    // The delegate answers cancel, so the request fails after the replacement question.
    EXPECT_EQ(request(OSSystemExtensionReplacementAction::cancel),
              (std::vector<std::string>{"replace 57 with 58", "failed: The replacement of the system extension \"" +
                                                                  std::string(kProxy) + "\" was cancelled."}));
    // The cancelled build 58 never reaches the listing.
    EXPECT_EQ(list().find("(1.0/58)"), std::string::npos);

    // A swap that must wait for a restart is staged beside the running build.
    driver.nextOutcome(kProxy, sysext::testing::Outcome::waitForRestart);
    // The driver's queued outcome makes this one request end with result 1 instead of replacing at
    // once.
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

    // A raw outcome passes 7 through as the result; no replacement question precedes it here.
    driver.nextOutcome(kProxy, sysext::testing::Outcome::rawResult, 7);
    EXPECT_EQ(request(), std::vector<std::string>{"result 7"});
}

TEST_F(SystemExtensionsTest, TheSystemRunsItsOwnCopyNeverTheApplicationsBundle) {
    // Approving before the first request means no approval event, so a single "result 0" is
    // expected.
    ASSERT_TRUE(driver.approve(kProxy));
    bundle.stage(kProxy, "57");
    ASSERT_EQ(request(), std::vector<std::string>{"result 0"});
    // The store keeps each build at
    // /Library/SystemExtensions/<identifier>/<build>/<identifier>.systemextension.
    const std::string copy = sandbox.hostPath("/Library/SystemExtensions") + "/" + kProxy + "/57/" + kProxy +
                             ".systemextension/Contents/Info.plist";
    EXPECT_TRUE(std::filesystem::exists(copy));
    struct stat st {};
    ASSERT_EQ(::stat(sandbox.hostPath("/Library/SystemExtensions").c_str(), &st), 0);
    // Neither the group nor others may write to the store.
    EXPECT_EQ(st.st_mode & 022, 0u);
}

// The store's copy keeps no setuid, setgid or sticky bit; a link anywhere in the bundle, and a
// bundle beyond the copy's limits, refuse the copy.
TEST_F(SystemExtensionsTest, TheCopyDropsSpecialBitsAndRefusesLinksAndOversizedBundles) {
    ASSERT_TRUE(driver.approve(kProxy));
    bundle.stage(kProxy, "57");
    struct Entry {
        const char* path;
        mode_t staged;
        mode_t copied;
    };
    // Set-uid 04755, set-gid 02755 and the sticky bit on a folder, 01755, all come out as 0755;
    // plain modes such as 0644 and 0600 are kept.
    const Entry entries[] = {
        {"Contents/MacOS/Program", 04755, 0755},
        {"Contents/Resources/setgid-tool", 02755, 0755},
        {"Contents/Resources/shared.json", 0644, 0644},
        {"Contents/Resources/private.key", 0600, 0600},
        {"Contents/Resources", 01755, 0755},
    };
    for (const auto& entry : entries) {
        const std::string path = bundle.extension(kProxy) + "/" + entry.path;
        // Resources is a folder the fixture already made, so only the files are written before
        // chmod.
        if (!std::filesystem::is_directory(path)) testing::writeFile(path, "x");
        ASSERT_EQ(::chmod(path.c_str(), entry.staged), 0);
    }
    ASSERT_EQ(request(), std::vector<std::string>{"result 0"});
    const std::string copy =
        sandbox.hostPath("/Library/SystemExtensions") + "/" + kProxy + "/57/" + kProxy + ".systemextension/";
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path);
        struct stat st {};
        // lstat so that a link would be seen as a link rather than followed.
        ASSERT_EQ(::lstat((copy + entry.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, entry.copied);
    }

    const std::string elsewhere = sandbox.home() + "/Elsewhere";
    std::filesystem::create_directories(elsewhere);
    testing::writeFile(elsewhere + "/secret", "x");
    const std::string extension = bundle.extension(kProxy);
    // Makes count empty files in one folder to pass the entry limit; 10,000 files are made here.
    const auto manyFiles = [&](int count) {
        std::filesystem::create_directories(extension + "/Contents/Many");
        for (int i = 0; i < count; ++i)
            testing::writeFile(extension + "/Contents/Many/" + std::to_string(i), "");
    };
    struct Refusal {
        const char* name;
        std::function<void()> plant;
        std::string reason;  // after the bundle's path
    };
    // 33 nested "d" folders below Contents; the refusal names the folder that holds the deepest
    // one, 32 levels down.
    std::string deep = "/Contents";
    for (int i = 0; i < 33; ++i)
        deep += "/d";
    const std::vector<Refusal> refusals{
        {"a link to a file",
         [&] { std::filesystem::create_symlink(elsewhere + "/secret", extension + "/Contents/Resources/secret"); },
         "/Contents/Resources/secret: is a symbolic link"},
        {"a link to a folder", [&] { std::filesystem::create_symlink(elsewhere, extension + "/Contents/Frameworks"); },
         "/Contents/Frameworks: is a symbolic link"},
        {"more than 10,000 entries", [&] { manyFiles(10000); }, "/Contents/Many: holds more than 10000 entries"},
        {"more than 512 MiB",
         [&] {
             // A hole reads as NULs and takes no room.
             testing::writeFile(extension + "/Contents/Resources/large", "");
             // (512 << 20) + 1 is one byte more than 512 MiB, the smallest size that breaks the
             // limit.
             ASSERT_EQ(::truncate((extension + "/Contents/Resources/large").c_str(), (off_t{512} << 20) + 1), 0);
         },
         "/Contents/Resources/large: makes the bundle larger than 512 MiB"},
        {"folders nested too deeply", [&] { std::filesystem::create_directories(extension + deep); },
         deep.substr(0, deep.size() - 2) + ": is nested too deeply"},
    };
    // Each refusal is staged as a new build, 58, 59 and onward, so the check for its copy cannot
    // find one left by an earlier case.
    int build = 58;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // Clears what the previous case planted before staging again.
        std::filesystem::remove_all(extension);
        bundle.stage(kProxy, std::to_string(build));
        std::filesystem::create_directories(extension + "/Contents/Resources");
        refusal.plant();
        const auto events = request();
        ASSERT_FALSE(events.empty());
        // The last event is checked because a replacement question for build 57 may come first.
        EXPECT_EQ(events.back(), "failed: The system extension \"" + std::string(kProxy) +
                                     "\" could not be installed: " + extension + refusal.reason + ".");
        EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath("/Library/SystemExtensions") + "/" + kProxy + "/" +
                                             std::to_string(build) + "/" + kProxy + ".systemextension"));
        ++build;
    }
    // None of the refused builds replaced the running 57.
    EXPECT_NE(list().find("(1.0/57)\t\t[activated enabled]"), std::string::npos) << list();

    // Files each within the limit that only together pass it: the limit is the bundle's. Two
    // holes of just over half, so the copy writes no more than one of them, whichever comes first.
    std::filesystem::remove_all(extension);
    bundle.stage(kProxy, std::to_string(build));
    std::filesystem::create_directories(extension + "/Contents/Resources");
    for (const char* half : {"half-a", "half-b"}) {
        testing::writeFile(extension + "/Contents/Resources/" + half, "");
        // Each file is (256 << 20) + 1 bytes, under the limit alone; the two together are 2 bytes
        // over 512 MiB.
        ASSERT_EQ(::truncate((extension + "/Contents/Resources/" + half).c_str(), (off_t{256} << 20) + 1), 0);
    }
    const auto events = request();
    ASSERT_FALSE(events.empty());
    const std::string refused = "failed: The system extension \"" + std::string(kProxy) +
                                "\" could not be installed: " + extension + "/Contents/Resources/half-";
    // Either file may be the one that breaks the limit, so both messages are accepted.
    EXPECT_TRUE(events.back() == refused + "a: makes the bundle larger than 512 MiB." ||
                events.back() == refused + "b: makes the bundle larger than 512 MiB.")
        << events.back();
}

// Root runs what it copies: a bundle is taken only when it, the folders above it and those down
// to the extension are root's and writable by nobody else, and so is everything in the extension.
TEST_F(SystemExtensionsTest, OnlyABundleNobodyElseCanChangeIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    constexpr uid_t kOther = 47160;
    ASSERT_TRUE(driver.approve(kProxy));
    const std::string app = bundle.app();
    const std::string extension = bundle.extension(kProxy);
    const std::string place =
        "failed: The system extension \"" + std::string(kProxy) + "\" is not in a protected place: ";
    const std::string copy = "failed: The system extension \"" + std::string(kProxy) + "\" could not be installed: ";
    struct Case {
        const char* name;
        std::string path;
        std::function<int(const char*)> spoil;
        std::string refusal;
    };
    // writableBy changes a path's mode, and ownedBy gives it to another uid and the same-numbered
    // gid with lchown, which does not follow a link.
    const auto writableBy = [](mode_t mode) { return [mode](const char* path) { return ::chmod(path, mode); }; };
    const auto ownedBy = [](uid_t uid) { return [uid](const char* path) { return ::lchown(path, uid, uid); }; };
    // The first five cases are refused before copying, as a place others can change; the last two
    // are refused during the copy with a reason for the file.
    const std::vector<Case> cases{
        {"the sandbox's root open to all, sticky", sandbox.root(), writableBy(01777),
         place + sandbox.root() + " can be changed by other users."},
        {"the applications folder open to its group", app + "/..", writableBy(0775),
         place + std::filesystem::weakly_canonical(app + "/..").string() + " can be changed by other users."},
        {"the bundle of another user", app, ownedBy(kOther), place + app + " can be changed by other users."},
        {"a folder inside the bundle open to all", app + "/Contents/Library", writableBy(0777),
         place + app + "/Contents/Library can be changed by other users."},
        {"the extension of another user", extension, ownedBy(kOther),
         place + extension + " can be changed by other users."},
        {"a program open to all", extension + "/Contents/MacOS/Program", writableBy(0777),
         copy + extension + "/Contents/MacOS/Program: is writable by group or others."},
        {"a file of another user", extension + "/Contents/Info.plist", ownedBy(kOther),
         copy + extension + "/Contents/Info.plist: belongs to uid " + std::to_string(kOther) + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh bundle and first proves it is taken, so the refusal below
        // comes from the one spoilt path alone.
        std::filesystem::remove_all(app);
        bundle.stage(kProxy, "57");
        testing::writeFile(extension + "/Contents/MacOS/Program", "#!/bin/sh\n");
        ASSERT_EQ(::chmod((extension + "/Contents/MacOS/Program").c_str(), 0755), 0);
        ASSERT_EQ(request(), std::vector<std::string>{"result 0"});  // the same bundle, unspoilt

        // Resolving ".." gives the real applications folder, both for the spoil and for the path
        // the refusal names.
        const std::string path = std::filesystem::weakly_canonical(c.path).string();
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        ASSERT_EQ(c.spoil(path.c_str()), 0);
        EXPECT_EQ(request(), std::vector<std::string>{c.refusal});
        // Restores mode and owner, since the sandbox root and the applications folder outlive the
        // remove_all of the bundle in the next case.
        ASSERT_EQ(::chmod(path.c_str(), before.st_mode & 07777), 0);
        ASSERT_EQ(::lchown(path.c_str(), before.st_uid, before.st_gid), 0);
    }
}

TEST_F(SystemExtensionsTest, RequestsFailWithADescriptionTheUserCanRead) {
    ASSERT_TRUE(driver.approve(kProxy));
    const std::string notFound =
        "failed: The system extension \"" + std::string(kProxy) + "\" was not found in the application bundle.";
    const std::string unreadable =
        "failed: The property list of the system extension \"" + std::string(kProxy) + "\" cannot be read.";
    // Nothing has been staged yet, so the extension is not found.
    EXPECT_EQ(request(), std::vector<std::string>{notFound});

    // An extension that only links into the bundle from elsewhere is not the application's own.
    const std::string elsewhere = sandbox.home() + "/Elsewhere/" + kProxy + ".systemextension";
    std::filesystem::create_directories(elsewhere + "/Contents");
    testing::writeFile(elsewhere + "/Contents/Info.plist", testing::ExtensionBundleFixture::infoPlist(kProxy, "57"));
    {
        // The linked application exists only within these braces.
        testing::ExtensionBundleFixture app(sandbox.home() + "/Linked.app");
        std::filesystem::create_directories(app.app() + "/Contents/Library/SystemExtensions");
        // The extension's place in the bundle is a link to a folder outside it, and it is answered
        // the same as a missing extension.
        std::filesystem::create_directory_symlink(elsewhere, app.extension(kProxy));
        EXPECT_EQ(request(), std::vector<std::string>{notFound});
    }

    struct Case {
        const char* what;
        std::string plist;
    };
    // A malformed file, a root that is not a dictionary, another identifier and an empty build all
    // give the same unreadable message.
    const Case cases[] = {
        {"not a property list", "{"},
        {"no dictionary", "<plist version=\"1.0\"><array/></plist>"},
        {"another identifier", testing::ExtensionBundleFixture::infoPlist("dev.tervix.setup.other", "57")},
        {"no build", testing::ExtensionBundleFixture::infoPlist(kProxy, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bundle.stage(kProxy, "57");
        // Overwrites the Info.plist that staging wrote, keeping the rest of the bundle.
        testing::writeFile(bundle.infoPath(kProxy), c.plist);
        EXPECT_EQ(request(), std::vector<std::string>{unreadable});
    }

    // A store that others can write is not trusted with the programs it would run.
    bundle.stage(kProxy, "57");
    // The store is made writable by everyone, so the request fails on the store before any copy.
    ASSERT_EQ(::chmod(sandbox.hostPath("/Library/SystemExtensions").c_str(), 0777), 0);
    const auto events = request();
    ASSERT_EQ(events.size(), 1u);
    // Only the start of the message is fixed here.
    EXPECT_TRUE(events[0].starts_with("failed: The system extension store")) << events[0];
}

// The activation service's socket lies in a folder of its own user's: one that another user made
// first is refused, never served from.
TEST_F(SystemExtensionsTest, TheActivationServiceServesOnlyFromItsOwnFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    // The folder must lie inside the sandbox, so the chown and chmod below touch nothing outside
    // it.
    const std::string folder = sysext::activationServiceDirectory();
    ASSERT_TRUE(folder.starts_with(sandbox.root() + "/"));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(folder.c_str(), 47160, 47160), 0);
    std::string why;
    // The folder already exists, owned by uid 47160 and open to all, so opening fails, names the
    // owner, and creates no socket.
    EXPECT_EQ(sysext::ActivationService::open(why), nullptr);
    EXPECT_EQ(why, folder + " is owned by uid 47160");
    EXPECT_FALSE(std::filesystem::exists(sysext::activationServiceSocket()));

    // The folder holds no socket, so it can be removed; opening then makes the folder as root's
    // with mode 0755 and puts the socket in it.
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
    // An empty store lists as zero extensions.
    const std::string empty = list();
    EXPECT_TRUE(empty.starts_with("0 extension(s)\n")) << empty;
    // approve with no identifier is a usage error and exits with status 2.
    const auto bad = tools::runTool((tervix::testing::binDir() + "/platform/systemextensionsctl"), {"approve"}, 10s);
    EXPECT_EQ(bad.exitStatus, 2);
}

}  // namespace
}  // namespace tervix::platform
