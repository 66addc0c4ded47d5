#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tervix::app {

// One credential per tool (and "connect" for the application's own sign-in), kept as a
// generic-password item of the service "dev.tervix.setup" in the user's default keychain.
struct KeychainStore {
    static constexpr const char* kService = "dev.tervix.setup";

    struct ToolCredential {
        std::string token;
        std::string apiURL;
        std::string tenantSlug;
        std::string userEmail;
        std::string agentSlug;
        std::optional<double> expiresAt;  // seconds since 2001-01-01 UTC; nothing here sets it
        std::optional<std::string> legacyApiKey;

        bool operator==(const ToolCredential&) const = default;
    };

    // Raised by save only, always as `unhandled` with the keychain's status.
    class KeychainError : public std::exception {
    public:
        enum class Kind { unhandled, decode };
        static KeychainError unhandled(std::int32_t status) { return {Kind::unhandled, status}; }
        [[nodiscard]] Kind kind() const { return kind_; }
        [[nodiscard]] std::int32_t status() const { return status_; }
        [[nodiscard]] const char* what() const noexcept override { return "keychain error"; }

    private:
        KeychainError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}
        Kind kind_;
        std::int32_t status_;
    };

    // Updates the account's item, or adds it (accessible when unlocked) when there is none.
    static bool save(const std::string& tool, const ToolCredential& credential);
    // Nothing when the item is missing, unreadable or does not decode.
    [[nodiscard]] static std::optional<ToolCredential> load(const std::string& tool);
    // True when the item is gone afterwards, also when it was never there.
    static bool remove(const std::string& tool);
    // Copies the API key of every profile-file section (except "default") that has no
    // credential yet; returns how many it stored. Never raises, never touches the file.
    static int migrateFromLegacyConfig();

    [[nodiscard]] static std::string encode(const ToolCredential& credential);
    [[nodiscard]] static std::optional<ToolCredential> decode(const std::string& json);
};

}  // namespace tervix::app
