#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Qt/QtRunLoop.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

// One application object per test, the widgets one as the window role makes it or the plain
// one; a test that hangs is ended by a guard timer instead of blocking the suite.
class QtRunLoop : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam())
            application_ = std::make_unique<QApplication>(argc_, argv_);
        else
            application_ = std::make_unique<QCoreApplication>(argc_, argv_);
        ASSERT_TRUE(qt::installRunLoop(loop_));
    }

    // Runs the Qt event loop until `quit` or the guard.
    void exec() {
        bool guarded = false;
        QTimer::singleShot(10s, application_.get(), [&] {
            guarded = true;
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
        EXPECT_FALSE(guarded) << "the Qt loop never ran the work that ends it";
    }

    RunLoop loop_;
    const std::thread::id mainThread_ = std::this_thread::get_id();
    int argc_ = 1;
    char name_[8] = "tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> application_;
};

INSTANTIATE_TEST_SUITE_P(Applications, QtRunLoop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Widgets" : "Core"; });

// Work posted before the event loop starts, from the loop's own work and from other threads
// runs on the application's thread, each poster's items in the order posted.
TEST_P(QtRunLoop, PostedWorkRunsInOrderOnTheApplicationThread) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::string> order;
    std::vector<std::vector<int>> fromThreads(kThreads);
    std::atomic<bool> offThread{false};
    loop_.post([&] {
        order.push_back("a");
        loop_.post([&] { order.push_back("posted by a"); });
    });
    loop_.post([&] { order.push_back("b"); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, post = loop_.poster()] {
            for (int i = 0; i < kEach; ++i) {
                post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread_ || !loop_.isCurrent()) offThread = true;
                    fromThreads[static_cast<size_t>(t)].push_back(i);
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Posted from a turn, so it runs after what the first turn's work posted.
    loop_.post([&] { loop_.post([] { QCoreApplication::quit(); }); });
    exec();

    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "posted by a"}));
    EXPECT_FALSE(offThread);
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i)
        expected[static_cast<size_t>(i)] = i;
    for (const auto& items : fromThreads)
        EXPECT_EQ(items, expected);
}

// Timers fire on the application's thread in due order; one added from another thread while
// the loop waits for a later one still fires first; a repeating timer keeps firing until
// cancelled.
TEST_P(QtRunLoop, TimersFireOnTheApplicationThreadInDueOrder) {
    std::vector<std::string> fired;
    std::atomic<bool> offThread{false};
    const auto note = [&](std::string what) {
        if (std::this_thread::get_id() != mainThread_) offThread = true;
        fired.push_back(std::move(what));
    };
    loop_.postAfter(400ms, [&] { note("400ms"); });
    RunLoop::TimerId repeating = 0;
    int ticks = 0;
    repeating = loop_.addRepeatingTimer(100ms, [&] {
        if (++ticks == 3) {
            loop_.cancelTimer(repeating);
            note("3 ticks");
        }
    });
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        loop_.postAfter(60ms, [&] { note("80ms from another thread"); });
    });
    loop_.postAfter(600ms, [&] {
        note("600ms");
        QCoreApplication::quit();
    });
    exec();
    late.join();

    EXPECT_EQ(fired, (std::vector<std::string>{"80ms from another thread", "3 ticks", "400ms", "600ms"}));
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(offThread);
}

// Work that keeps posting more work leaves the application's own events their turn.
TEST_P(QtRunLoop, SelfRepostingWorkDoesNotStarveTheApplication) {
    std::function<void()> again;
    long turns = 0;
    again = [&] {
        ++turns;
        loop_.post(again);
    };
    loop_.post(again);
    bool quitByQt = false;
    QTimer::singleShot(50ms, application_.get(), [&] {
        quitByQt = true;
        QCoreApplication::quit();
    });
    exec();
    EXPECT_TRUE(quitByQt);
    EXPECT_GT(turns, 1);
}

// The application's thread counts as the loop's own also outside its turns; once the application
// object is gone, the loop is pumped by hand as before and the thread is no longer its own.
TEST_P(QtRunLoop, TheLoopOutlivesTheApplication) {
    bool currentInQtWork = false;
    QTimer::singleShot(0, application_.get(), [&] {
        currentInQtWork = loop_.isCurrent();
        QCoreApplication::quit();
    });
    exec();
    EXPECT_TRUE(currentInQtWork);

    application_.reset();
    EXPECT_FALSE(loop_.isCurrent());
    bool ran = false;
    std::thread([post = loop_.poster(), &ran] { post([&ran] { ran = true; }); }).join();
    EXPECT_TRUE(loop_.runUntil([&] { return ran; }, 5s));
}

TEST(QtRunLoopInstall, NeedsAnApplicationObject) {
    RunLoop loop;
    EXPECT_FALSE(qt::installRunLoop(loop));
}

}  // namespace
}  // namespace tervix::platform
