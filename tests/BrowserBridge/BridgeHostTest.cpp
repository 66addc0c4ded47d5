/*
 * Tests native-messaging framing and the bridge host's answers. A frame is a 4-byte length, copied
 * raw as a uint32, followed by a JSON body. readMessage takes one frame from a ByteSource, and
 * BridgeHost handles decoded messages by writing frames to a ByteSink. StringSource feeds input in
 * small chunks to force partial reads, and RecordingSink keeps every written byte and parses it
 * back into messages. The fixture runs in a sandbox with a manual clock, so policy and spool files
 * sit under sandbox paths and their timestamps are fixed.
 */
#include "BrowserBridge/BridgeHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>

#include "Platform/Host/Host.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Tools/PlatformUUID.h"
#include "tests/BrowserBridge/BridgeProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::browserbridge {
namespace {
namespace json = platform::json;

// Returns at most chunk bytes per call, 7 by default, and 0 at the end. A 15-byte input reads as
// 7, 7, 1 and then 0, so readMessage must loop over short reads.
class StringSource final : public ByteSource {
public:
    explicit StringSource(std::string bytes, size_t chunk = 7) : bytes_(std::move(bytes)), chunk_(chunk) {}
    size_t read(char* into, size_t size) override {
        const size_t n = std::min({size, chunk_, bytes_.size() - at_});
        std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    size_t chunk_;
    size_t at_ = 0;
};

// A length prefix of the largest allowed frame, then a body made on the fly.
class LargestFrameSource final : public ByteSource {
public:
    // The prefix holds the maximum length as 4 raw bytes followed by the start of an object. The
    // body is padded with spaces and closed by a final '}', so it is valid JSON of exactly the
    // limit.
    LargestFrameSource() {
        const std::string head = R"({"type":"ping")";
        prefix_.resize(4);
        std::memcpy(prefix_.data(), &kMaxFrameLength, 4);
        prefix_ += head;
    }
    size_t read(char* into, size_t size) override {
        // The total counts the 4 prefix bytes plus the body.
        const size_t total = 4 + size_t{kMaxFrameLength};
        size = std::min(size, total - at_);
        for (size_t i = 0; i < size; ++i) {
            const size_t at = at_ + i;
            if (at < prefix_.size()) {
                into[i] = prefix_[at];
            } else if (at == total - 1) {
                into[i] = '}';
            } else {
                // The blank run in bulk: the source must not be the slow part.
                const size_t run = std::min(size - i, total - 1 - at);
                std::memset(into + i, ' ', run);
                i += run - 1;
            }
        }
        at_ += size;
        return size;
    }

private:
    std::string prefix_;
    size_t at_ = 0;
};

class RecordingSink final : public ByteSink {
public:
    // Bytes are kept even when open is false, so a write reported as failed still shows up in
    // messages().
    bool write(std::string_view bytes) override {
        bytes_ += bytes;
        return open;
    }
    // Every frame written, parsed; a frame that does not parse fails the test.
    std::vector<json::Value> messages() const {
        std::vector<json::Value> out;
        // A chunk size larger than the whole buffer lets each read return everything asked for.
        StringSource source(bytes_, bytes_.size() + 1);
        while (auto message = readMessage(source))
            out.push_back(*message);
        return out;
    }
    std::string bytes_;
    bool open = true;
};

// Builds a 4-byte length prefix with no body after it.
std::string lengthOnly(std::uint32_t length) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out;
}

TEST(NativeMessaging, TheConnectionEndsOnBadLengthsAndShortInput) {
    // Each input must make readMessage return nothing: no bytes, half a prefix, a zero length, a
    // length over the limit, or a body of 15 bytes against a length of 40.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty input", ""},
        {"end inside the length", std::string("\x05\x00", 2)},
        {"length 0", lengthOnly(0) + testing::frameOf(R"({"type":"ping"})")},
        {"length above the limit", lengthOnly(kMaxFrameLength + 1) + std::string(64, ' ')},
        {"end inside the body", lengthOnly(40) + R"({"type":"ping"})"},
    };
    for (const auto& c : cases) {
        StringSource source(c.bytes);
        EXPECT_FALSE(readMessage(source)) << c.name;
    }
}

