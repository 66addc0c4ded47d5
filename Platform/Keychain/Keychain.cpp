/*
 * Stores keychain items as files in a folder of this user, each named from a SHA-256 digest of
 * what identifies it, with its attributes in an attr- file beside it. Each write goes to a
 * temporary file that is synced and renamed into place. The Sec-style functions build the item
 * name, then walk the search list or pick one keychain for a new item. A Keychain caches its
 * folder listing and decoded keys by inode and stamps under cacheMutex_. ScopedItemFailure sets a
 * status that Add, Update and Delete return before touching any file.
 */
#include "Platform/Keychain/Keychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Keychain/SecKey.h"
#include "Platform/Paths/Paths.h"
#include "Platform/TLS/Crypto.h"

namespace tervix::platform::keychain {
namespace {

// read refuses any item file larger than this, 1 MiB, before it allocates a buffer.
constexpr size_t kMaxItemSize = 1 << 20;

// Item file names are digests of what names the item.
std::string hexDigest(std::string_view text) {
    return crypto::sha256Hex(text).value_or(std::string());
}

std::string temporaryName() {
    unsigned char bytes[8];
    // Eight random bytes are hashed and cut to 16 hex digits; when RAND_bytes fails the process id
    // is used, and open's O_EXCL refuses a name already taken.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return ".tmp-" + std::to_string(::getpid());
    return ".tmp-" + hexDigest(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)).substr(0, 16);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        // A write interrupted by a signal is retried; a zero-byte write counts as failure so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The folder must be a real folder of this user; group and other bits are removed, since
// the items are secrets.
bool ensureKeychainFolder(const std::string& folder) {
    struct stat st {};
    // A missing folder is created with its parents; EEXIST is accepted because another process may
    // create it in between, and lstat runs again to check what is there now.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        if (!fs::makeDirectories(std::string(paths::parentOf(folder)), 0755)) return false;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (::lstat(folder.c_str(), &st) != 0) return false;
    }
    // lstat does not follow links, so a link to a folder fails S_ISDIR here.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Only the permission bits are compared: a mode of 0755 is changed to 0700, and a failed chmod
    // refuses the folder.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

std::string loginKeychainFolder() {
    return paths::join(paths::homeDirectory(), "Library/Keychains/login.keychain-db");
}

OpenResult openFolder(std::string folder) {
    if (!ensureKeychainFolder(folder)) return {errSecNoSuchKeychain, nullptr};
    return {errSecSuccess, std::make_shared<const Keychain>(std::move(folder))};
}

// Attributes other than the data live in a file of their own beside the item, so an item's
// file holds exactly its data, as readers of the store expect.
constexpr std::string_view kAttributesPrefix = "attr-";

std::string attributesName(std::string_view itemName) {
    return std::string(kAttributesPrefix) + std::string(itemName);
}

// Guards the injected-failure table, which ScopedItemFailure edits and the Sec item functions
// read.
std::mutex failuresMutex;
std::map<ItemOperation, OSStatus>& injectedFailures() {
    static std::map<ItemOperation, OSStatus> table;
    return table;
}

std::optional<OSStatus> injectedFailure(ItemOperation operation) {
    std::lock_guard lock(failuresMutex);
    auto it = injectedFailures().find(operation);
    if (it == injectedFailures().end()) return std::nullopt;
    return it->second;
}

}  // namespace

OSStatus Keychain::add(std::string_view itemName, std::string_view data) const {
    return store(itemName, data, false);
}

OSStatus Keychain::replace(std::string_view itemName, std::string_view data) const {
    return store(itemName, data, true);
}

OSStatus Keychain::store(std::string_view itemName, std::string_view data, bool replacing) const {
    // A slash would let the item name reach outside the folder.
    if (itemName.empty() || itemName.find('/') != std::string_view::npos) return errSecParam;
    if (!ensureKeychainFolder(folder_)) return errSecNoSuchKeychain;
    const std::string target = paths::join(folder_, itemName);
    struct stat st {};
    if (replacing && ::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? errSecItemNotFound : errSecIO;
    const std::string temp = paths::join(folder_, temporaryName());
    // O_EXCL with O_NOFOLLOW refuses any file or link already at the temporary name.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errSecIO;
    // fchmod, not the create mode, so the umask cannot loosen it.
    const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), data) && ::fsync(fd.get()) == 0;
    fd.reset();
    // RENAME_NOREPLACE makes add fail with EEXIST when the item exists, with no window between
    // check and rename; replace renames over the old file.
    const unsigned int flags = replacing ? 0 : RENAME_NOREPLACE;
    if (written && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), flags) == 0) {
        return errSecSuccess;
    }
    // errno is saved before unlink can change it; only a complete write whose rename met an
    // existing target becomes errSecDuplicateItem.
    const int saved = errno;
    ::unlink(temp.c_str());
    return written && saved == EEXIST ? errSecDuplicateItem : errSecIO;
}

