/*
 * Keeps a process-wide overlay of variables for child processes and merges it with `environ` on
 * request. setChildEnvironment writes to the overlay under a mutex. childEnvironment reads
 * `environ` and the overlay under the same mutex and returns strings that own their text.
 * ChildEnvironmentBlock turns that list into the char* array that spawn calls take.
 */
#include "Platform/Tools/ChildEnvironment.h"

#include <map>
#include <mutex>
#include <set>
#include <string_view>

// C linkage, as <unistd.h> declares it wherever the two meet in one unit.
extern "C" char** environ;

namespace tervix::platform::tools {
namespace {

std::string entryOf(std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    return entry;
}

std::mutex overlayMutex;
std::map<std::string, std::string, std::less<>>& overlay() {
    static auto* variables = new std::map<std::string, std::string, std::less<>>();  // outlives late children
    return *variables;
}

}  // namespace

void setChildEnvironment(const std::string& name, const std::string& value) {
    // The two-character view holds both '=' and NUL, so both are searched for; a plain C string
    // would end at the NUL.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return;
    if (value.find('\0') != std::string::npos) return;
    const std::lock_guard lock(overlayMutex);
    // A later call for the same name replaces the earlier value.
    overlay()[name] = value;
}

std::vector<std::string> childEnvironment() {
    std::vector<std::string> entries;
    const std::lock_guard lock(overlayMutex);
    const auto& variables = overlay();
    // Views into the overlay's keys, valid while the lock keeps the map unchanged.
    std::set<std::string_view, std::less<>> placed;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry with no '=' counts wholly as its name, because find gives npos.
        const auto name = text.substr(0, text.find('='));
        const auto replaced = variables.find(name);
        if (replaced == variables.end()) {
            entries.emplace_back(text);
            continue;
        }
        // Once only, even when the inherited environment names it twice.
        if (placed.insert(replaced->first).second) entries.push_back(entryOf(replaced->first, replaced->second));
    }
    // Overlay variables that `environ` lacks come last, in the map's name order.
    for (const auto& [name, value] : variables) {
        if (!placed.contains(name)) entries.push_back(entryOf(name, value));
    }
    return entries;
}

ChildEnvironmentBlock::ChildEnvironmentBlock() : entries_(childEnvironment()) {
    // The pointers point into the strings of `entries_`, which the block never changes again; the
    // final null ends the array as exec expects.
    pointers_.reserve(entries_.size() + 1);
    for (auto& entry : entries_)
        pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace tervix::platform::tools
