/*
 * Tests mergeConfig, which writes one section's api_key, api_url, agent_slug and user_email into
 * the INI-style config, and readAllProfiles, which lists the sections. Most cases compare the
 * exact file text after a merge: matching key lines are replaced in place, missing keys are
 * appended at the section's end, and other lines survive. Blank runs shrink, and CRLF comes back
 * as LF. Other tests cover failures that leave the file as it was and log a line, and the rewrite
 * that replaces the file with a new 0600 inode. They also cover symlink chains that stay links,
 * merges from two threads taking turns, and several other readers of the file that must read the
 * written values alike.
 */
#include "App/SignIn/ProfileFile.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "App/Provisioning/NativeHealthCheck.h"
#include "App/Provisioning/NativeInstallStatus.h"
#include "App/SignIn/KeychainStore.h"
#include "Hook/ControlPlane/TervixHookConfig.h"
#include "PolicyDaemon/Config.h"
#include "tests/App/AppTestSupport.h"

namespace tervix::app {
namespace profile_file_test {
namespace {

namespace stdfs = std::filesystem;

struct MergeCase {
    const char* what;
    // after is the full expected file text once the merge has run.
    std::optional<std::string> before;  // none: no file yet
    std::string profile;
    std::string apiKey;
    std::string apiUrl;
    std::string agentSlug;
    std::string userEmail;
    std::string after;
};

TEST(MergeConfig, RewritesTheFileWithTheSectionsKeysSet) {
    // An empty apiKey writes "api_key = " with nothing after it, while an empty slug or e-mail
    // leaves those lines alone. A tab after the key name or a leading '#' keeps a line from
    // matching, so a new line is appended after the section's trailing blanks are dropped.
    const std::vector<MergeCase> cases = {
        {"missing file", std::nullopt, "claude-code", "K", "U", "s1", "a@b.c",
         "[claude-code]\napi_key = K\napi_url = U\nagent_slug = s1\nuser_email = a@b.c\n"},
        {"missing file, no slug or e-mail", std::nullopt, "claude-code", "K", "U", "", "",
         "[claude-code]\napi_key = K\napi_url = U\n"},
        {"empty key clears it and leaves slug and e-mail",
         "[connect]\napi_key = old\napi_url = U\nagent_slug = t\nuser_email = a@b\n", "connect", "", "U2", "", "",
         "[connect]\napi_key = \napi_url = U2\nagent_slug = t\nuser_email = a@b\n"},
        {"both lines of a doubled key", "[p]\napi_key = a\napi_url = u\napi_key = b\n", "p", "K", "U", "", "",
         "[p]\napi_key = K\napi_url = U\napi_key = K\n"},
        {"no blanks around = and indented lines are replaced in place",
         "[p]\n# note\napi_key=old\n  \tapi_url = old # x\nother = 1\n", "p", "K", "U", "", "",
         "[p]\n# note\napi_key = K\napi_url = U\nother = 1\n"},
        {"a tab after the key and a commented key do not match", "[p]\napi_key\t= old\n#api_key = c\n\n\n", "p", "K",
         "U", "", "", "[p]\napi_key\t= old\n#api_key = c\napi_key = K\napi_url = U\n"},
        {"blanks inside the brackets are another name", "[ claude-code ]\napi_key = a\n", "claude-code", "K", "U", "",
         "", "[ claude-code ]\napi_key = a\n\n[claude-code]\napi_key = K\napi_url = U\n"},
        {"only the first of two same-name sections", "[p]\napi_key = a\n[p]\napi_key = b\n", "p", "K", "U", "", "",
         "[p]\napi_key = K\napi_url = U\n\n[p]\napi_key = b\n"},
        {"blank runs shrink to one before each header, comments and inner blanks stay",
         "\n\n# preamble\n\n\n  [a]\n\nx = 1\n\n# kept\ny = 2\n\n\n[p]\napi_key = a\n\n", "p", "K", "U", "", "",
         "# preamble\n\n[a]\nx = 1\n\n# kept\ny = 2\n\n[p]\napi_key = K\napi_url = U\n"},
        {"no blank line before the first header", "\n\n[a]\nx = 1\n", "b", "K", "U", "", "",
         "[a]\nx = 1\n\n[b]\napi_key = K\napi_url = U\n"},
        {"CRLF file comes back with LF and no doubled blanks",
         "[p]\r\napi_key = a\r\n\r\nz = 1\r\n\r\n[q]\r\nw = 2\r\n", "p", "K", "U", "", "",
         "[p]\napi_key = K\n\nz = 1\napi_url = U\n\n[q]\nw = 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppSandbox sandbox;
        stdfs::create_directories(sandbox.configDir());
        // A case without before starts with no file at all, which tests creation.
        if (c.before) testing::writeFile(sandbox.configPath(), *c.before);
        EXPECT_TRUE(mergeConfig(sandbox.configPath(), c.profile, c.apiKey, c.apiUrl, c.agentSlug, c.userEmail));
        EXPECT_EQ(testing::readFile(sandbox.configPath()), c.after);
        struct stat st {};
        ASSERT_EQ(::stat(sandbox.configPath().c_str(), &st), 0);
        // The result is 0600 whether the file was created or rewritten.
        EXPECT_EQ(st.st_mode & 07777, 0600);
    }
}

TEST(MergeConfig, RewritesAnUnchangedFileAndWritesNothingWithoutItsFolder) {
    AppSandbox sandbox;
    // No folder means failure with the errno text, and the folder is not created.
    const auto noFolder = mergeConfig(sandbox.configPath(), "p", "K", "U", "", "");
    EXPECT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error, "No such file or directory");
    EXPECT_FALSE(stdfs::exists(sandbox.configDir()));
    // A file in the folder's place refuses even root.
    testing::writeFile(sandbox.configDir(), "");
    const auto fileInPlace = mergeConfig(sandbox.configPath(), "p", "K", "U", "", "");
    EXPECT_FALSE(fileInPlace);
    EXPECT_EQ(fileInPlace.error, "Not a directory");
    // Each refusal logs one line, and the second one names the path and the reason.
    const auto log = testing::lines(testing::readFile(sandbox.setupLog()));
    ASSERT_EQ(log.size(), 2U);
    EXPECT_TRUE(log[1].ends_with("mergeConfig: left " + sandbox.configPath() + " unchanged: Not a directory"))
        << log[1];
    stdfs::remove(sandbox.configDir());

    stdfs::create_directories(sandbox.configDir());
    testing::writeFile(sandbox.configPath(), "[p]\napi_key = K\napi_url = U\n");
    // The file is 0644 and its content already matches, yet the merge still writes a new file
    // (another inode) and resets the mode to 0600.
    ASSERT_EQ(::chmod(sandbox.configPath().c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat(sandbox.configPath().c_str(), &before), 0);
    EXPECT_TRUE(mergeConfig(sandbox.configPath(), "p", "K", "U", "", ""));
    struct stat after {};
    ASSERT_EQ(::stat(sandbox.configPath().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600);
    EXPECT_EQ(testing::readFile(sandbox.configPath()), "[p]\napi_key = K\napi_url = U\n");
    // Nothing is left behind beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(sandbox.configDir()), stdfs::directory_iterator()), 1);
}

TEST(MergeConfig, RefusesValuesWithLineBreaksAndFilesItCannotReadWhole) {
    AppSandbox sandbox;
    stdfs::create_directories(sandbox.configDir());
    const std::string original = "[other]\napi_key = keep\n";
    testing::writeFile(sandbox.configPath(), original);
    // Each tuple puts CR, LF or NUL into the field that key names. For api_key, first is the key
    // itself; otherwise first is the api_url, and the key is the harmless "secret-key".
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refused = {
        {"api_key", "K\n[evil]\napi_key = x", "", ""},
        {"api_url", "http://a\rb", "", ""},
        {"agent_slug", "http://u", std::string("s\0x", 3), ""},
        {"user_email", "http://u", "", "a@b\n"},
    };
    for (const auto& [key, first, second, third] : refused) {
        const bool keyCarries = key == "api_key";
        const auto refusal = mergeConfig(sandbox.configPath(), "p", keyCarries ? first : "secret-key",
                                         keyCarries ? "http://u" : first, second, third);
        // The refusal names the offending field, and the file keeps its original text.
        EXPECT_EQ(refusal.error, "the value of " + key + " holds a line break or NUL");
        EXPECT_EQ(testing::readFile(sandbox.configPath()), original) << key;
    }
    const auto log = testing::lines(testing::readFile(sandbox.setupLog()));
    // One log line per refusal, each naming its field but holding neither the api key nor the
    // injected text.
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_NE(log[i].find(std::get<0>(refused[i])), std::string::npos) << log[i];
        EXPECT_EQ(log[i].find("secret-key"), std::string::npos);
        EXPECT_EQ(log[i].find("evil"), std::string::npos);
    }

    // A file that is there but is not UTF-8 text, or cannot be read, is not started afresh.
    const std::string notUtf8 = "[a]\napi_key = \xff\xfe\n";
    testing::writeFile(sandbox.configPath(), notUtf8);
    EXPECT_EQ(mergeConfig(sandbox.configPath(), "p", "K", "U", "", "").error, "it is not UTF-8 text");
    EXPECT_EQ(testing::readFile(sandbox.configPath()), notUtf8);
    stdfs::remove(sandbox.configPath());
    // A FIFO can't be read as a whole file, so the merge refuses and the FIFO stays in place.
    ASSERT_EQ(::mkfifo(sandbox.configPath().c_str(), 0600), 0);
    EXPECT_EQ(mergeConfig(sandbox.configPath(), "p", "K", "U", "", "").error, "it cannot be read");
    EXPECT_TRUE(stdfs::is_fifo(sandbox.configPath()));
    // Six lines in all: the four refusals above plus the UTF-8 and FIFO ones.
    EXPECT_EQ(testing::lines(testing::readFile(sandbox.setupLog())).size(), 6u);
}

TEST(MergeConfig, ALinkedFileStaysALinkAndItsTargetIsRewrittenInItsOwnFolder) {
    AppSandbox sandbox;
    stdfs::create_directories(sandbox.configDir());
    const stdfs::path dotfiles = stdfs::path(sandbox.configDir()).parent_path() / "dotfiles";
    stdfs::create_directories(dotfiles);
    const std::string target = (dotfiles / "tervix-config").string();
    // A chain of two links, the first one relative, ending at a file that is not there yet.
    stdfs::create_symlink("../dotfiles/link", sandbox.configPath());
    // This link is relative to dotfiles, so the write must resolve each hop from that link's own
    // folder.
    stdfs::create_symlink("tervix-config", dotfiles / "link");

    // The first round creates the missing target and the second rewrites it; both links survive
    // each round.
    for (const char* key : {"K1", "K2"}) {
        ASSERT_TRUE(mergeConfig(sandbox.configPath(), "p", key, "U", "", ""));
        EXPECT_TRUE(stdfs::is_symlink(sandbox.configPath()));
        EXPECT_TRUE(stdfs::is_symlink(dotfiles / "link"));
        EXPECT_EQ(testing::readFile(target), "[p]\napi_key = " + std::string(key) + "\napi_url = U\n");
    }
    // readAllProfiles follows the same links and sees the second key.
    EXPECT_EQ(readAllProfiles(), (std::vector<ProfileInfo>{{"p", "K2", "U", ""}}));
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600);
    // No temporary file is left in either folder.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(sandbox.configDir()), stdfs::directory_iterator()), 1);
    // dotfiles holds only the link and its target.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dotfiles), stdfs::directory_iterator()), 2);
}

TEST(MergeConfig, MergesFromTwoThreadsRunOneAtATime) {
    AppSandbox sandbox;
    stdfs::create_directories(sandbox.configDir());
    // Each merge adds a section of its own: a merge that read the file before the other
    // thread's write would drop that thread's section.
    constexpr int kMerges = 100;
    // Two threads each merge kMerges distinct sections. If two read-modify-write cycles
    // overlapped, one section would be lost and the count would fall below 200.
    auto merging = [&](const std::string& prefix) {
        // prefix is copied because merging's parameter refers to a temporary that is gone before
        // the thread runs.
        return std::thread([&, prefix] {
            for (int i = 0; i < kMerges; ++i)
                EXPECT_TRUE(
                    mergeConfig(sandbox.configPath(), prefix + std::to_string(i), prefix + "-key", "http://u", "", ""));
        });
    };
    std::thread a = merging("a");
    std::thread b = merging("b");
    a.join();
    b.join();
    EXPECT_EQ(readAllProfiles().size(), 2u * kMerges);
}

TEST(ReadAllProfiles, ReportsEveryNamedSectionInFileOrder) {
    // A key before any header is ignored and quotes stay in the value. The value is everything
    // after the first '=', spaces and later '=' included. A repeated key keeps its last value, and
    // a '#' line is skipped. Keyless and same-name sections are each listed, with empty fields
    // where keys are absent.
    const std::vector<std::tuple<const char*, std::optional<std::string>, std::vector<ProfileInfo>>> cases = {
        {"missing file", std::nullopt, {}},
        {"quotes kept, value holding =, later key wins",
         "api_key = before-any-header\n[a]\napi_key = \"q\"\napi_url = x\napi_url = k = a==b\n#agent_slug = c\n",
         {{"a", "\"q\"", "k = a==b", ""}}},
        {"section without keys and two of one name",
         "[empty]\n[p]\napi_key = 1\nagent_slug = s\n[p]\napi_key = 2\n",
         {{"empty", "", "", ""}, {"p", "1", "", "s"}, {"p", "2", "", ""}}},
        {"value with == after the first =", "[p]\nk = a==b\napi_key=a==b\n", {{"p", "a==b", "", ""}}},
    };
    for (const auto& [what, text, expected] : cases) {
        SCOPED_TRACE(what);
        AppSandbox sandbox;
        if (text) testing::writeFile(sandbox.configPath(), *text);
        EXPECT_EQ(readAllProfiles(), expected);
    }
}

// A file mergeConfig wrote is read back with the intended values by every reader of the file.
TEST(MergeConfig, WhatItWritesEveryReaderReadsAlike) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> starts = {
        {"no file", std::nullopt},
        {"CRLF with other sections",
         "[default]\r\napi_key = d\r\napi_url = http://d\r\n\r\n[connect]\r\napi_key = c\r\n"},
        {"stale values, comments and a preamble",
         "# managed by hand\n[claude-code]\n; old\n  api_key=old\n# api_url = http://old\napi_url = http://old\n"
         "agent_slug = old-agent\ntenant = acme\n"},
        {"decoy section with blanks in its header", "[ claude-code ]\napi_key = decoy\napi_url = http://decoy\n"},
    };
    for (const auto& [what, start] : starts) {
        SCOPED_TRACE(what);
        AppSandbox sandbox;
        // Clears the path TervixConfig keeps between calls, so loadFirstProfile reads this case's
        // sandbox.
        policydaemon::TervixConfig::resetConfigPathForTesting();
        stdfs::create_directories(sandbox.configDir());
        if (start) testing::writeFile(sandbox.configPath(), *start);
        ASSERT_TRUE(mergeConfig(sandbox.configPath(), "claude-code", "tvx_K1", "http://127.0.0.1:9", "agent-1", ""));

        bool found = false;
        for (const auto& info : readAllProfiles()) {
            if (info.name != "claude-code") continue;
            found = true;
            EXPECT_EQ(info, (ProfileInfo{"claude-code", "tvx_K1", "http://127.0.0.1:9", "agent-1"}));
        }
        EXPECT_TRUE(found);

        const auto table = TervixHookConfig::parseConfigText(testing::readFile(sandbox.configPath()));
        ASSERT_TRUE(table.contains("claude-code"));
        EXPECT_EQ(table.at("claude-code").at("api_key"), "tvx_K1");
        EXPECT_EQ(table.at("claude-code").at("api_url"), "http://127.0.0.1:9");
        EXPECT_EQ(table.at("claude-code").at("agent_slug"), "agent-1");

        const auto poller = policydaemon::TervixConfig::loadFirstProfile({"claude-code"});
        ASSERT_TRUE(poller);
        EXPECT_EQ(poller->apiKey, "tvx_K1");
        EXPECT_EQ(poller->apiUrl, "http://127.0.0.1:9");
        EXPECT_EQ(poller->agentSlug, "agent-1");

        EXPECT_TRUE(NativeInstallStatus::profilesWithApiKeyFromConfig().contains("claude-code"));
        const auto doctor = NativeHealthCheck::readProfile("claude-code");
        EXPECT_EQ(doctor.at("api_key"), "tvx_K1");
        EXPECT_EQ(doctor.at("api_url"), "http://127.0.0.1:9");
        EXPECT_EQ(doctor.at("agent_slug"), "agent-1");

        // At least one item, because some start files hold other keyed sections, such as [connect]
        // in the CRLF case.
        EXPECT_GE(KeychainStore::migrateFromLegacyConfig(), 1);
        const auto credential = KeychainStore::load("claude-code");
        ASSERT_TRUE(credential);
        // A migrated api key is stored as legacyApiKey.
        EXPECT_EQ(credential->legacyApiKey, "tvx_K1");
        EXPECT_EQ(credential->apiURL, "http://127.0.0.1:9");
        EXPECT_EQ(credential->agentSlug, "agent-1");
    }
}

}  // namespace
}  // namespace profile_file_test
}  // namespace tervix::app