OSStatus Keychain::read(std::string_view itemName, std::string& data) const {
    const std::string path = paths::join(folder_, itemName);
    // O_NONBLOCK keeps open from waiting on a FIFO at the path; fstat then refuses anything but a
    // regular file of this user within the size cap.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return errno == ENOENT ? errSecItemNotFound : errSecIO;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<size_t>(st.st_size) > kMaxItemSize) {
        return errSecIO;
    }
    // The buffer is sized from fstat; a file that shrinks meanwhile ends the loop at a zero read
    // and the data is cut to what was read.
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    out.resize(filled);
    data = std::move(out);
    return errSecSuccess;
}

OSStatus Keychain::remove(std::string_view itemName) const {
    const std::string path = paths::join(folder_, itemName);
    // Only the item file is removed; SecItemDelete removes the attributes file itself.
    if (::unlink(path.c_str()) == 0) return errSecSuccess;
    return errno == ENOENT ? errSecItemNotFound : errSecIO;
}

std::vector<std::string> Keychain::itemNames(std::string_view prefix) const {
    // Every intercepted connection searches the keys, so the folder's listing is kept while the
    // folder's inode and change time stay as they were. The file system stamps a change from a
    // coarse clock, so a listing taken within a second of the last change is not kept: a change
    // in the same tick would leave the stamp as it was.
    struct stat folder {};
    const bool stamped = ::lstat(folder_.c_str(), &folder) == 0;
    // When lstat fails the stat stays zeroed and stamped is false, so the cache is neither used
    // nor filled.
    const std::int64_t modifiedNs =
        static_cast<std::int64_t>(folder.st_mtim.tv_sec) * 1000000000 + folder.st_mtim.tv_nsec;
    auto named = [prefix](const std::vector<std::string>& all) {
        std::vector<std::string> names;
        for (const auto& name : all) {
            if (name.starts_with(prefix)) names.push_back(name);
        }
        return names;
    };
    {
        std::lock_guard lock(cacheMutex_);
        // A hit needs the same inode and modification stamp; the prefix filter runs on every call
        // because the cache holds all regular names.
        if (stamped && listing_ && listing_->inode == folder.st_ino && listing_->modifiedNs == modifiedNs) {
            return named(listing_->regularNames);
        }
    }
    const auto listedAt = std::chrono::system_clock::now();
    auto entries = fs::listDirectory(folder_);
    if (!entries) return {};
    std::vector<std::string> regular;
    for (auto& entry : *entries) {
        if (entry.isRegular) regular.push_back(std::move(entry.name));
    }
    auto names = named(regular);
    // A folder stamped at 100.2 s and listed at 100.9 s is not kept, since a change later in that
    // tick could leave the stamp as it was; listed at 101.3 s it is kept.
    const auto settled =
        std::chrono::duration_cast<std::chrono::nanoseconds>(listedAt.time_since_epoch()).count() - modifiedNs >=
        std::int64_t{1000000000};
    std::lock_guard lock(cacheMutex_);
    if (stamped && settled) {
        listing_ = CachedListing{folder.st_ino, modifiedNs, std::move(regular)};
    } else {
        listing_.reset();
    }
    return names;
}

