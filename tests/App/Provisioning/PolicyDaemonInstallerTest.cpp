// The agent installer against the real launchctl stand-in and its supervisor, in a sandbox,
// with a bundle of small shell programs standing in for the agents.
#include "App/Provisioning/PolicyDaemonInstaller.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingClock.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace policy_daemon_installer_test {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace installer = PolicyDaemonInstaller;

// pid() runs this same program with the sandbox environment, so it reads the state of the agents
// the installer loaded through the fixture's tool override.
const std::string kLaunchctl = tervix::testing::binDir() + "/platform/launchctl";
// Each test copies these templates into its own bundle and may edit or delete the copies there;
// the rendering test reads them from this directory directly.
const std::string kTemplates = tervix::testing::sourceDir() + "/App/Resources";
// The tests that index results by position rely on this order: policy daemon, flow uploader,
// cowork watcher.
const std::vector<const installer::DaemonSpec*> kSpecs{&installer::policyDaemonSpec(), &installer::flowUploaderSpec(),
                                                       &installer::coworkWatcherSpec()};

class PolicyDaemonInstallerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, not in the order of this list. sandbox_ is declared
    // before bundle_ and sleeps_ before clock_, so sandbox_.home() and the recording clock exist
    // when the later members use them.
    PolicyDaemonInstallerTest()
        : bundle_(sandbox_.home() + "/Apps/Tervix Setup.app"),
          bundleRoot_(bundle_),
          home_("HOME", sandbox_.home()),
          root_("TERVIX_SANDBOX_ROOT", sandbox_.root()),
          tool_(platform::tools::kLaunchctl, kLaunchctl),
          clock_(sleeps_) {
        stdfs::create_directories(resources());
        for (const auto* spec : kSpecs) {
            // Each helper just sleeps 60 seconds, so a bootstrapped agent stays running and has a
            // pid that pid() can read for the rest of the test.
            testing::writeFile(helper(spec->helperName), "#!/bin/sh\nexec sleep 60\n");
            // owner_all gives the owner read, write and execute, so the script can be run as a
            // program.
            stdfs::permissions(helper(spec->helperName), stdfs::perms::owner_all);
            stdfs::copy_file(kTemplates + "/" + spec->templateName, resources() + "/" + spec->templateName);
        }
        // The sink is installed after setup, so only the installer's own work under test is
        // captured; the destructor detaches it again.
        platform::setLogSink(log_);
    }
    ~PolicyDaemonInstallerTest() override { platform::setLogSink(nullptr); }

    std::string helper(const std::string& name) const { return bundle_ + "/Contents/Helpers/" + name; }
    std::string resources() const { return bundle_ + "/Contents/Resources"; }
    // This is where the installer records each helper's modification time; the tests compare it
    // with the file's real time.
    std::string stamp(const std::string& label) const {
        return sandbox_.home() + "/.tervix/.daemon-stamps/" + label + ".mtime";
    }
    // The pid launchctl prints for a running agent; 0 when it is not loaded or not running.
    pid_t pid(const std::string& label) const {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        const auto run =
            testing::runChild({kLaunchctl, "print", "gui/" + std::to_string(::getuid()) + "/" + label}, options);
        // For output holding "pid = 4321", the parse starts 6 characters past the marker, and stoi
        // stops at the first non-digit, giving 4321.
        const auto at = run.out.find("pid = ");
        return run.exitCode == 0 && at != std::string::npos ? std::stoi(run.out.substr(at + 6)) : 0;
    }
    // Only entries at exactly this level and in the daemon-installer category count. count() below
    // instead matches text in any entry, which is why partial phrases such as "Wrote LaunchAgent"
    // work with it.
    std::vector<std::string> messages(platform::LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& entry : log_->entries())
            if (entry.level == level && entry.category == "daemon-installer") out.push_back(entry.message);
        return out;
    }
    size_t count(std::string_view text) const { return log_->count(text); }
    // Bootstraps of `label` that loaded it or found it loaded.
    size_t bootstrapped(const std::string& label) const {
        // Both phrasings are summed, so a test need not care whether this run started the agent or
        // found it running from an earlier run.
        return count("launchctl bootstrap → " + label + " loaded") +
               count("launchctl bootstrap: " + label + " already loaded (idempotent)");
    }

    // Supplies the home folder, the root and the child environment that every path and child
    // process in the fixture is built from.
    testing::Sandbox sandbox_;
    std::string bundle_;
    platform::bundle::ScopedBundleRoot bundleRoot_;
    // HOME and TERVIX_SANDBOX_ROOT point into the sandbox, so agent lists land under the sandbox
    // home's Library/LaunchAgents and stamps under its .tervix folder.
    testing::ScopedProcessVariable home_;
    testing::ScopedProcessVariable root_;
    platform::tools::ScopedToolOverride tool_;
    // Retry delays are recorded here instead of being waited out; clock_ hands this clock to the
    // installer, so tests check the delays, such as two 1000 ms waits, without waiting.
    testing::RecordingClock sleeps_;
    installer::ScopedClock clock_;
    std::shared_ptr<platform::CapturingLogSink> log_ = std::make_shared<platform::CapturingLogSink>();
};

