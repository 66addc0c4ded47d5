#include <gtest/gtest.h>

#include "FlowUploader/LogParser.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::flowuploader {
namespace {
using namespace std::chrono;

// The filter's line written to the log store, read back through the log tool in a zone west of
// UTC as the uploader asks for it, and parsed: the values and the next cursor come out right.
TEST(LogShowReadBack, TheFiltersLineComesBackParsedWithAUtcCursor) {
    testing::Sandbox sandbox;
    platform::setLogSink(nullptr);
    const platform::Logger filter("dev.tervix.setup.flowmonitor", "filter");
    const auto before = floor<seconds>(system_clock::now());
    filter.notice(
        "ai-flow process=%{public}s sni=%{public}s port=%{public}s proto=%{public}s service=%{public}s "
        "flowid=%{public}s",
        "My Tool (beta)/2.1", "generativelanguage.googleapis.com", "443", "tcp", "Google AI",
        "6F1C2B3A-0000-4000-8000-000000000001");
    platform::Logger("dev.tervix.setup", "flow-uploader").notice("ai-flow from another subsystem");

    const std::time_t startSeconds = system_clock::to_time_t(before);
    std::tm startTm{};
    ::gmtime_r(&startSeconds, &startTm);
    char start[32];
    std::strftime(start, sizeof start, "%Y-%m-%d %H:%M:%S+0000", &startTm);
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    options.env.push_back("TZ=XYZ+7");
    const auto run =
        testing::runChild({tervix::testing::binDir() + "/platform/log", "show", "--style", "ndjson", "--info",
                           "--predicate", R"(subsystem == "dev.tervix.setup.flowmonitor")", "--start", start},
                          options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = testing::lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;

    const auto entry = LogParser::parseNDJSONLine(lines[0]);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->timestamp.ends_with("-0700")) << entry->timestamp;
    const auto flow = LogParser::parseAIFlow(entry->eventMessage);
    EXPECT_EQ(flow, (LogParser::FlowEvent{"My Tool (beta)/2.1", "generativelanguage.googleapis.com", 443, "tcp",
                                          "Google AI"}));

    // The stored instant, one second on, in UTC: what the cursor must name.
    const auto stored = platform::readLogStore(before);
    ASSERT_FALSE(stored.empty());
    const std::time_t next = system_clock::to_time_t(floor<seconds>(stored.front().time)) + 1;
    std::tm utc{};
    ::gmtime_r(&next, &utc);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S+0000", &utc);
    EXPECT_EQ(LogParser::normalizeCursorTimestamp(entry->timestamp), expected);
}

// The uploader keeps a cursor exactly when the real tool takes it as a start date: one it would
// refuse is never handed over, where every read would fail for ever.
TEST(LogShowReadBack, TheToolTakesExactlyTheCursorsTheUploaderKeeps) {
    testing::Sandbox sandbox;
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    for (const char* start : {
             "2026-12-15 10:00:00-0700",
             "1678-01-01 00:00:00+0000",
             "1678-01-01 01:00:00+0100",
             "2261-12-31 23:59:59+0000",
             "1677-12-31 23:59:59+0000",
             "2262-01-01 00:00:00+0000",
             "2300-01-01 00:00:00+0000",
             "0000-01-01 00:30:00+0100",
             "1678-01-01 00:30:00+0100",
             "2261-12-31 23:30:00-0100",
             "2026-02-30 10:00:00+0000",
             "2026-12-15 10:00:60+0000",
             "2026-12-15 10:00:00 +0000",
             "2026-12-15T10:00:00+0000",
             "2026-12-15 10:00:00+2400",
         }) {
        SCOPED_TRACE(start);
        const auto run =
            testing::runChild({tervix::testing::binDir() + "/platform/log", "show", "--start", start}, options);
        const bool kept = LogParser::cursorTime(start).has_value();
        EXPECT_EQ(run.exitCode, kept ? 0 : 2) << run.err;
        EXPECT_EQ(run.err.starts_with(std::string("log: cannot read start date: ") + start), !kept) << run.err;
    }
}

}  // namespace
}  // namespace tervix::flowuploader