std::shared_ptr<const SecKey> Keychain::key(const std::string& itemName) const {
    const std::string path = paths::join(folder_, itemName);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const std::int64_t modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard lock(cacheMutex_);
        auto it = keys_.find(itemName);
        // The cached key is reused only while inode, modification stamp and size all match the
        // file as lstat found it.
        if (it != keys_.end() && it->second.inode == st.st_ino && it->second.modifiedNs == modifiedNs &&
            it->second.size == st.st_size) {
            return it->second.key;
        }
    }
    std::string pem;
    // On a miss, read applies its own ownership and size checks; the stamps stored are those lstat
    // took before the read.
    if (read(itemName, pem) != errSecSuccess) return nullptr;
    auto parsed = decodeStoredKey(pem);
    if (!parsed) return nullptr;
    std::lock_guard lock(cacheMutex_);
    keys_[itemName] = CachedKey{st.st_ino, modifiedNs, st.st_size, parsed};
    return parsed;
}

OpenResult SecKeychainOpen(std::string_view systemPath) {
    if (systemPath.empty()) return {errSecParam, nullptr};
    return openFolder(paths::hostPath(systemPath));
}

OpenResult SecKeychainOpenExisting(std::string_view systemPath) {
    if (systemPath.empty()) return {errSecParam, nullptr};
    std::string folder = paths::hostPath(systemPath);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return {errSecNoSuchKeychain, nullptr};
    }
    return {errSecSuccess, std::make_shared<const Keychain>(std::move(folder))};
}

OpenResult defaultKeychain() {
    // Root uses the system keychain; any other user the login folder under its home.
    if (::geteuid() == 0) return SecKeychainOpen(kSystemKeychainPath);
    return openFolder(loginKeychainFolder());
}

std::vector<KeychainRef> defaultSearchList() {
    std::vector<KeychainRef> list;
    if (::geteuid() != 0) {
        // The login keychain comes first, so it is searched before the system one.
        if (auto login = openFolder(loginKeychainFolder()); login.keychain) list.push_back(login.keychain);
    }
    if (auto system = SecKeychainOpen(kSystemKeychainPath); system.keychain) list.push_back(system.keychain);
    return list;
}

std::vector<KeychainRef> searchedKeychains(const SearchList& list) {
    return list.empty() ? defaultSearchList() : list;
}

KeychainRef keychainForNewItem(const KeychainRef& named) {
    return named ? named : defaultKeychain().keychain;
}

std::string genericPasswordItemName(std::string_view account, std::string_view service) {
    // Without a service the identity carries its own tag, so its text always differs from any
    // service's identity.
    if (service.empty()) return std::string(kGenericPasswordItemPrefix) + hexDigest("genp\n" + std::string(account));
    // The service comes first and ends at a NUL, so no account can forge another service's name.
    std::string identity = "genp-service\n" + std::string(service);
    identity += '\0';
    identity += account;
    return std::string(kGenericPasswordItemPrefix) + hexDigest(identity);
}

std::string keyItemName(std::string_view keyType, std::string_view label) {
    return std::string(kKeyItemPrefix) + hexDigest("keys\n" + std::string(keyType) + "\n" + std::string(label));
}

DataResult SecItemCopyMatching(const GenericPasswordQuery& query) {
    const std::string name = genericPasswordItemName(query.account, query.service);
    OSStatus last = errSecItemNotFound;
    for (const auto& keychain : searchedKeychains(query.searchList)) {
        std::string data;
        // The first keychain holding the item wins, and its attributes come with it, or an empty
        // text when that file cannot be read.
        last = keychain->read(name, data);
        if (last == errSecSuccess) {
            std::string accessible;
            if (keychain->read(attributesName(name), accessible) != errSecSuccess) accessible.clear();
            return {errSecSuccess, std::move(data), std::move(accessible)};
        }
        if (last != errSecItemNotFound) break;
    }
    return {last, std::nullopt, {}};
}

OSStatus SecItemDelete(const GenericPasswordQuery& query) {
    if (auto failure = injectedFailure(ItemOperation::Delete)) return *failure;
    const std::string name = genericPasswordItemName(query.account, query.service);
    OSStatus result = errSecItemNotFound;
    for (const auto& keychain : searchedKeychains(query.searchList)) {
        const OSStatus status = keychain->remove(name);
        if (status == errSecSuccess) (void)keychain->remove(attributesName(name));
        // The item is removed from every searched keychain: a success anywhere makes the result
        // success, otherwise the first error other than not-found stands.
        if (status == errSecSuccess || result == errSecItemNotFound) result = status;
    }
    return result;
}