// A first run writes, boots out and bootstraps each agent and records a stamp for it. A second run
// writes nothing and boots nothing out. It finds all three agents already loaded under the same
// pids, so it never needs a retry sleep.
TEST_F(PolicyDaemonInstallerTest, FirstInstallLoadsEveryAgentAndASecondRunOnlyChecks) {
    installer::installAndStart();
    std::vector<pid_t> pids;
    for (const auto* spec : kSpecs) {
        const std::string list = installer::agentPlistURL(spec->label);
        EXPECT_EQ(list, sandbox_.home() + "/Library/LaunchAgents/" + spec->label + ".plist");
        EXPECT_EQ(count("Wrote LaunchAgent at " + list), 1U);
        // The first boot-out finds nothing loaded: a debug line, never an error.
        EXPECT_EQ(count("launchctl bootout " + spec->label + " exited 113"), 1U);
        EXPECT_EQ(count("launchctl bootstrap → " + spec->label + " loaded"), 1U);
        // The expected stamp is the helper's mtime, converted to system time and floored to whole
        // seconds since the epoch, for example 1000.7 s gives "1000".
        const auto modified = std::chrono::file_clock::to_sys(stdfs::last_write_time(helper(spec->helperName)));
        const auto seconds = std::chrono::floor<std::chrono::seconds>(modified.time_since_epoch()).count();
        EXPECT_EQ(testing::readFile(stamp(spec->label)), std::to_string(seconds));
        pids.push_back(pid(spec->label));
        EXPECT_GT(pids.back(), 0) << spec->label;
    }
    // With no earlier stamp to compare against, the first run reports no change.
    EXPECT_EQ(count("mtime changed"), 0U);
    EXPECT_TRUE(messages(platform::LogLevel::Error).empty());
    // The only debug output allowed is the boot-out of agents that were not loaded yet.
    for (const auto& line : messages(platform::LogLevel::Debug))
        EXPECT_TRUE(line.starts_with("launchctl bootout")) << line;

    // The log is cleared so that every count below covers only the second run.
    log_->clear();
    installer::installAndStart();
    EXPECT_EQ(count("Wrote LaunchAgent"), 0U);
    EXPECT_EQ(count("launchctl bootout"), 0U);
    // There is one already-loaded line for each of the three specs.
    EXPECT_EQ(count("already loaded (idempotent)"), 3U);
    EXPECT_EQ(count("not loaded after bootstrap"), 0U);
    for (size_t i = 0; i < kSpecs.size(); ++i)
        EXPECT_EQ(pid(kSpecs[i]->label), pids[i]);
    EXPECT_TRUE(sleeps_.sleeps().empty());
}

