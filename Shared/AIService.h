#pragma once

#include <string>
#include <vector>

namespace tervix {

// One catalogued AI service: its display name and the domains that identify it.
struct AIService {
    std::string service;
    std::vector<std::string> domains;

    friend bool operator==(const AIService&, const AIService&) = default;
};

}  // namespace tervix
