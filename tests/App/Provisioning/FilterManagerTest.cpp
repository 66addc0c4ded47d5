/*
 * Exercises FilterManager with a ScriptedConfigurations driver, which holds one content-filter
 * configuration and can be told to fail its load or its save. The fixture records every reported
 * state, checking that each arrives on the main thread, and keeps the log entries of category
 * "filter" for assertions. Tests cover the silent initial load, enable creating or keeping a
 * configuration, and enable failing on load or save.
 */
#include "App/Provisioning/FilterManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/testing/ScriptedConfigurations.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {
namespace filter_manager_test {
namespace {

using namespace std::chrono_literals;
using State = FilterManager::State;
using platform::NEFilterConfiguration;
using platform::NEFilterProviderConfiguration;

class FilterManagerTest : public ::testing::Test {
protected:
    FilterManagerTest() : scope(loop) { platform::setLogSink(log); }
    ~FilterManagerTest() override { platform::setLogSink(nullptr); }

    // A manager whose initial load has been applied; the states it goes through after that.
    std::shared_ptr<FilterManager> make() {
        auto manager = FilterManager::make(driver);
        manager->stateChanged = [this](const State& state) {
            // Captured when the fixture was built on the test thread, which also runs the loop, so
            // a state reported from a driver thread fails here.
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            states.push_back(state);
        };
        EXPECT_TRUE(loop.runUntil([&] { return !states.empty(); }, 10s));
        return manager;
    }
    std::vector<std::string> filterLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : log->entries()) {
            if (entry.category == "filter") lines.push_back(entry.message);
        }
        return lines;
    }

    const std::thread::id mainThread = std::this_thread::get_id();
    platform::RunLoop loop{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scope;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    std::shared_ptr<platform::testing::ScriptedConfigurations> driver =
        std::make_shared<platform::testing::ScriptedConfigurations>();
    std::vector<State> states;
};

TEST_F(FilterManagerTest, TheInitialLoadIsSilent) {
    struct Case {
        const char* name;
        std::optional<NEFilterConfiguration> present;
        std::optional<std::string> loadFailure;
        State expected;
    };
    // Each case must produce exactly one state and no filter log line. A failed load reports
    // inactive, not error, even when an enabled configuration exists.
    for (const auto& c : std::vector<Case>{
             {"none", std::nullopt, std::nullopt, State::inactive()},
             {"enabled", NEFilterConfiguration{NEFilterProviderConfiguration{true, false}, "Tervix", true},
              std::nullopt, State::active()},
             {"disabled", NEFilterConfiguration{NEFilterProviderConfiguration{true, false}, "Tervix", false},
              std::nullopt, State::inactive()},
             {"load fails", NEFilterConfiguration{NEFilterProviderConfiguration{true, false}, "Tervix", true},
              "The preferences are unreadable.", State::inactive()},
         }) {
        SCOPED_TRACE(c.name);
        // Replaced before make() so the new manager uses this case's driver.
        driver = std::make_shared<platform::testing::ScriptedConfigurations>();
        if (c.present) driver->setContentFilter(*c.present);
        driver->failFilterLoad(c.loadFailure);
        states.clear();
        const auto manager = make();
        EXPECT_EQ(states, std::vector<State>{c.expected});
        EXPECT_TRUE(filterLines().empty());
    }
}

TEST_F(FilterManagerTest, EnableCreatesSocketFilteringOrKeepsWhatIsThere) {
    struct Case {
        const char* name;
        std::optional<NEFilterConfiguration> present;
        NEFilterConfiguration saved;
    };
    // Without a configuration, enable saves a new one named "Tervix" and enabled; an existing one
    // keeps its provider flags and name, and only its enabled field turns true.
    for (const auto& c : std::vector<Case>{
             {"none", std::nullopt, {NEFilterProviderConfiguration{true, false}, "Tervix", true}},
             {"managed",
              NEFilterConfiguration{NEFilterProviderConfiguration{true, true}, "Managed filter", false},
              {NEFilterProviderConfiguration{true, true}, "Managed filter", true}},
         }) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<platform::testing::ScriptedConfigurations>();
        if (c.present) driver->setContentFilter(*c.present);
        log->clear();
        states.clear();
        const auto manager = make();
        states.clear();
        manager->enable();
        ASSERT_TRUE(loop.runUntil([&] { return states.size() == 2; }, 10s));
        // Either way the states go saving, then active, with one log line.
        EXPECT_EQ(states, (std::vector<State>{State::saving(), State::active()}));
        EXPECT_EQ(driver->contentFilter(), c.saved);
        EXPECT_EQ(filterLines(), std::vector<std::string>{"Content filter enabled"});
    }
}

TEST_F(FilterManagerTest, AFailedLoadOrSaveInEnableIsAnError) {
    const auto manager = make();
    // The failed save reports the driver's message in the error state and in the log line, and no
    // configuration is stored.
    driver->failFilterSave("The preferences are not writable.");
    states.clear();
    manager->enable();
    ASSERT_TRUE(loop.runUntil([&] { return states.size() == 2; }, 10s));
    EXPECT_EQ(states, (std::vector<State>{State::saving(), State::error("The preferences are not writable.")}));
    EXPECT_EQ(filterLines(), std::vector<std::string>{"Failed to enable filter: The preferences are not writable."});
    EXPECT_FALSE(driver->contentFilter());

    driver->failFilterSave(std::nullopt);
    // A load failure during enable also ends in error, whereas in the initial load it only reports
    // inactive.
    driver->failFilterLoad("The preferences are unreadable.");
    states.clear();
    manager->enable();
    ASSERT_TRUE(loop.runUntil([&] { return states.size() == 2; }, 10s));
    EXPECT_EQ(states.back(), State::error("The preferences are unreadable."));
    EXPECT_FALSE(driver->contentFilter());
}

}  // namespace
}  // namespace filter_manager_test
}  // namespace tervix::app