// A newer build (new program times) or a changed template restarts the agent.
TEST_F(PolicyDaemonInstallerTest, ReplacedProgramsAndChangedTemplatesRestartTheirAgents) {
    installer::installAndStart();
    const auto& poller = installer::policyDaemonSpec();
    const auto& uploader = installer::flowUploaderSpec();
    const pid_t pollerPid = pid(poller.label);
    const pid_t uploaderPid = pid(uploader.label);
    const std::string oldStamp = testing::readFile(stamp(poller.label));

    // The poller helper's mtime moves 100 s forward, so its stamp no longer matches the file.
    stdfs::last_write_time(helper(poller.helperName), stdfs::last_write_time(helper(poller.helperName)) + 100s);
    testing::writeFile(resources() + "/" + uploader.templateName,
                       testing::readFile(kTemplates + "/" + uploader.templateName) + "<!-- newer -->\n");
    log_->clear();
    installer::installAndStart();

    // The stamp follows the file in whole seconds, for example "1000" becomes "1100".
    EXPECT_EQ(std::stoll(testing::readFile(stamp(poller.label))), std::stoll(oldStamp) + 100);
    // The old and new times are logged redacted as "<private>", so the literal text is matched.
    EXPECT_EQ(count("TervixPolicyDaemon mtime changed (<private> → <private>) — forcing bootout"), 1U);
    EXPECT_EQ(count("Wrote LaunchAgent at " + installer::agentPlistURL(uploader.label)), 1U);
    // Only the uploader's list is rewritten; the poller restarts with its list untouched.
    EXPECT_EQ(count("Wrote LaunchAgent"), 1U);
    for (const auto* spec : {&poller, &uploader}) {
        // Each boot-out now finds a loaded agent and exits 0, unlike the first install.
        EXPECT_EQ(count("launchctl bootout " + spec->label + " exited 0"), 1U);
        EXPECT_EQ(count("launchctl bootstrap → " + spec->label + " loaded"), 1U);
    }
    EXPECT_NE(pid(poller.label), pollerPid);
    EXPECT_NE(pid(uploader.label), uploaderPid);
    EXPECT_GT(pid(uploader.label), 0);
    EXPECT_EQ(count("launchctl bootstrap: dev.tervix.cowork-watcher already loaded (idempotent)"), 1U);
    // The list on disk is exactly what the edited template renders to.
    EXPECT_EQ(testing::readFile(installer::agentPlistURL(uploader.label)),
              *installer::renderPlist(resources() + "/" + uploader.templateName, helper(uploader.helperName)));
}

// The legacy label is booted out on each of the two runs, and its list file keeps its original
// bytes.
TEST_F(PolicyDaemonInstallerTest, LegacyLabelsAreBootedOutOnEveryRunAndTheirListsKept) {
    const std::string legacy = installer::agentPlistURL("dev.tervix.network-monitor.poller");
    testing::writeFile(legacy, "legacy");
    installer::installAndStart();
    installer::installAndStart();
    EXPECT_EQ(count("Booted out legacy dev.tervix.network-monitor.poller — keeping plist file for rollback"), 2U);
    EXPECT_EQ(count("Booted out legacy"), 2U);
    EXPECT_EQ(testing::readFile(legacy), "legacy");
}

