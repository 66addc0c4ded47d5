/*
 * Keeps one JSON-encoded credential per tool in the keychain and moves API keys out of the old
 * profile file into it. encode and decode turn a ToolCredential into compact JSON and back, and
 * save, load and remove find the item through queryFor by tool name under kService.
 * migrateFromLegacyConfig reads the profile file with its own small parser, skips sections that
 * already have a credential, and stores the rest through save, so every stored item passes through
 * the same encoding.
 */
#include "App/SignIn/KeychainStore.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "App/Common/Globals.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
namespace keychain = platform::keychain;
using platform::text::trimmed;

// Every item is found by the tool name together with kService, with the middle member left empty,
// so save, load and remove all address the same item for a tool.
keychain::GenericPasswordQuery queryFor(const std::string& tool) {
    return {tool, {}, KeychainStore::kService};
}

using KeyValues = std::map<std::string, std::string, std::less<>>;

// The migration's own reading of the profile file: LF-separated lines, ";" and "#" comments,
// same-name sections merged, the last value of a key winning, quotes kept.
std::vector<std::pair<std::string, KeyValues>> legacySections(std::string_view text) {
    std::vector<std::pair<std::string, KeyValues>> sections;
    KeyValues* current = nullptr;
    size_t start = 0;
    // The loop runs while start <= size so a last line without LF is still read; for text ending
    // in LF the final pass sees an empty line and skips it. Example: "a\nb" yields the lines a and
    // b.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        // Only a whole line can be a comment: a "#" after a value stays part of that value.
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string name(line.substr(1, line.size() - 2));
            current = nullptr;
            // A repeated header reuses the earlier section, so its keys merge into one map; the
            // pointer is taken only after any emplace_back, so growth of the vector cannot leave
            // it dangling.
            for (auto& [existing, keys] : sections) {
                if (existing == name) current = &keys;
            }
            if (current == nullptr) current = &sections.emplace_back(name, KeyValues{}).second;
            continue;
        }
        const auto equals = line.find('=');
        // Key lines before the first header, and lines without "=", are dropped.
        if (current == nullptr || equals == std::string_view::npos) continue;
        (*current)[std::string(trimmed(line.substr(0, equals)))] = std::string(trimmed(line.substr(equals + 1)));
    }
    return sections;
}

// A key that is present but empty yields "", not the fallback: an "api_url =" line migrates as an
// empty URL instead of kApiUrl().
std::string valueOr(const KeyValues& keys, std::string_view key, std::string fallback) {
    auto it = keys.find(key);
    if (it == keys.end()) return fallback;
    return it->second;
}

}  // namespace

std::string KeychainStore::encode(const ToolCredential& credential) {
    json::Value object = {{"token", credential.token},
                          {"apiURL", credential.apiURL},
                          {"tenantSlug", credential.tenantSlug},
                          {"userEmail", credential.userEmail},
                          {"agentSlug", credential.agentSlug}};
    // Unset optionals are left out rather than written as null; decode accepts both forms.
    if (credential.expiresAt) object["expiresAt"] = *credential.expiresAt;
    if (credential.legacyApiKey) object["legacyApiKey"] = *credential.legacyApiKey;
    return json::dumpCompactPlain(object);
}

std::optional<KeychainStore::ToolCredential> KeychainStore::decode(const std::string& text) {
    const auto object = json::parseObject(text);
    if (!object) return std::nullopt;
    ToolCredential credential;
    const std::pair<std::string_view, std::string*> required[] = {{"token", &credential.token},
                                                                  {"apiURL", &credential.apiURL},
                                                                  {"tenantSlug", &credential.tenantSlug},
                                                                  {"userEmail", &credential.userEmail},
                                                                  {"agentSlug", &credential.agentSlug}};
    // All five members must come back from getString; the first that does not makes the whole
    // credential fail to decode.
    for (const auto& [key, into] : required) {
        auto value = json::getString(*object, key);
        if (!value) return std::nullopt;
        *into = std::move(*value);
    }
    // An optional member may be missing or null; any other type does not decode.
    if (const json::Value* expires = json::member(*object, "expiresAt"); expires && !expires->is_null()) {
        if (!expires->is_number()) return std::nullopt;
        // Any JSON number is taken, read as a double.
        credential.expiresAt = expires->get<double>();
    }
    if (const json::Value* legacy = json::member(*object, "legacyApiKey"); legacy && !legacy->is_null()) {
        if (!legacy->is_string()) return std::nullopt;
        credential.legacyApiKey = legacy->get<std::string>();
    }
    return credential;
}

