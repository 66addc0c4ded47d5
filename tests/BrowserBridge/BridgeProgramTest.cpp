// The real program over pipes, as a browser runs it.
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/BrowserBridge/BridgeProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::browserbridge {
namespace {
using namespace std::chrono_literals;
namespace json = platform::json;
using testing::BridgeProcess;

class BridgeProgramTest : public ::testing::Test {
protected:
    std::string settings() const { return sandbox_.home() + "/.tervix"; }
    // A new file moved over the old one, as the policy poller writes it.
    void replace(const std::string& name, const std::string& content) {
        const std::string temp = settings() + "/." + name + ".new";
        testing::writeFile(temp, content);
        std::filesystem::rename(temp, settings() + "/" + name);
    }
    testing::Sandbox sandbox_;
};

TEST_F(BridgeProgramTest, HelloIsWrittenBeforeAnythingIsRead) {
    BridgeProcess bridge(sandbox_.childEnvironment());
    ASSERT_TRUE(bridge.started());
    const auto hello = bridge.readMessage();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_EQ((*hello)["policy"], json::Value::object());
    for (const char* key : {"hardware_uuid", "hostname", "user"})
        EXPECT_TRUE((*hello)[key].is_string()) << key;
    bridge.closeInput();
    EXPECT_EQ(bridge.wait(), 0);
}

TEST_F(BridgeProgramTest, EveryEndOfTheConnectionExitsWithZero) {
    std::string lengthZero(4, '\0');
    const std::string tooLong("\x01\x00\x00\x20", 4);  // 536870913
    const struct {
        const char* name;
        std::string bytes;
        bool closeAfter;
    } cases[] = {
        {"length 0, input still open", lengthZero, false},
        {"length above the limit, input still open", tooLong, false},
        {"end inside the length", std::string("\x10\x00", 2), true},
        {"end inside the body", std::string("\x40\x00\x00\x00", 4) + R"({"type":"ping"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeProcess bridge(sandbox_.childEnvironment());
        ASSERT_TRUE(bridge.readMessage());  // hello
        ASSERT_TRUE(bridge.sendMessage(R"({"type":"ping"})"));
        ASSERT_TRUE(bridge.readMessage());
        ASSERT_TRUE(bridge.write(c.bytes));
        if (c.closeAfter) bridge.closeInput();
        EXPECT_EQ(bridge.wait(), 0);
    }
}

TEST_F(BridgeProgramTest, AClosedOutputEndsTheProgramWithZero) {
    BridgeProcess bridge(sandbox_.childEnvironment());
    ASSERT_TRUE(bridge.readMessage());
    bridge.closeOutput();
    ASSERT_TRUE(bridge.sendMessage(R"({"type":"ping"})"));
    EXPECT_EQ(bridge.wait(), 0);
}

TEST_F(BridgeProgramTest, ReplacingFilesInTheSettingsFolderPushesThePolicy) {
    std::filesystem::create_directories(settings());
    BridgeProcess bridge(sandbox_.childEnvironment());
    ASSERT_TRUE(bridge.readMessage());
    // The watch starts after the hello; an answer to a ping shows that it is in place.
    ASSERT_TRUE(bridge.sendMessage(R"({"type":"ping"})"));
    ASSERT_TRUE(bridge.readMessage());
    replace("guard-effective.json", R"({"etag":"e2"})");
    auto push = bridge.readMessage(2s);
    ASSERT_TRUE(push);
    EXPECT_EQ(*push, (json::Value{{"type", "policy"}, {"policy", {{"etag", "e2"}}}}));

    replace("policy.json", "{}");
    push = bridge.readMessage(2s);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["policy"], (json::Value{{"etag", "e2"}}));

    // Several changes inside the wait: at most one further push. Made while the bridge is
    // stopped, so that a loaded machine cannot spread them over two waits.
    ASSERT_TRUE(bridge.pause());
    for (int i = 0; i < 5; ++i)
        replace("guard-effective.json", R"({"n":)" + std::to_string(i) + "}");
    bridge.resume();
    int pushes = 0;
    while (auto more = bridge.readMessage(700ms)) {
        ++pushes;
        EXPECT_EQ((*more)["policy"], (json::Value{{"n", 4}}));
    }
    EXPECT_GE(pushes, 1);
    EXPECT_LE(pushes, 2);

    // Writing a file in place is not a change of the folder.
    testing::writeFile(settings() + "/guard-effective.json", R"({"n":9})");
    EXPECT_FALSE(bridge.readMessage(500ms));
    bridge.closeInput();
    EXPECT_EQ(bridge.wait(), 0);
}

TEST_F(BridgeProgramTest, PushesAndAnswersNeverInterleave) {
    std::filesystem::create_directories(settings());
    BridgeProcess bridge(sandbox_.childEnvironment());
    ASSERT_TRUE(bridge.readMessage());
    // A large policy makes each push a long write.
    std::string big = R"({"blob":")" + std::string(200000, 'x') + R"("})";
    std::thread changer([&] {
        for (int i = 0; i < 20; ++i) {
            replace("guard-effective.json", big);
            std::this_thread::sleep_for(40ms);
        }
    });
    std::thread pinger([&] {
        for (int i = 0; i < 300; ++i)
            (void)bridge.sendMessage(R"({"type":"getPolicy"})");
        (void)bridge.sendMessage(R"({"type":"ping"})");
    });
    int frames = 0;
    bool pong = false;
    while (!pong) {
        auto body = bridge.readFrame(5s);
        ASSERT_TRUE(body) << "after " << frames << " frames";
        const auto message = json::parseObject(*body);
        ASSERT_TRUE(message) << "frame " << frames << " does not parse";
        pong = (*message)["type"] == "pong";
        ++frames;
    }
    pinger.join();
    changer.join();
    bridge.closeInput();
    while (bridge.readFrame(1s)) {
    }
    EXPECT_EQ(bridge.wait(), 0);
}

TEST_F(BridgeProgramTest, AnUnwatchableSettingsFolderStillAnswers) {
    // A file where the settings folder should be: it can be neither made nor watched.
    testing::writeFile(settings(), "not a folder");
    BridgeProcess bridge(sandbox_.childEnvironment());
    const auto hello = bridge.readMessage();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["policy"], json::Value::object());
    ASSERT_TRUE(bridge.sendMessage(R"({"type":"getPolicy"})"));
    const auto policy = bridge.readMessage();
    ASSERT_TRUE(policy);
    EXPECT_EQ((*policy)["type"], "policy");
    bridge.closeInput();
    EXPECT_EQ(bridge.wait(), 0);
}

}  // namespace
}  // namespace tervix::browserbridge