// Only an explicit enabled=false skips the watcher. A missing file and a missing key both install
// it, and the enabled flag is read both at the top level and under "effective".
TEST_F(PolicyDaemonInstallerTest, TheHooksProfileDecidesOnTheCoworkWatcher) {
    const std::string watcher = installer::coworkWatcherSpec().label;
    const std::string profile = sandbox_.home() + "/.tervix/guard-effective.json";
    struct Case {
        const char* name;
        const char* document;  // nullptr: no profile file
        bool installed;
    };
    for (const Case& c : {Case{"no file", nullptr, true}, Case{"no enabled key", R"({"hooks":{"cowork":{}}})", true},
                          Case{"enabled", R"({"effective":{"hooks":{"cowork":{"enabled":true}}}})", true},
                          Case{"disabled", R"({"hooks":{"cowork":{"enabled":false}}})", false}}) {
        // Each case starts from its own profile, or from none at all.
        stdfs::remove(profile);
        if (c.document != nullptr) testing::writeFile(profile, c.document);
        log_->clear();
        installer::installAndStart();
        EXPECT_EQ(count("cowork disabled by hooks profile — skipping cowork-watcher install"), c.installed ? 0U : 1U)
            << c.name;
        // After the first case the watcher is already running, so the already-loaded phrasing is
        // the one that counts here.
        EXPECT_EQ(bootstrapped(watcher), c.installed ? 1U : 0U) << c.name;
        EXPECT_EQ(bootstrapped(installer::flowUploaderSpec().label), 1U) << c.name;
    }
    // Disabling later leaves the watcher installed earlier alone.
    EXPECT_TRUE(stdfs::exists(installer::agentPlistURL(watcher)));
    EXPECT_GT(pid(watcher), 0);
}

// A missing helper or template stops only its own agent, and the others still install.
TEST_F(PolicyDaemonInstallerTest, MissingBundlePartsEndOnlyTheirAgent) {
    stdfs::remove(helper("TervixCoworkWatcher"));
    stdfs::remove(resources() + "/flow-uploader.plist.template");
    installer::installAndStart();
    EXPECT_EQ(count("TervixCoworkWatcher not bundled — skipping"), 1U);
    EXPECT_EQ(count("Template flow-uploader.plist.template missing — daemon won't auto-start"), 1U);
    EXPECT_GT(pid(installer::policyDaemonSpec().label), 0);
    EXPECT_FALSE(stdfs::exists(installer::agentPlistURL(installer::flowUploaderSpec().label)));

    stdfs::remove_all(resources());
    log_->clear();
    installer::installAndStart();
    // There are two lines, not three, because the watcher's helper removed above ends that agent
    // before its resources are needed.
    EXPECT_EQ(count("No resourcePath on bundle — can't render daemon templates"), 2U);
    EXPECT_EQ(messages(platform::LogLevel::Error).size(), 2U);
}

// A list launchd refuses: three attempts one second apart, then the next agent.
TEST_F(PolicyDaemonInstallerTest, ARefusedListGetsThreeAttemptsAndTheNextAgentIsInstalled) {
    testing::writeFile(resources() + "/policy-daemon.plist.template", "<plist><dict><key>Label</key>\n");
    installer::installAndStart();
    const auto errors = messages(platform::LogLevel::Error);
    const std::vector<std::string> retries{"dev.tervix.policy-daemon not loaded after bootstrap (attempt 1) — retrying",
                                           "dev.tervix.policy-daemon not loaded after bootstrap (attempt 2) — retrying",
                                           "dev.tervix.policy-daemon still not loaded after 3 bootstrap attempts"};
    for (const auto& line : retries)
        EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 1) << line;
    EXPECT_EQ(count("launchctl bootstrap dev.tervix.policy-daemon exited 5: launchctl: bootstrap failed: "), 3U);
    EXPECT_EQ(count("not a valid property list"), 3U);
    EXPECT_EQ(sleeps_.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
    EXPECT_GT(pid(installer::flowUploaderSpec().label), 0);
    EXPECT_GT(pid(installer::coworkWatcherSpec().label), 0);
}

// A launchctl that cannot run fails every loaded check: three attempts, then the final line.
TEST_F(PolicyDaemonInstallerTest, ALaunchctlThatCannotStartIsLoggedAndRetried) {
    // This nested override replaces the fixture's launchctl for this test only.
    platform::tools::ScopedToolOverride missing(platform::tools::kLaunchctl, sandbox_.home() + "/no-launchctl");
    // Only the policy daemon is installed, so each count below belongs to one agent.
    installer::installDaemon(installer::policyDaemonSpec());
    EXPECT_EQ(count("launchctl bootstrap failed: the tool could not be started"), 3U);
    EXPECT_EQ(count("launchctl bootout failed: the tool could not be started"), 1U);
    EXPECT_EQ(count("dev.tervix.policy-daemon still not loaded after 3 bootstrap attempts"), 1U);
    // Three failed loaded checks give two pauses between them.
    EXPECT_EQ(sleeps_.sleeps().size(), 2U);
}