bool KeychainStore::save(const std::string& tool, const ToolCredential& credential) {
    const std::string data = encode(credential);
    const auto query = queryFor(tool);
    // Update first; only errSecItemNotFound falls back to an add, so the accessibility attribute
    // is set only when the item is created.
    const keychain::OSStatus updated = keychain::SecItemUpdate(query, data);
    if (updated == keychain::errSecItemNotFound) {
        const keychain::OSStatus added = keychain::SecItemAdd(
            {tool, data, nullptr, kService, std::string(keychain::kSecAttrAccessibleWhenUnlocked)});
        // A failed add throws with the add's status, not the update's.
        if (added != keychain::errSecSuccess) throw KeychainError::unhandled(added);
    } else if (updated != keychain::errSecSuccess) {
        throw KeychainError::unhandled(updated);
    }
    // Every failure has thrown by here, so the result is always true.
    return true;
}

std::optional<KeychainStore::ToolCredential> KeychainStore::load(const std::string& tool) {
    const auto found = keychain::SecItemCopyMatching(queryFor(tool));
    // A failed lookup, an item without data and a decode failure all read as no credential;
    // callers cannot tell them apart.
    if (found.status != keychain::errSecSuccess || !found.data) return std::nullopt;
    return decode(*found.data);
}

bool KeychainStore::remove(const std::string& tool) {
    const keychain::OSStatus status = keychain::SecItemDelete(queryFor(tool));
    // A missing item counts as removed, so removing twice succeeds both times.
    return status == keychain::errSecSuccess || status == keychain::errSecItemNotFound;
}

int KeychainStore::migrateFromLegacyConfig() {
    const auto text = platform::fs::readFile(configPath());
    // A missing, unreadable or non-UTF-8 file migrates nothing and returns 0.
    if (!text || !platform::text::isValidUtf8(*text)) return 0;
    int stored = 0;
    for (const auto& [name, keys] : legacySections(*text)) {
        // Since load also gives nothing for an item that does not decode, such an item is
        // overwritten with the migrated key.
        if (name == "default" || load(name)) continue;
        const std::string apiKey = valueOr(keys, "api_key", "");
        if (apiKey.empty()) continue;
        // The connect section holds the tenant slug in agent_slug, as the sign-in writes it; a
        // tool's agent_slug names an agent, so there only "tenant" is a tenant.
        std::string tenant = valueOr(keys, "tenant", "");
        if (const std::string slug = valueOr(keys, "agent_slug", ""); name == "connect" && !slug.empty()) tenant = slug;
        // The API key fills both token and legacyApiKey. Example: [connect] with agent_slug = acme
        // gives tenantSlug and agentSlug both "acme"; a section with tenant = t and agent_slug =
        // bot gives t and bot.
        ToolCredential credential{apiKey,
                                  valueOr(keys, "api_url", kApiUrl()),
                                  tenant,
                                  valueOr(keys, "user_email", ""),
                                  valueOr(keys, "agent_slug", ""),
                                  std::nullopt,
                                  apiKey};
        try {
            // Only a successful save is counted; a keychain error skips this section without
            // stopping the loop.
            if (save(name, credential)) ++stored;
        } catch (const KeychainError&) {
            // A failed save leaves the section for the next start.
        }
    }
    return stored;
}

}  // namespace tervix::app
