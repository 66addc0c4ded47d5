#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tervix::testing {

// A DNS query as a client sends it: header, one question with `labels`, and optionally an
// EDNS record in the additional section.
struct DNSQuery {
    std::uint16_t id = 0x1234;
    std::vector<std::string> labels = {"api", "example", "test"};
    std::uint16_t type = 65;
    bool recursionDesired = true;
    bool edns = false;

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(id >> 8),
                                         static_cast<std::uint8_t>(id & 0xff),
                                         static_cast<std::uint8_t>(recursionDesired ? 0x01 : 0x00),
                                         0x00,
                                         0,
                                         1,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         static_cast<std::uint8_t>(edns ? 1 : 0)};
        for (const auto& label : labels) {
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        out.insert(out.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xff), 0, 1});
        if (edns) out.insert(out.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
        return out;
    }
};

}  // namespace tervix::testing
