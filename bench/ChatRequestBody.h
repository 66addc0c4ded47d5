#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace tervix::bench {

// An ordinary JSON chat request of at least `size` bytes: user messages of plain sentences,
// the yardstick crafted bodies are measured against.
inline std::string chatRequestBody(std::size_t size) {
    static const char* const sentences[] = {
        "Please summarise the quarterly report and list the three biggest risks. ",
        "The build failed on step 12 with exit code 2; what does that usually mean? ",
        "Rewrite this paragraph so that it reads well for a general audience. ",
        "We shipped version 4.2.1 on Tuesday, and 38 customers upgraded within a day. ",
        "Can you explain the difference between a mutex and a semaphore? ",
    };
    std::string out = R"({"model":"gpt-4o","stream":true,"messages":[)";
    std::mt19937 rng(7);
    bool first = true;
    while (out.size() < size) {
        if (!first) out += ',';
        first = false;
        out += R"({"role":"user","content":")";
        for (int i = 0; i < 40; ++i)
            out += sentences[rng() % 5];
        out += R"("})";
    }
    return out + "]}";
}

}  // namespace tervix::bench
