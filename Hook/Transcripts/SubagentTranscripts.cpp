#include "Hook/Transcripts/SubagentTranscripts.h"

#include <filesystem>
#include <set>

#include "Platform/FileSystem/FileSystem.h"

namespace tervix::SubagentTranscripts {
namespace {

// One spelling per file, so a path from an event and one from the listing share an offset.
std::string keyOf(std::string_view path) {
    return std::filesystem::path(path).lexically_normal().string();
}

bool isAgentTranscript(const platform::fs::DirectoryEntry& entry) {
    return entry.isRegular && entry.name.starts_with("agent-") && entry.name.ends_with(".jsonl");
}

}  // namespace

std::string folderBeside(std::string_view transcriptPath) {
    const std::filesystem::path transcript(transcriptPath);
    std::string name = transcript.filename().string();
    if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
    return (transcript.parent_path() / name / "subagents").string();
}

std::vector<std::string> filesOf(const SessionState& state, std::string_view transcriptPath) {
    std::set<std::string> files;
    for (const auto& [path, offset] : state.subagent_transcript_offsets)
        files.insert(path);
    const std::string folder = folderBeside(transcriptPath);
    if (const auto entries = platform::fs::listDirectory(folder)) {
        for (const auto& entry : *entries)
            if (isAgentTranscript(entry)) files.insert(keyOf(folder + "/" + entry.name));
    }
    return {files.begin(), files.end()};
}

void remember(SessionState& state, std::string_view file) {
    (void)state.subagent_transcript_offsets.try_emplace(keyOf(file), 0);
}

std::map<std::string, std::int64_t> readNew(const SessionState& state, const std::vector<std::string>& files,
                                            TranscriptSummary& summary) {
    std::map<std::string, std::int64_t> offsets;
    for (const std::string& file : files) {
        const std::string key = keyOf(file);
        const auto stored = state.subagent_transcript_offsets.find(key);
        TranscriptSummary part =
            Transcript::parse(key, stored == state.subagent_transcript_offsets.end() ? 0 : stored->second);
        if (part.nextOffset) offsets[key] = *part.nextOffset;
        Transcript::combine(summary, std::move(part));
    }
    return offsets;
}

}  // namespace tervix::SubagentTranscripts
