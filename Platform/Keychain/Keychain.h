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

// File-name prefixes of the two item classes in a keychain folder.
inline constexpr std::string_view kGenericPasswordItemPrefix = "genp-";
inline constexpr std::string_view kKeyItemPrefix = "keys-";

inline constexpr std::string_view kSystemKeychainPath = "/Library/Keychains/System.keychain";

// One keychain: a folder of mode 0700 owned by this process's user, one file per item (mode
// 0600), each named by a digest of the item's class and identifying attributes. Items are
// created exclusively and renamed into place, so a reader never sees half an item.
class Keychain {
public:
    explicit Keychain(std::string folder) : folder_(std::move(folder)) {}
    [[nodiscard]] const std::string& folder() const { return folder_; }

    [[nodiscard]] OSStatus add(std::string_view itemName, std::string_view data) const;
    // errSecItemNotFound when the item is absent.
    [[nodiscard]] OSStatus read(std::string_view itemName, std::string& data) const;
    [[nodiscard]] OSStatus remove(std::string_view itemName) const;
    // Names of the items whose file name starts with `prefix`.
    [[nodiscard]] std::vector<std::string> itemNames(std::string_view prefix) const;

    // A stored key, parsed once per process and used again while its file is unchanged,
    // so a key search costs a folder listing rather than a parse per key.
    [[nodiscard]] std::shared_ptr<const SecKey> key(const std::string& itemName) const;

private:
    struct CachedKey {
        std::uint64_t inode = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t size = 0;
        std::shared_ptr<const SecKey> key;
    };
    std::string folder_;
    mutable std::mutex cacheMutex_;
    mutable std::map<std::string, CachedKey, std::less<>> keys_;
};

using KeychainRef = std::shared_ptr<const Keychain>;

struct OpenResult {
    OSStatus status = errSecSuccess;
    KeychainRef keychain;
};

// Opens a keychain by its system path (mapped to this host), creating its folder when
// missing. A folder that is a symlink, belongs to another user or is not a folder fails.
[[nodiscard]] OpenResult SecKeychainOpen(std::string_view systemPath);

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

// Generic-password items: class, account and data only.
struct GenericPasswordQuery {
    std::string account;
    SearchList searchList;  // kSecMatchSearchList
};

struct DataResult {
    OSStatus status = errSecItemNotFound;
    std::optional<std::string> data;  // kSecReturnData
};

[[nodiscard]] DataResult SecItemCopyMatching(const GenericPasswordQuery& query);
// Removes every matching item in the searched keychains.
[[nodiscard]] OSStatus SecItemDelete(const GenericPasswordQuery& query);

struct GenericPassword {
    std::string account;
    std::string data;
    KeychainRef keychain;  // kSecUseKeychain; none: the default keychain
};

// errSecDuplicateItem when the keychain already holds an item with that account.
[[nodiscard]] OSStatus SecItemAdd(const GenericPassword& item);

// The file name of an item in its keychain folder.
[[nodiscard]] std::string genericPasswordItemName(std::string_view account);
[[nodiscard]] std::string keyItemName(std::string_view keyType, std::string_view label);

}  // namespace tervix::platform::keychain
