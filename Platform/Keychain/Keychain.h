#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::platform::keychain {

class SecKey;

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecNoSuchKeychain = -25294;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// kSecAttrAccessible values.
inline constexpr std::string_view kSecAttrAccessibleWhenUnlocked = "ak";

// File-name prefixes of the two item classes in a keychain folder.
inline constexpr std::string_view kGenericPasswordItemPrefix = "genp-";
inline constexpr std::string_view kKeyItemPrefix = "keys-";
inline constexpr std::string_view kCertificateItemPrefix = "cert-";

inline constexpr std::string_view kSystemKeychainPath = "/Library/Keychains/System.keychain";

// One keychain: a folder of mode 0700 owned by this process's user, one file per item (mode
// 0600), each named by a digest of the item's class and identifying attributes. Items are
// created exclusively and renamed into place, so a reader never sees half an item.
class Keychain {
public:
    explicit Keychain(std::string folder) : folder_(std::move(folder)) {}
    [[nodiscard]] const std::string& folder() const { return folder_; }

    [[nodiscard]] OSStatus add(std::string_view itemName, std::string_view data) const;
    // Replaces the data of an existing item; errSecItemNotFound when it is absent.
    [[nodiscard]] OSStatus replace(std::string_view itemName, std::string_view data) const;
    // errSecItemNotFound when the item is absent.
    [[nodiscard]] OSStatus read(std::string_view itemName, std::string& data) const;
    [[nodiscard]] OSStatus remove(std::string_view itemName) const;
    // Names of the items whose file name starts with `prefix`.
    [[nodiscard]] std::vector<std::string> itemNames(std::string_view prefix) const;

    // A stored key, parsed once per process and used again while its file is unchanged,
    // so a key search costs a folder listing rather than a parse per key.
    [[nodiscard]] std::shared_ptr<const SecKey> key(const std::string& itemName) const;

private:
    [[nodiscard]] OSStatus store(std::string_view itemName, std::string_view data, bool replacing) const;

    struct CachedListing {
        std::uint64_t inode = 0;
        std::int64_t modifiedNs = 0;
        std::vector<std::string> regularNames;
    };
    struct CachedKey {
        std::uint64_t inode = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t size = 0;
        std::shared_ptr<const SecKey> key;
    };
    std::string folder_;
    mutable std::mutex cacheMutex_;
    mutable std::map<std::string, CachedKey, std::less<>> keys_;
    mutable std::optional<CachedListing> listing_;
};

using KeychainRef = std::shared_ptr<const Keychain>;

struct OpenResult {
    OSStatus status = errSecSuccess;
    KeychainRef keychain;
};

// Opens a keychain by its system path (mapped to this host), creating its folder when
// missing. A folder that is a symlink, belongs to another user or is not a folder fails.
[[nodiscard]] OpenResult SecKeychainOpen(std::string_view systemPath);

// Opens an existing keychain without creating or repairing anything: a missing folder, or one
// that is a symlink, not a folder or another user's, gives errSecNoSuchKeychain.
[[nodiscard]] OpenResult SecKeychainOpenExisting(std::string_view systemPath);

// Where items go when no keychain is named: the System keychain for root (a system daemon),
// the login keychain under HOME for anyone else.
[[nodiscard]] OpenResult defaultKeychain();
// What a query searches when it names no keychains.
[[nodiscard]] std::vector<KeychainRef> defaultSearchList();

// An empty list means the default search list.
using SearchList = std::vector<KeychainRef>;

// The keychains a query searches: `list`, or the default search list when it is empty.
[[nodiscard]] std::vector<KeychainRef> searchedKeychains(const SearchList& list);
// The keychain a new item goes into: `named`, or the default keychain.
[[nodiscard]] KeychainRef keychainForNewItem(const KeychainRef& named);

// Generic-password items: class, service, account, data and accessibility. An item is
// identified by its service and account together; "" is an item without a service.
struct GenericPasswordQuery {
    std::string account;
    SearchList searchList;     // kSecMatchSearchList
    std::string service = {};  // kSecAttrService
};

struct DataResult {
    OSStatus status = errSecItemNotFound;
    std::optional<std::string> data;  // kSecReturnData
    std::string accessible;           // kSecAttrAccessible of the item found, "" when unset
};

[[nodiscard]] DataResult SecItemCopyMatching(const GenericPasswordQuery& query);
// Removes every matching item in the searched keychains.
[[nodiscard]] OSStatus SecItemDelete(const GenericPasswordQuery& query);
// Sets the data of every matching item, leaving its other attributes alone;
// errSecItemNotFound when nothing matches.
[[nodiscard]] OSStatus SecItemUpdate(const GenericPasswordQuery& query, std::string_view data);

struct GenericPassword {
    std::string account;
    std::string data;
    KeychainRef keychain;         // kSecUseKeychain; none: the default keychain
    std::string service = {};     // kSecAttrService
    std::string accessible = {};  // kSecAttrAccessible; "" leaves it unset
};

// errSecDuplicateItem when the keychain already holds an item with that service and account.
[[nodiscard]] OSStatus SecItemAdd(const GenericPassword& item);

// The file name of an item in its keychain folder; an item without a service keeps the name
// it has always had.
[[nodiscard]] std::string genericPasswordItemName(std::string_view account, std::string_view service = {});

enum class ItemOperation { Add, Update, Delete };

// Makes one generic-password operation fail with `status` while it lives, so callers' failure
// paths can be shown without a broken disk (tests only).
class ScopedItemFailure {
public:
    ScopedItemFailure(ItemOperation operation, OSStatus status);
    ~ScopedItemFailure();
    ScopedItemFailure(const ScopedItemFailure&) = delete;
    ScopedItemFailure& operator=(const ScopedItemFailure&) = delete;

private:
    ItemOperation operation_;
};
// Certificate items: the certificate's bytes (PEM or DER) and its label, identified by the
// bytes, so one certificate is stored once per keychain.
struct CertificateItem {
    std::string label;  // kSecAttrLabel
    std::string data;
    KeychainRef keychain;  // kSecUseKeychain; none: the default keychain
};

// errSecDuplicateItem when the keychain already holds that certificate.
[[nodiscard]] OSStatus SecCertificateItemAdd(const CertificateItem& item);

// Every certificate item of `keychain` with its label; errSecIO when the folder or an item
// cannot be read by this user.
[[nodiscard]] OSStatus copyCertificateItems(const Keychain& keychain, std::vector<CertificateItem>& items);

[[nodiscard]] std::string keyItemName(std::string_view keyType, std::string_view label);

}  // namespace tervix::platform::keychain
