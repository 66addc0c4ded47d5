#include "CoworkWatcher/TranscriptLines.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"
#include "tests/support/TempDir.h"

namespace tervix::coworkwatcher {
namespace {

struct Read {
    std::vector<std::string> lines;  // "<oversized>" for a line passed over
    std::int64_t consumed = 0;
};

Read readAll(const std::string& path, std::int64_t from, std::int64_t to) {
    const platform::UniqueFd fd = platform::fs::openRegularFile(path);
    TranscriptLines lines(fd.get(), from, to);
    Read out;
    while (const auto line = lines.next()) {
        out.lines.push_back(line->oversized ? std::string("<oversized>") : std::string(line->bytes));
        out.consumed += line->length;
    }
    EXPECT_FALSE(lines.failed());
    return out;
}

TEST(TranscriptLines, LinesAcrossChunksAnOversizedLineAndAnUnterminatedTail) {
    constexpr std::size_t chunk = TranscriptLines::kChunk;
    // Lines that end just before, on and just after a chunk's end, one longer than a chunk,
    // one longer than the limit, an empty one, and a last line still being written.
    const std::vector<std::string> lines = {std::string(chunk - 2, 'a'),
                                            "b",
                                            std::string(chunk, 'c'),
                                            "",
                                            std::string(3 * chunk + 5, 'd'),
                                            std::string(TranscriptLines::kMaxLine + 1, 'e'),
                                            "f"};
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    const std::string partial = "{\"type\":\"us";
    const testing::TempDir dir;
    const std::string path = dir / "t.jsonl";
    testing::writeFile(path, text + partial);

    const Read whole = readAll(path, 0, static_cast<std::int64_t>(text.size() + partial.size()));
    std::vector<std::string> expected = lines;
    expected[5] = "<oversized>";
    ASSERT_EQ(whole.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(whole.lines[i] == expected[i]) << i << ": " << whole.lines[i].size() << " bytes";
    EXPECT_EQ(whole.consumed, static_cast<std::int64_t>(text.size()));

    // From an offset, and up to a size seen earlier: nothing past it is handed out.
    const auto from = static_cast<std::int64_t>(lines[0].size() + 1);
    const Read part = readAll(path, from, from + 2 + 10);
    EXPECT_EQ(part.lines, (std::vector<std::string>{"b"}));
    EXPECT_EQ(part.consumed, 2);
}

}  // namespace
}  // namespace tervix::coworkwatcher