// Rendered lists read back with Python's plistlib, whatever characters the bundle path holds; a
// placeholder inside the path is part of the name, not expanded.
TEST_F(PolicyDaemonInstallerTest, RenderedListsParseWithEscapedPaths) {
    // These paths include a space, XML-special characters, quotes and a literal ${HOME}.
    for (const std::string bundle : {"/Applications/Tervix Setup.app", "/tmp/R&D <team>/Tom's \"Tervix\".app",
                                     "/tmp/x${HOME}y/Tervix Setup.app"}) {
        for (const auto* spec : kSpecs) {
            const std::string program = bundle + "/Contents/Helpers/" + spec->helperName;
            const auto rendered = installer::renderPlist(kTemplates + "/" + spec->templateName, program);
            ASSERT_TRUE(rendered);
            const std::string file = sandbox_.home() + "/rendered.plist";
            testing::writeFile(file, *rendered);
            // Python prints the four fields as JSON, so the result is compared as a parsed value
            // rather than as text.
            const auto run = testing::runChild(
                {"python3", "-c",
                 "import json,plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
                 "print(json.dumps([d['Label'], d['ProgramArguments'][0], d['RunAtLoad'], d['KeepAlive']]))",
                 file});
            ASSERT_EQ(run.exitCode, 0) << bundle << ": " << run.err;
            const auto parsed = platform::json::parse(run.out);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, (platform::json::Value{spec->label, program, true, true})) << bundle;
        }
    }
    // Ordinary paths are substituted as they stand, and so is the home folder.
    const std::string custom = sandbox_.home() + "/custom.template";
    // ${BUNDLE_PATH} becomes the program path with "/Contents/Helpers/H" removed, ${HOME} becomes
    // the home folder, and the unknown ${OTHER} is left as written.
    testing::writeFile(custom, "<string>${BUNDLE_PATH}|${HOME}/x|${BUNDLE_PATH}|${OTHER}</string>");
    EXPECT_EQ(installer::renderPlist(custom, "/Applications/A.app/Contents/Helpers/H"),
              "<string>/Applications/A.app|" + sandbox_.home() + "/x|/Applications/A.app|${OTHER}</string>");
    sandbox_.env.set("HOME", "/home/a&b/");
    // Substituted values are XML-escaped, so & becomes &amp; and < becomes &lt;, in the bundle
    // path and in HOME alike.
    EXPECT_EQ(installer::renderPlist(custom, "/A<1>.app/Contents/Helpers/H"),
              "<string>/A&lt;1&gt;.app|/home/a&amp;b/x|/A&lt;1&gt;.app|${OTHER}</string>");
    sandbox_.env.set("HOME", "/home/${BUNDLE_PATH}");
    // Substitution makes a single pass: a placeholder inside a substituted value is copied
    // literally and never expanded.
    EXPECT_EQ(installer::renderPlist(custom, "/x${HOME}y.app/Contents/Helpers/H"),
              "<string>/x${HOME}y.app|/home/${BUNDLE_PATH}/x|/x${HOME}y.app|${OTHER}</string>");

    testing::writeFile(custom, std::string("<string>\xff\xfe</string>"));
    // Bytes the renderer rejects and a missing template both give an empty result.
    EXPECT_FALSE(installer::renderPlist(custom, "/A.app/Contents/Helpers/H"));
    EXPECT_FALSE(installer::renderPlist(sandbox_.home() + "/none.template", "/A.app/Contents/Helpers/H"));
}

}  // namespace
}  // namespace policy_daemon_installer_test
}  // namespace tervix::app