OSStatus SecItemUpdate(const GenericPasswordQuery& query, std::string_view data) {
    if (auto failure = injectedFailure(ItemOperation::Update)) return *failure;
    const std::string name = genericPasswordItemName(query.account, query.service);
    OSStatus result = errSecItemNotFound;
    for (const auto& keychain : searchedKeychains(query.searchList)) {
        const OSStatus status = keychain->replace(name, data);
        // Every keychain holding the item is rewritten and one lacking it is skipped; any other
        // failure returns at once, after earlier keychains may already have been updated.
        if (status == errSecItemNotFound) continue;
        if (status != errSecSuccess) return status;
        result = errSecSuccess;
    }
    return result;
}

OSStatus SecItemAdd(const GenericPassword& item) {
    if (auto failure = injectedFailure(ItemOperation::Add)) return *failure;
    const KeychainRef keychain = keychainForNewItem(item.keychain);
    if (!keychain) return errSecNoSuchKeychain;
    const std::string name = genericPasswordItemName(item.account, item.service);
    // The attributes go first, so an item is never seen without them; a stale attributes file
    // of a vanished item is simply overwritten, while an existing item keeps its own.
    if (!item.accessible.empty()) {
        std::string existing;
        // With attributes, an existing item is refused before its attributes file can be
        // overwritten; without them, add's no-replace rename refuses a duplicate.
        if (keychain->read(name, existing) == errSecSuccess) return errSecDuplicateItem;
        const OSStatus status = keychain->replace(attributesName(name), item.accessible);
        if (status == errSecItemNotFound) {
            // replace reports not-found when no attributes file exists, so add creates it; a
            // duplicate there means another writer made it in between, and that is accepted.
            const OSStatus added = keychain->add(attributesName(name), item.accessible);
            if (added != errSecSuccess && added != errSecDuplicateItem) return added;
        } else if (status != errSecSuccess) {
            return status;
        }
    }
    return keychain->add(name, item.data);
}

OSStatus SecCertificateItemAdd(const CertificateItem& item) {
    const KeychainRef keychain = keychainForNewItem(item.keychain);
    if (!keychain) return errSecNoSuchKeychain;
    if (item.data.empty()) return errSecParam;
    // Certificates are named by a digest of their bytes, so the same certificate added twice gives
    // errSecDuplicateItem.
    const std::string name = std::string(kCertificateItemPrefix) + hexDigest("cert\n" + item.data);
    std::string existing;
    if (keychain->read(name, existing) == errSecSuccess) return errSecDuplicateItem;
    // The label first, so the certificate is never seen without it.
    OSStatus status = keychain->replace(attributesName(name), item.label);
    if (status == errSecItemNotFound) status = keychain->add(attributesName(name), item.label);
    if (status != errSecSuccess) return status;
    return keychain->add(name, item.data);
}

OSStatus copyCertificateItems(const Keychain& keychain, std::vector<CertificateItem>& items) {
    items.clear();
    // Listing first tells an unreadable folder, errSecIO, from one with no certificates, success
    // with an empty list.
    if (!fs::listDirectory(keychain.folder())) return errSecIO;
    for (const auto& name : keychain.itemNames(kCertificateItemPrefix)) {
        CertificateItem item;
        // A certificate that cannot be read fails the whole copy; a missing label only leaves it
        // empty.
        if (keychain.read(name, item.data) != errSecSuccess) return errSecIO;
        if (keychain.read(attributesName(name), item.label) != errSecSuccess) item.label.clear();
        items.push_back(std::move(item));
    }
    return errSecSuccess;
}

ScopedItemFailure::ScopedItemFailure(ItemOperation operation, OSStatus status) : operation_(operation) {
    std::lock_guard lock(failuresMutex);
    // Sets the status for this operation, overwriting any set before; the destructor erases the
    // entry whatever it then holds.
    injectedFailures()[operation_] = status;
}

ScopedItemFailure::~ScopedItemFailure() {
    std::lock_guard lock(failuresMutex);
    injectedFailures().erase(operation_);
}

}  // namespace tervix::platform::keychain
