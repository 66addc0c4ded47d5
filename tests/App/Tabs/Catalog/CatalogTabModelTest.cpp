/*
 * Checks the catalog tab model against a catalog JSON file in a sandbox, read by a file watcher on
 * a virtual-time run loop with a manual clock. Each test writes the file, starts the watcher and
 * turns the loop once so the model holds the decoded entries. It then changes the search and
 * source choice, writes bad files, or moves the clock. Finally it reads back the filtered list,
 * the full list, the last-sync text and the fetch count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "App/Tabs/Catalog/CatalogTabModel.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace catalog_tab_model_test {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Each of the four entries feeds a case below: a lowercase tag; a tag in capitals with a
// tenant_only source; an unknown extra key with tenant_override; and a null tag whose source
// "tenant" is not one the pills recognise.
constexpr const char* kCatalog = R"({"entries":[
    {"service_name":"ChatCo","domain":"api.chatco.example","tag":"llm"},
    {"service_name":"Coder","domain":"code.example","tag":"CHAT","source":"tenant_only"},
    {"service_name":"Override","domain":"o.example","source":"tenant_override","extra":1},
    {"service_name":"Plain","domain":"plain.example","tag":null,"source":"tenant"}
]})";

class CatalogModel : public ::testing::Test {
protected:
    // Virtual time lets runFor(0ms) run the watcher's queued read without waiting. The manual
    // clock starts at 1000s, so the sync age depends on clock.advance alone.
    CatalogModel() : loop(platform::RunLoop::Clock::virtualTime), scoped(loop), clock(platform::TimePoint{1000s}) {
        platform::setLogSink(log);
        const std::string folder(platform::paths::parentOf(path));
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
    }
    ~CatalogModel() override { platform::setLogSink(nullptr); }

    Names shown() const {
        Names names;
        for (const auto& entry : model.filtered())
            names.push_back(entry.service_name);
        return names;
    }

    // Members are built in declaration order: path needs sandbox, the watcher needs path and
    // clock, and the model needs the watcher, so they must keep this order.
    testing::Sandbox sandbox;
    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    platform::ManualClock clock;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    std::string path = sandbox.hostPath(kCatalogFilePath);
    // The name given here is the prefix of the watcher's parse-failure log lines, which the
    // bad-file test looks for.
    FileWatcher<LocalCatalogFile> watcher{WatchedFile(path, FilePlace::sharedState), 5s, "catalog.json", clock};
    int fetches = 0;
    // The fetch callback only counts its calls, so the last test can see that one fetch reaches it
    // once.
    CatalogTabModel model{watcher, [this] { ++fetches; }, clock};
};

TEST_F(CatalogModel, SearchAndSourceChoiceFollowThePill) {
    testing::writeFile(path, kCatalog);
    watcher.start();
    loop.runFor(0ms);
    ASSERT_EQ(model.entries().size(), 4u);

    const struct {
        std::string source;
        std::string search;
        Names names;
    } cases[] = {
        {"all", "", {"ChatCo", "Coder", "Override", "Plain"}},
        {"all", "CHAT", {"ChatCo", "Coder"}},  // service or domain, and a tag in capitals
        {"all", "LLM", {"ChatCo"}},
        {"all", ".EXAMPLE", {"ChatCo", "Coder", "Override", "Plain"}},
        {"system", "", {"ChatCo", "Plain"}},  // "tenant" is not a recognised source: its pill reads system
        {"tenant", "", {"Coder", "Override"}},
        {"tenant", "chat", {"Coder"}},
        {"all", "nothing-matches", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + "/" + c.search);
        model.setSourceFilter(c.source);
        model.setSearch(c.search);
        EXPECT_EQ(shown(), c.names);
        EXPECT_EQ(model.entries().size(), 4u);
    }

    // sourcePill matches only the exact lowercase sources tenant_only and tenant_override; a
    // missing source, "tenant" and a source in capitals all give the grey system pill.
    const struct {
        std::optional<std::string> source;
        SourcePill pill;
    } pills[] = {
        {std::nullopt, {"system", Hue::grey}},          {"tenant_only", {"tenant", Hue::green}},
        {"tenant_override", {"override", Hue::orange}}, {"tenant", {"system", Hue::grey}},
        {"TENANT_ONLY", {"system", Hue::grey}},
    };
    for (const auto& c : pills)
        EXPECT_EQ(sourcePill(c.source), c.pill) << c.source.value_or("none");
}

// Each bad text fails in a different way: an entry without service_name, a null domain, a numeric
// tag, no entries key, and entries as an object. After each one the model still holds the four
// entries of the last good file.
TEST_F(CatalogModel, BadFileKeepsTheLastList_EmptyListIsEmpty) {
    testing::writeFile(path, kCatalog);
    watcher.start();
    loop.runFor(0ms);
    for (const char* bad :
         {R"({"entries":[{"service_name":"A","domain":"a"},{"domain":"b"}]})",
          R"({"entries":[{"service_name":"A","domain":null}]})",
          R"({"entries":[{"service_name":"A","domain":"a","tag":3}]})", R"({"other":[]})", R"({"entries":{}})"}) {
        testing::writeFile(path, bad);
        watcher.tick(true);
        loop.runFor(0ms);
        EXPECT_EQ(model.entries().size(), 4u) << bad;
        EXPECT_TRUE(watcher.lastError()) << bad;
    }
    EXPECT_TRUE(log->contains("catalog.json parse failed: "));
    // An empty entries array is a good file, so unlike the bad ones it does replace the list.
    testing::writeFile(path, R"({"entries":[]})");
    watcher.tick(true);
    loop.runFor(0ms);
    EXPECT_TRUE(model.entries().empty());
}

TEST_F(CatalogModel, ReloadMovesLastSync_FetchCallsThrough) {
    EXPECT_EQ(model.lastSync(), "never");
    testing::writeFile(path, kCatalog);
    watcher.start();
    loop.runFor(0ms);
    // The load happened at 1000s, so two hours later the age reads "2h ago". reload then stamps
    // the current clock, and the age reads "just now".
    clock.advance(2h);
    EXPECT_EQ(model.lastSync(), "2h ago");
    model.reload();
    loop.runFor(0ms);
    EXPECT_EQ(model.lastSync(), "just now");
    model.fetch();
    EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace catalog_tab_model_test
}  // namespace tervix::app
