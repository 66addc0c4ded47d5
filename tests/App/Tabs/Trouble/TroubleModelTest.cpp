/*
 * Tests of the Trouble tab: key masking checked against a perl run of the same pattern, the tab
 * model's cards, headers and button frames, parsing of the service's status output, the health
 * pill's texts and dots, and the diagnostics report's sections and UTC date. The masking and
 * report tests share kProfileFiles and kKeys, and use leakedPiece to prove that no five-character
 * run of any key survives masking. The perl and jq tests start /usr/bin/perl and /usr/bin/jq
 * through runTool with a 30-second limit, so both tools must be installed. Model tests start from
 * inputs(), which fixes a 560×620 panel and an installed, running service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "App/Tabs/Trouble/CoworkService.h"
#include "App/Tabs/Trouble/DiagnosticsReport.h"
#include "App/Tabs/Trouble/HealthPill.h"
#include "App/Tabs/Trouble/Masking.h"
#include "App/Tabs/Trouble/TroubleTabModel.h"
#include "Platform/Tools/ToolRunner.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace trouble_model_test {
namespace {

using namespace std::chrono_literals;
using Record = NativeHealthCheck::Record;

// Profile files as people leave them: our keys quoted and bare, keys of other forms, a key of
// ours cut short, keys inside other lines, old keys commented out, CRLF line ends and text
// outside ASCII.
const std::vector<std::string> kProfileFiles = {
    "# Tervix profiles\n[claude-code]\napi_key = tvx_sk_Q3v9LmZ2pR8sT1uW4xY6\napi_url = https://api.tervix.dev\n"
    "agent_slug = cc-main\n# api_key = sk-legacy-4f3e2d1c0b9a\n\n[cursor]\napi_key = \"tvx_sk_Quoted-Key_123456\"\n"
    "api_url = https://api.tervix.dev\n#api_key=\"sk-legacy-Quoted77\"\n",
    "api_key = sk-live-9f8e7d6c5b4a\r\n[copilot]\r\napi_key=tvx_sk_abc\r\napi_url = http://localhost:8080\r\n"
    "[connect]\r\napi_key = \"legacyKEY12345678\"\r\n  ## api_key =  oldLegacyBare99 \r\n"
    "note = pasted tvx_pk_AbCd, xtvx_sk_glued99 and tvx_sk_tvx_pk_nested\r\n",
    "[é]\napi_url = https://ü.example\nnote = tvx_sk_über1234 tvx_SK_UPPERCASE1 tvx_pk_abcd.efgh tvx_pk_----\n"
    "  api_key   =   tvx_pk_Z9y8X7w6V5u4  \napi_key =\n#api_key = commented-out\n",
    "",
};
// Every secret in those files.
const std::vector<std::string> kKeys = {"tvx_sk_Q3v9LmZ2pR8sT1uW4xY6",
                                        "tvx_sk_Quoted-Key_123456",
                                        "sk-live-9f8e7d6c5b4a",
                                        "tvx_sk_abc",
                                        "legacyKEY12345678",
                                        "tvx_pk_AbCd",
                                        "tvx_sk_glued99",
                                        "tvx_sk_tvx_pk_nested",
                                        "tvx_pk_Z9y8X7w6V5u4",
                                        "sk-legacy-4f3e2d1c0b9a",
                                        "sk-legacy-Quoted77",
                                        "oldLegacyBare99",
                                        "commented-out"};

// The first five-character piece of `key` that shows up in `text`, or "" when none does.
// Pieces of our prefixes stay visible by design.
std::string leakedPiece(const std::string& key, const std::string& text) {
    // Slides a five-character window along the key. A key shorter than five gives no window and so
    // never counts as leaked. For "tvx_sk_abc" the windows are "tvx_s", "vx_sk", "x_sk_", "_sk_a",
    // "sk_ab" and "k_abc"; the first three lie inside a prefix and are skipped.
    for (size_t at = 0; at + 5 <= key.size(); ++at) {
        const std::string piece = key.substr(at, 5);
        // A window lying wholly inside one of the two prefixes is allowed to appear, because
        // masking keeps the prefix in front of the bullets.
        const bool ofPrefix = std::string_view("tvx_sk_").find(piece) != std::string_view::npos ||
                              std::string_view("tvx_pk_").find(piece) != std::string_view::npos;
        if (!ofPrefix && text.find(piece) != std::string::npos) return piece;
    }
    return "";
}

// Perl's -p rewrites the file one line at a time, so this only agrees with maskKeys while the
// pattern never spans a line break. The empty fourth file must give empty output from both.
TEST(TroubleMasking, KeyPatternPassMatchesPerl) {
    testing::TempDir dir;
    std::string perlPattern(masking::kKeyPattern);
    // The pattern's first ten characters are replaced by a capture group of the two prefixes, so
    // that $1 puts the matched prefix back ahead of the four bullets.
    perlPattern.replace(0, 10, "(tvx_[sp]k_)");
    for (size_t i = 0; i < kProfileFiles.size(); ++i) {
        const std::string path = dir / ("config" + std::to_string(i));
        testing::writeFile(path, kProfileFiles[i]);
        // -CSD makes perl read and write UTF-8, so \x{2022} comes out as the same UTF-8 bullet
        // that maskKeys writes and the non-ASCII text in the third file passes through unchanged.
        const auto perl = platform::tools::runTool(
            "/usr/bin/perl", {"-CSD", "-pe", "s/" + perlPattern + "/$1\\x{2022}\\x{2022}\\x{2022}\\x{2022}/g", path},
            30s);
        // Stops this test when perl is missing or fails, rather than comparing against empty
        // output.
        ASSERT_EQ(perl.exitStatus, 0);
        EXPECT_EQ(masking::maskKeys(kProfileFiles[i]), perl.output) << "file " << i;
    }
}

// The table pins the key-line rule: only a key named exactly api_key, live or commented out, has
// its whole value replaced by four bullets, and quotes, spacing and line ends stay as written. A
// value that is a prefix followed by four or more characters keeps its prefix. A bare "api_key ="
// stays as it is, and so does "api_keys".
TEST(TroubleMasking, ProfileTextHidesEveryKeyAndKeepsTheRest) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"api_key = tvx_sk_abcd\n", "api_key = tvx_sk_••••\n"},
        {"api_key = \"tvx_pk_Abcd-_9\"", "api_key = \"tvx_pk_••••\""},
        {"api_key=tvx_sk_abc\r\n", "api_key=••••\r\n"},  // three past the prefix: not the pattern
        {"  api_key  =  \"other-key\"  \r", "  api_key  =  \"••••\"  \r"},
        {"api_key = sk-live 123\napi_url = https://h\n", "api_key = ••••\napi_url = https://h\n"},
        {"api_key =\n#api_key = old-comment\nkey = tvx_pk_12345\n", "api_key =\n#api_key = ••••\nkey = tvx_pk_••••\n"},
        // Commented-out key lines hide their key like live ones; other comments stay as they are.
        {"# api_key = sk-legacy-1\n", "# api_key = ••••\n"},
        {"#api_key=\"sk-legacy-2\"\r\n", "#api_key=\"••••\"\r\n"},
        {"  #\t api_key = tvx_sk_abcd\n", "  #\t api_key = tvx_sk_••••\n"},
        {"# api_url = https://h\n# api_keys = other\n", "# api_url = https://h\n# api_keys = other\n"},
        {"api_keys = other\n", "api_keys = other\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(masking::maskProfileText(c.in), c.out) << c.in;

    // Beyond the table, every profile file is masked and searched for every key, including keys
    // that sit in note lines or are glued to other text.
    for (const std::string& file : kProfileFiles) {
        const std::string masked = masking::maskProfileText(file);
        for (const std::string& key : kKeys)
            EXPECT_EQ(leakedPiece(key, masked), "") << key << " in\n" << masked;
    }
}

// Empty gives "(missing)". A key of up to twelve characters becomes bullets, never fewer than
// four: 3 or 4 characters give 4, and 12 give 12. From 13 characters on, the first eight and last
// four are kept around four bullets, so the 40-character key shows "tvx_sk_0" and "tuvw". The
// accented case shows that counting is by character, not by UTF-8 byte.
TEST(TroubleMasking, ProfileCardKeys) {
    const struct {
        std::string key;
        std::string shown;
    } cases[] = {
        {"", "(missing)"},
        {"abc", "••••"},
        {"abcd", "••••"},
        {"abcdefghijkl", "••••••••••••"},
        {"abcdefghijklm", "abcdefgh••••jklm"},
        {"tvx_sk_0123456789abcdefghijklmnopqrstuvw", "tvx_sk_0••••tuvw"},  // 40 characters
        {"ééééééééxyzÅÄÖ", "éééééééé••••zÅÄÖ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(masking::maskProfileKey(c.key), c.shown) << c.key;
}

// Builds one health-check record. A nullopt `ok` first builds a failed record, then overwrites its
// "ok" field with "yes" to give a value of the wrong type.
Record record(std::string name, std::optional<bool> ok, std::string detail = "", std::string hint = "") {
    Record r = NativeHealthCheck::result(name, ok.value_or(false), detail, hint);
    if (!ok) r["ok"] = "yes";  // mistyped
    return r;
}

// Tests change only the fields they need on top of these defaults.
TroubleTabInputs inputs(std::optional<std::vector<Record>> records) {
    TroubleTabInputs in;
    in.panelWidth = 560;
    in.panelHeight = 620;
    in.records = std::move(records);
    in.service = _SvcState{true, true, "Running"};
    return in;
}

// With no records yet, a "Running diagnostics…" card that is not ok sits at y 22, and the button
// row follows 44 + 8 = 74 below the top. An empty record list adds no card at all, so the row
// moves up to 22. "Copy" starts at 208, which is the 200-wide button plus an 8 gap.
TEST(TroubleTabModel, HealthCards) {
    const auto absent = troubleTabModel(inputs(std::nullopt));
    ASSERT_EQ(absent.cards.size(), 4u);  // running, config, no profiles, service
    EXPECT_EQ(absent.cards[0].text, "Running diagnostics…");
    EXPECT_FALSE(absent.cards[0].ok);
    EXPECT_EQ(absent.cards[0].y, 22);
    EXPECT_EQ(absent.button("Re-run diagnostics")->frame, (Frame{0, 22 + 44 + 8, 200, 30}));

    const auto empty = troubleTabModel(inputs(std::vector<Record>{}));
    EXPECT_EQ(empty.cards.size(), 3u);
    EXPECT_EQ(empty.button("Re-run diagnostics")->frame, (Frame{0, 22, 200, 30}));
    EXPECT_EQ(empty.button("Copy diagnostics")->frame, (Frame{208, 22, 180, 30}));

    // A record without name and detail must still render, with "?" for its name and an empty
    // detail line.
    Record nameless = record("x", false, "", "");
    nameless.erase("name");
    nameless.erase("detail");
    // A hint is shown only for a failed record, after an arrow and wrapped in U+2068/U+2069
    // directional isolates, so "never shown" on the passing auth record is dropped. The mistyped
    // record renders as not ok.
    const auto mixed = troubleTabModel(inputs(std::vector<Record>{
        record("auth", true, "ok detail", "never shown"), record("hooks", false, "missing", "Click Install."),
        record("state", false, "not writable", ""), record("odd", std::nullopt, "mistyped"), nameless}));
    const std::pair<bool, std::string> expected[] = {{true, "auth\nok detail"},
                                                     {false, "hooks\nmissing\n→ \u2068Click Install.\u2069"},
                                                     {false, "state\nnot writable"},
                                                     {false, "odd\nmistyped"},
                                                     {false, "?\n"}};
    // Each card's top comes from statusCardNextY of the one before, so card heights follow their
    // line counts, and the button row sits where the last card leaves y.
    int y = 22;
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(mixed.cards[i].ok, expected[i].first) << i;
        EXPECT_EQ(mixed.cards[i].text, expected[i].second) << i;
        EXPECT_EQ(mixed.cards[i].y, y) << i;
        y = statusCardNextY(y, expected[i].second);
    }
    EXPECT_EQ(mixed.button("Re-run diagnostics")->frame.y, y);
}

// Checks the vertical chain: CONFIG header 42 below the button row, each card 22 below its header,
// and each next header 10 below the bottom of the card above.
TEST(TroubleTabModel, SectionsFollowEachOther) {
    auto in = inputs(std::vector<Record>{record("auth", true, "fine")});
    in.profileText = "[claude-code]\napi_key = tvx_sk_abcdefgh\n";
    in.profiles = {{"claude-code", "tvx_sk_0123456789abcdefghijklmnopqrstuvw", "https://h", "cc"},
                   {"cursor", "key", "", ""}};
    in.service = _SvcState{true, false, "not running"};
    const auto model = troubleTabModel(in);

    // The scroll area is inset 16 on every side: 560 − 32 = 528 wide and 620 − 32 = 588 tall.
    EXPECT_EQ(model.scroll, (Frame{16, 16, 528, 588}));
    EXPECT_EQ(model.documentWidth, 520);
    const int rowTop = model.button("Re-run diagnostics")->frame.y;
    const auto* config = model.header("CONFIG (~/.tervix/config)");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->y, rowTop + 42);
    const auto& configCard = model.cards[1];
    EXPECT_EQ(configCard.y, config->y + 22);
    EXPECT_TRUE(configCard.ok);
    EXPECT_EQ(configCard.text, "[claude-code]\napi_key = tvx_sk_••••\n");

    EXPECT_EQ(model.header("PROFILES")->y, configCard.y + statusCardHeight(configCard.text) + 10);
    // Profile cards pad the field names to one width, mask the key with maskProfileKey and isolate
    // each shown value. An empty URL gives "(missing)", an empty slug gives "(none)", and either
    // one makes the card not ok.
    EXPECT_EQ(
        model.cards[2].text,
        "[\u2068claude-code\u2069]\napi_key    = tvx_sk_0••••tuvw\napi_url    = \u2068https://h\u2069\nagent_slug = "
        "\u2068cc\u2069");
    EXPECT_TRUE(model.cards[2].ok);
    EXPECT_EQ(model.cards[3].text,
              "[\u2068cursor\u2069]\napi_key    = ••••\napi_url    = (missing)\nagent_slug = (none)");
    EXPECT_FALSE(model.cards[3].ok);

    const auto& lastProfile = model.cards[3];
    EXPECT_EQ(model.header("COWORK WATCHER SERVICE")->y, lastProfile.y + statusCardHeight(lastProfile.text) + 10);
    EXPECT_EQ(model.cards[4].text, "not running");
    EXPECT_FALSE(model.cards[4].ok);
    const int coworkRow = statusCardNextY(model.cards[4].y, "not running");
    // The service is installed here, so the install button is absent.
    EXPECT_EQ(model.button("Install background service"), nullptr);
    EXPECT_EQ(model.header("NUCLEAR RESET")->y, coworkRow + 42);
    const auto* reset = model.button("Remove all Tervix integration");
    EXPECT_EQ(reset->frame, (Frame{0, coworkRow + 42 + 22, 280, 34}));
    // Taller than the panel here, so the document ends 44 below the reset button's top.
    EXPECT_EQ(model.documentHeight, std::max(588, reset->frame.y + 44));

    // With a 2000-tall panel the document fills the scroll height, 2000 − 32 = 1968, because
    // documentHeight is never less than the scroll area's height.
    auto tall = in;
    tall.panelHeight = 2000;
    EXPECT_EQ(troubleTabModel(tall).documentHeight, 1968);
}

// A config that is absent and a config that is empty both give the "(no config)" card.
TEST(TroubleTabModel, EmptyConfigAndServiceButtons) {
    for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto in = inputs(std::nullopt);
        in.profileText = text;
        EXPECT_EQ(troubleTabModel(in).cards[1].text, "(no config)");
    }
    auto in = inputs(std::nullopt);
    EXPECT_EQ(troubleTabModel(in).cards[2].text, "No profiles yet.");
    EXPECT_FALSE(troubleTabModel(in).cards[2].ok);

    using Action = TroubleTabModel::Action;
    const Rgba secondary = white(1, 0.08);
    const Rgba black{0, 0, 0, 1};
    const struct {
        _SvcState service;
        std::string title;
        Frame frame;
        Action action;
        Rgba pill;
        Rgba text;
        bool semibold;
    } buttons[] = {
        {{false, false, "tvx CLI not available"},
         "Install background service",
         {0, 0, 200, 30},
         Action::installWatcher,
         kAccent,
         black,
         true},
        {{true, true, "Running"}, "Restart watcher", {0, 0, 140, 30}, Action::restartWatcher, kAccent, black, true},
        {{true, true, "Running"}, "Uninstall", {148, 0, 120, 30}, Action::uninstallWatcher, secondary, kText, false},
    };
    // Only some colour channels are compared, which is enough to tell the accent pill from the
    // secondary one. The three rows pin the button widths and their 8 gap: Uninstall starts at 140
    // + 8 = 148.
    for (const auto& b : buttons) {
        in.service = b.service;
        const auto model = troubleTabModel(in);
        const auto* button = model.button(b.title);
        ASSERT_NE(button, nullptr) << b.title;
        EXPECT_EQ(button->frame.x, b.frame.x);
        EXPECT_EQ(button->frame.width, b.frame.width);
        EXPECT_EQ(button->frame.height, b.frame.height);
        EXPECT_EQ(button->action, b.action);
        EXPECT_EQ(button->pill.green, b.pill.green);
        EXPECT_EQ(button->pill.alpha, b.pill.alpha);
        EXPECT_EQ(button->text.red, b.text.red);
        EXPECT_EQ(button->semibold, b.semibold);
        EXPECT_EQ(button->fontSize, 11);
        // Re-run, Copy and the reset button are always present. An installed service adds Restart
        // and Uninstall (5 buttons), while a missing one adds only Install (4).
        EXPECT_EQ(model.buttons.size(), b.service.installed ? 5u : 4u);
    }
    // The service here is left from the last table row, which is installed and running.
    const TroubleTabModel model = troubleTabModel(in);
    const auto* reset = model.button("Remove all Tervix integration");
    EXPECT_EQ(reset->fontSize, 12);
    EXPECT_EQ(reset->pill.red, 0.6);
    EXPECT_EQ(reset->pill.green, 0.2);
    EXPECT_EQ(reset->text.blue, 1.0);
}

// Output is trimmed at both ends; inner newlines stay. Blank output counts as installed but not
// running, with "(no output)" as its detail. Text saying "not installed" in any case counts as
// neither installed nor running.
TEST(TroubleService, StatusOutputs) {
    const struct {
        std::string output;
        bool installed;
        bool running;
        std::string detail;
    } cases[] = {
        {"Running\n", true, true, "Running"},
        {"  Not Installed \n", false, false, "Not Installed"},
        {"service not installed", false, false, "service not installed"},
        {"installed, not running", true, true, "installed, not running"},
        {"", true, false, "(no output)"},
        {" \n\t\n", true, false, "(no output)"},
        {"Stopped\nlast exit 1\n", true, false, "Stopped\nlast exit 1"},
    };
    for (const auto& c : cases) {
        const _SvcState state = svcStateFromStatus(c.output);
        EXPECT_EQ(state.installed, c.installed) << c.output;
        EXPECT_EQ(state.running, c.running) << c.output;
        EXPECT_EQ(state.detail, c.detail) << c.output;
    }
    // When there is no CLI to ask, the service is reported as unavailable without running
    // anything.
    const _SvcState missing = _detectCoworkService(std::nullopt);
    EXPECT_FALSE(missing.installed);
    EXPECT_FALSE(missing.running);
    EXPECT_EQ(missing.detail, "tvx CLI not available");
}

// Compares channel by channel for exact equality, since Rgba is not compared with == here.
bool sameColour(const Rgba& a, const Rgba& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

// Only records that explicitly failed count as issues: `one` holds one failure and one mistyped
// record and reports 1, and a mistyped record alone still reads as healthy in look().
TEST(TroubleHealthPill, TextsAndDots) {
    const std::vector<Record> none;
    const std::vector<Record> one = {record("a", true), record("b", false), record("c", std::nullopt)};
    const std::vector<Record> two = {record("a", false), record("b", false)};
    // The doctor's texts, each with the dot that matches it.
    const struct {
        bool configured;
        const std::vector<Record>& records;
        std::string text;
        Rgba dot;
    } doctor[] = {{false, none, "Not set up", kMuted},
                  {true, none, "Healthy", kAccent},
                  {true, one, "1 issue(s) — see Troubleshoot", kWarning},
                  {true, two, "2 issue(s) — see Troubleshoot", kWarning}};
    for (const auto& c : doctor) {
        const auto look = HealthPill::doctorLook(c.configured, c.records);
        EXPECT_EQ(look.text, c.text);
        EXPECT_TRUE(sameColour(look.dot, c.dot)) << c.text;
    }

    const struct {
        std::optional<std::vector<Record>> records;
        bool configured;
        std::string text;
        Rgba dot;
    } cases[] = {
        {std::nullopt, true, "Running health check…", kMuted},
        {std::nullopt, false, "Paste an API key to get started", kMuted},
        {none, false, "Paste an API key to get started", kMuted},
        {none, true, "Not set up", kMuted},
        {one, false, "Paste an API key to get started", kMuted},
        {std::vector<Record>{record("c", std::nullopt)}, true, "All systems go — events are flowing", kAccent},
        {one, true, "1 issue detected — see Troubleshoot", kWarning},
        {two, true, "2 issues detected — see Troubleshoot", kWarning},
    };
    // look() puts configuration first: unconfigured always asks for a key, whatever records exist.
    // Configured with no records yet shows the running text, and configured with an empty list
    // shows "Not set up".
    for (const auto& c : cases) {
        const auto look = HealthPill::look(c.records, c.configured);
        EXPECT_EQ(look.text, c.text);
        EXPECT_TRUE(sameColour(look.dot, c.dot)) << c.text;
    }

    // A windsurf entry alone does not make any tool configured, while adding cursor does.
    InstallStatus status;
    status.configuredProfiles = {"windsurf"};  // an unavailable row does not count
    EXPECT_FALSE(HealthPill::anyToolConfigured(status));
    status.configuredProfiles.insert("cursor");
    EXPECT_TRUE(HealthPill::anyToolConfigured(status));
}

// The doctor block between its heading and the next section, as `jq` reads it.
std::string jq(const std::string& json, const std::string& filter) {
    // jq reads the block from a temp file. Its -c output is one compact line ending in a newline,
    // which the expected strings include.
    testing::TempDir dir;
    testing::writeFile(dir / "doctor.json", json);
    return platform::tools::runTool("/usr/bin/jq", {"-c", filter, dir / "doctor.json"}, 30s).output;
}

// The report begins with a fixed header and the doctor JSON, ends with the masked config, and no
// key piece reaches it or the CONFIG card.
TEST(TroubleReport, SectionsInOrder) {
    InstallStatus status;
    status.binaryInstalled = true;
    status.binaryVersion = "bundled";
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;
    const std::vector<Record> records = {record("auth", false, "API key rejected (HTTP 401)", "Sign in again."),
                                         record("hooks", true, "Hooks point at bundled tvx-hook")};
    // Config is the first profile file, so the tail can be compared with its masked text.
    const std::string report = DiagnosticsReport::build(at, status, records, kProfileFiles[0]);
    const std::string head =
        "=== TERVIX DIAGNOSTICS ===\nDate: 2026-03-04 05:06:07 +0000\nCLI: bundled\nBinary installed: true\n\n"
        "--- Doctor results ---\n";
    ASSERT_TRUE(report.starts_with(head)) << report;
    const std::string configHeading = "\n\n--- Config (secrets masked) ---\n";
    const size_t config = report.find(configHeading);
    ASSERT_NE(config, std::string::npos);
    // The block is everything between the head and the config heading, so it must parse as JSON on
    // its own.
    const std::string block = report.substr(head.size(), config - head.size());
    // The JSON holds a single "results" key, and its names keep the order of the records.
    EXPECT_EQ(jq(block, "keys"), "[\"results\"]\n");
    EXPECT_EQ(jq(block, "[.results[].name]"), "[\"auth\",\"hooks\"]\n");
    // The JSON is pretty-printed with two-space indentation, not written on one line.
    EXPECT_NE(block.find("\n  \"results\": [\n"), std::string::npos) << "pretty-printed";
    // Config is the last section: the report ends exactly with the masked text, with nothing after
    // it.
    EXPECT_EQ(report.substr(config + configHeading.size()), masking::maskProfileText(kProfileFiles[0]));
    // No piece of a key reaches the report or the CONFIG card, whichever file is read.
    for (const std::string& file : kProfileFiles) {
        auto in = inputs(std::nullopt);
        in.profileText = file;
        const std::string card = troubleTabModel(in).cards[1].text;
        const std::string fileReport = DiagnosticsReport::build(at, status, records, file);
        for (const std::string& key : kKeys) {
            EXPECT_EQ(leakedPiece(key, fileReport), "") << key;
            EXPECT_EQ(leakedPiece(key, card), "") << key;
        }
    }

    // With no version, no records and no config, each section shows a placeholder, and the report
    // ends with "(no config)" and no newline after it.
    const std::string bare = DiagnosticsReport::build(at, InstallStatus{}, std::nullopt, std::nullopt);
    EXPECT_NE(bare.find("\nCLI: not installed\nBinary installed: false\n"), std::string::npos);
    EXPECT_TRUE(
        bare.ends_with("--- Doctor results ---\n(no doctor output yet)\n\n--- Config (secrets masked) ---\n"
                       "(no config)"))
        << bare;
}

// The report's date is UTC with its +0000 in every zone, also where the local date is another
// day: the evening before in Los Angeles, the next morning in Kolkata.
TEST(TroubleReport, TheDateIsUtcWhateverTheLocalZone) {
    // At 00:30 UTC, Los Angeles (eight hours behind) is still on the evening before. At 23:45 UTC,
    // Kolkata (five and a half hours ahead) is already at 05:15 the next day. The printed line
    // must not move in either case.
    const auto day = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4};
    const std::pair<std::chrono::system_clock::time_point, std::string> moments[] = {
        {day + 30min, "Date: 2026-03-04 00:30:00 +0000\n"},
        {day + 23h + 45min, "Date: 2026-03-04 23:45:00 +0000\n"},
    };
    // The same two moments are built under each zone in turn, with UTC as the base case.
    for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
        const testing::ScopedTimeZone local(zone);
        for (const auto& [at, line] : moments) {
            const std::string report = DiagnosticsReport::build(at, InstallStatus{}, std::nullopt, std::nullopt);
            EXPECT_NE(report.find("\n" + line), std::string::npos) << zone << "\n" << report;
        }
    }
}

}  // namespace
}  // namespace trouble_model_test
}  // namespace tervix::app
