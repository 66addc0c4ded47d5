// h2replay CLIENT_TO_SERVER SERVER_TO_CLIENT: prints one JSON line per HTTP/2 transaction found in
// two recorded byte streams of one connection (for example socat -r/-R dumps).
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/ProxyExtension/H2Replay.h"

namespace {

std::optional<std::string> readWhole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: h2replay CLIENT_TO_SERVER_FILE SERVER_TO_CLIENT_FILE\n";
        return 2;
    }
    const auto request = readWhole(argv[1]);
    const auto response = readWhole(argv[2]);
    if (!request || !response) {
        std::cerr << "h2replay: cannot read " << (request ? argv[2] : argv[1]) << "\n";
        return 1;
    }
    for (const std::string& line : tervix::testing::replayH2(*request, *response))
        std::cout << line << "\n";
    return 0;
}
