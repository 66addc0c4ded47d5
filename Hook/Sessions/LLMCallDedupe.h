#pragma once

#include <set>
#include <string>
#include <string_view>

// Which model calls (by message id) have been reported per observe run, so each is posted once.
namespace tervix::LLMCallDedupe {

// ~/.tervix/cc-dedupe/[<project key>/]<run id>.json; creates nothing.
std::string path(std::string_view runID);

// The recorded ids; empty for an empty run id or any failure.
std::set<std::string> load(std::string_view runID);

// Replaces the run's file with `ids`, sorted, in one rename. Silent on failure.
void save(std::string_view runID, const std::set<std::string>& ids);

}  // namespace tervix::LLMCallDedupe
