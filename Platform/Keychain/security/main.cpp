// Stand-in for the system keychain tool, as far as the flow uploader uses it:
//   security find-certificate [-a] [-c NAME] [KEYCHAIN...]
// prints one block per certificate item whose label contains NAME, with its label, and exits 0;
// none found, or a keychain this user cannot read, gives a message on standard error and 44.
// The keychain is opened as it is: never created, never another user's.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Keychain/Keychain.h"
#include "Platform/Process/CommandLine.h"

namespace {

namespace keychain = tervix::platform::keychain;

constexpr int kNotFound = 44;

[[noreturn]] void refuse(const std::string& problem) {
    tervix::platform::commandline::refuse("security", problem,
                                          "usage: security find-certificate [-a] [-c NAME] [KEYCHAIN...]");
}

int notFound() {
    std::fputs("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n", stderr);
    return kNotFound;
}

// Quotes, backslashes and control characters in a label are escaped, so every block keeps its
// shape whatever the label holds.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void printBlock(std::string_view keychainPath, std::string_view label) {
    std::printf("keychain: %s\nversion: 512\nclass: 0x80001000 \nattributes:\n", quoted(keychainPath).c_str());
    std::printf("    \"alis\"<blob>=%s\n    \"labl\"<blob>=%s\n", quoted(label).c_str(), quoted(label).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty() || args[0] != "find-certificate") {
        constexpr std::array<std::string_view, 1> kCommands{"find-certificate"};
        namespace commandline = tervix::platform::commandline;
        refuse(commandline::commandProblem(commandline::arguments(argc, argv), kCommands));
    }
    bool all = false;
    std::string name;
    std::vector<std::string> keychains;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-a") {
            all = true;
        } else if (args[i] == "-c") {
            if (++i == args.size()) refuse("-c needs a name");
            name = args[i];
        } else if (args[i].starts_with("-")) {
            refuse(tervix::platform::commandline::problemWith(args[i]));
        } else {
            keychains.push_back(args[i]);
        }
    }
    if (keychains.empty()) keychains.emplace_back(keychain::kSystemKeychainPath);

    int printed = 0;
    for (const auto& path : keychains) {
        const auto opened = keychain::SecKeychainOpenExisting(path);
        if (!opened.keychain) {
            std::fprintf(stderr, "security: SecKeychainOpen %s: The specified keychain could not be found.\n",
                         path.c_str());
            return kNotFound;
        }
        std::vector<keychain::CertificateItem> items;
        if (keychain::copyCertificateItems(*opened.keychain, items) != keychain::errSecSuccess) {
            std::fprintf(stderr, "security: %s: The specified keychain could not be read.\n", path.c_str());
            return kNotFound;
        }
        for (const auto& item : items) {
            if (item.label.find(name) == std::string::npos) continue;
            printBlock(path, item.label);
            ++printed;
            if (!all) return 0;
        }
    }
    return printed > 0 ? 0 : notFound();
}