TEST(NativeMessaging, BadBodiesReadAsEmptyObjectsAndTheNextFrameIsRead) {
    // The empty object, the array and the non-JSON text each read as an empty object without
    // ending the stream, and after the last frame the read returns nothing.
    StringSource source(testing::frameOf("{}") + testing::frameOf("[1,2]") + testing::frameOf("not json") +
                        testing::frameOf(R"({"type":"ping"})"));
    for (int i = 0; i < 3; ++i) {
        const auto message = readMessage(source);
        ASSERT_TRUE(message);
        EXPECT_EQ(*message, json::Value::object());
    }
    const auto ping = readMessage(source);
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["type"], "ping");
    EXPECT_FALSE(readMessage(source));
}

TEST(NativeMessaging, TheLargestAllowedFrameIsRead) {
    LargestFrameSource source;
    const auto message = readMessage(source);
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["type"], "ping");
}

class BridgeHostTest : public ::testing::Test {
protected:
    // The spool path is mapped into the sandbox's host tree.
    std::string spoolDir() const { return sandbox_.hostPath("/private/tmp/dev.tervix.setup/capture-spool"); }
    std::vector<std::string> spoolNames() const {
        std::vector<std::string> names;
        // A missing folder gives no names, and sorting makes the order independent of directory
        // iteration.
        if (!std::filesystem::exists(spoolDir())) return names;
        for (const auto& entry : std::filesystem::directory_iterator(spoolDir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Uses a fresh host and sink per call. Each body is framed, decoded and handled in turn, and
    // the answers are parsed back from the sink.
    std::vector<json::Value> answersTo(const std::vector<std::string>& bodies) {
        RecordingSink sink;
        BridgeHost host(sink, clock_);
        for (const auto& body : bodies) {
            StringSource source(testing::frameOf(body));
            host.handle(*readMessage(source));
        }
        return sink.messages();
    }

    testing::Sandbox sandbox_;
    // The fixed instant gives the spooled_at value the capture test expects.
    platform::ManualClock clock_{platform::TimePoint{std::chrono::seconds(1781420703)}};
};

TEST_F(BridgeHostTest, AnswersPingAndGetPolicyReadAnewAndIgnoresTheRest) {
    const std::string guard = sandbox_.home() + "/.tervix/guard-effective.json";
    RecordingSink sink;
    BridgeHost host(sink, clock_);
    auto ask = [&](const std::string& body) {
        StringSource source(testing::frameOf(body));
        host.handle(*readMessage(source));
    };
    // The policy file is read on each request: missing gives an empty object, then the written
    // content, then an empty object again once the file is broken. An object without a type, an
    // unknown type, a numeric type or an array (which reads as an empty object) gets no answer, so
    // only 4 answers come back.
    ask(R"({"type":"getPolicy"})");
    testing::writeFile(guard, R"({"etag":"e1","effective":{"mode":"block"}})");
    ask(R"({"type":"getPolicy"})");
    testing::writeFile(guard, "{broken");
    ask(R"({"type":"getPolicy"})");
    for (const char* ignored : {R"({})", R"({"type":"nope"})", R"({"type":7})", R"([{"type":"ping"}])"})
        ask(ignored);
    ask(R"({"type":"ping"})");
    const auto answers = sink.messages();
    ASSERT_EQ(answers.size(), 4U);
    EXPECT_EQ(answers[0], (json::Value{{"type", "policy"}, {"policy", json::Value::object()}}));
    EXPECT_EQ(answers[1]["policy"], (json::Value{{"etag", "e1"}, {"effective", {{"mode", "block"}}}}));
    EXPECT_EQ(answers[2]["policy"], json::Value::object());
    EXPECT_EQ(answers[3], (json::Value{{"type", "pong"}}));
}

TEST_F(BridgeHostTest, NoFrameIsOver1MiBSettingsThatWouldMakeOneAreReplacedByAnError) {
    const std::string guard = sandbox_.home() + "/.tervix/guard-effective.json";
    // A policy answer of exactly the limit goes out whole; one byte more and it goes without.
    const std::size_t base = json::dumpCompact(json::Value{{"type", "policy"}, {"policy", {{"pad", ""}}}}).size();
    for (const std::size_t over : {0, 1}) {
        SCOPED_TRACE(over);
        const json::Value settings{{"pad", std::string(kMaxOutgoingLength - base + over, 'x')}};
        testing::writeFile(guard, json::dumpCompact(settings));
        RecordingSink sink;
        BridgeHost host(sink, clock_);
        StringSource source(testing::frameOf(R"({"type":"getPolicy"})"));
        host.handle(*readMessage(source));
        // The hello carries keys beyond the policy answer's, so here it is always too large and
        // carries policy_error instead, while the later pong still goes out.
        host.sendHello();
        ASSERT_TRUE(host.send(json::Value{{"type", "pong"}}));

        std::uint32_t firstLength = 0;
        // Reads the first frame's raw length prefix.
        std::memcpy(&firstLength, sink.bytes_.data(), 4);
        const auto messages = sink.messages();
        ASSERT_EQ(messages.size(), 3U);
        EXPECT_EQ(messages[2]["type"], "pong");
        // The error reports the compact size of the settings alone.
        const std::string error = "policy too large (" + std::to_string(json::dumpCompact(settings).size()) + " bytes)";
        if (over == 0) {
            EXPECT_EQ(firstLength, kMaxOutgoingLength);
            EXPECT_TRUE(messages[0] == (json::Value{{"type", "policy"}, {"policy", settings}}));  // 1 MiB unprinted
            // The hello's other keys push it past the limit.
            EXPECT_EQ(messages[1]["policy_error"], error);
        } else {
            EXPECT_EQ(messages[0], (json::Value{{"type", "policy"}, {"policy_error", error}}));
            EXPECT_EQ(messages[1]["policy_error"], error);
        }
        EXPECT_EQ(messages[1]["type"], "hello");
        EXPECT_FALSE(messages[1].contains("policy"));
        EXPECT_EQ(messages[1]["user"], platform::host::loginName());
    }
    // Any other message over the limit is not sent at all, and the connection goes on.
    RecordingSink sink;
    BridgeHost host(sink, clock_);
    // An oversized message other than a policy answer is dropped whole: send returns false,
    // nothing is written, and the output stays open.
    EXPECT_FALSE(host.send(json::Value{{"type", "x"}, {"pad", std::string(kMaxOutgoingLength, 'x')}}));
    EXPECT_TRUE(sink.bytes_.empty());
    EXPECT_FALSE(host.outputClosed());
}

TEST_F(BridgeHostTest, CapturesAreSpooledPrivatelyOneFileEachThenAcked) {
    // The capture with a string id is acked with its id. The numeric id and the missing id are
    // acked with an empty id. The capture with id c3 but no rec is neither acked nor spooled, so
    // there are 3 answers and 3 files.
    const auto answers = answersTo({
        R"({"type":"capture","id":"c1","rec":{"host":"api.openai.com","request_body":"hi \u00e9"}})",
        R"({"type":"capture","id":7,"rec":{}})",
        R"({"type":"capture","id":"c3"})",
        R"({"type":"capture","rec":"text rec"})",
    });
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(answers[0], (json::Value{{"type", "ack"}, {"id", "c1"}}));
    EXPECT_EQ(answers[1], (json::Value{{"type", "ack"}, {"id", ""}}));
    EXPECT_EQ(answers[2], (json::Value{{"type", "ack"}, {"id", ""}}));

    // Three captures in one second of the clock: three files, nothing temporary left.
    const auto names = spoolNames();
    ASSERT_EQ(names.size(), 3U);
    // Files are named by uppercase version-4 UUIDs, which keeps the three captures of the same
    // second apart.
    const std::regex upperUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.json");
    std::vector<json::Value> captures;
    for (const auto& name : names) {
        EXPECT_TRUE(std::regex_match(name, upperUuid)) << name;
        const std::string path = spoolDir() + "/" + name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Spool files are private to the owner (0600), and the folder is 0700.
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        const auto file = json::parseObject(testing::readFile(path));
        ASSERT_TRUE(file) << name;
        EXPECT_EQ((*file)["v"], 1);
        EXPECT_EQ((*file)["spooled_at"], "2026-06-14T07:05:03Z");
        EXPECT_EQ((*file)["user"], platform::host::loginName());
        captures.push_back((*file)["capture"]);
    }
    EXPECT_NE(std::find(captures.begin(), captures.end(),
                        json::Value{{"host", "api.openai.com"}, {"request_body", "hi \u00e9"}}),
              captures.end());
    EXPECT_NE(std::find(captures.begin(), captures.end(), json::Value("text rec")), captures.end());
    struct stat st {};
    ASSERT_EQ(::stat(spoolDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST_F(BridgeHostTest, AnUntrustedSpoolFolderGetsNoAck) {
    // The symlink case points here, so this folder must stay empty after every case.
    const std::string elsewhere = sandbox_.home() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::string stateDir = sandbox_.hostPath("/private/tmp/dev.tervix.setup");
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"a symbolic link", [&] { std::filesystem::create_symlink(elsewhere, spoolDir()); }},
        {"writable by others",
         [&] {
             std::filesystem::create_directories(spoolDir());
             ::chmod(spoolDir().c_str(), 0777);
         }},
        {"a file", [&] { testing::writeFile(spoolDir(), "x"); }},
        {"another user's",
         [&] {
             std::filesystem::create_directories(spoolDir());
             ::chmod(spoolDir().c_str(), 0700);
             if (::chown(spoolDir().c_str(), 47130, 47130) != 0) GTEST_SKIP() << "needs root to give the folder away";
         }},
        {"a state folder writable by others",
         [&] {
             std::filesystem::create_directories(stateDir);
             ::chmod(stateDir.c_str(), 0777);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly created state folder before its own arrangement.
        std::filesystem::remove_all(stateDir);
        std::filesystem::create_directories(stateDir);
        c.arrange();
        // An untrusted spool folder yields neither an ack nor a file.
        EXPECT_TRUE(answersTo({R"({"type":"capture","id":"c1","rec":{}})"}).empty());
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
}

TEST_F(BridgeHostTest, HelloComesFirstAndAClosedOutputStopsTheHost) {
    // The policy file is written before the host starts, so the hello can include it.
    testing::writeFile(sandbox_.home() + "/.tervix/guard-effective.json", R"({"policy_version":3})");
    RecordingSink sink;
    {
        BridgeHost host(sink, clock_);
        // With the output already closed, run's hello is the first write, and the failed write
        // stops the host before either ping gets an answer.
        sink.open = false;
        StringSource source(testing::frameOf(R"({"type":"ping"})") + testing::frameOf(R"({"type":"ping"})"));
        host.run(source);
        EXPECT_TRUE(host.outputClosed());
    }
    // The hello failed to go out; nothing was written after it.
    const auto messages = sink.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0]["type"], "hello");
    EXPECT_EQ(messages[0]["policy"], (json::Value{{"policy_version", 3}}));
    EXPECT_EQ(messages[0]["user"], platform::host::loginName());
    // When no hardware UUID is available, the expected value falls back to "unknown".
    EXPECT_EQ(messages[0]["hardware_uuid"], platform::platformUUID().value_or("unknown"));
    EXPECT_EQ(messages[0]["hostname"], platform::host::localizedName());
}

}  // namespace
}  // namespace tervix::browserbridge
