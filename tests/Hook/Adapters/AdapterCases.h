/*
 * Shared table-driven helpers for the adapter tests: parsed turns JSON text into a value, and
 * expectNormalizes and expectRenders run an adapter's normalize or render function over a table of
 * rows, comparing the whole record or the exact reply bytes.
 */
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "Hook/Adapters/AdapterTypes.h"
#include "Hook/Events/Outcome.h"
#include "Platform/Json/Json.h"

namespace tervix::testing {

// Invalid text records a test failure and yields a default Value instead, so one bad row doesn't
// stop the rest of the table.
inline platform::json::Value parsed(std::string_view text) {
    auto value = platform::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(platform::json::Value());
}

struct NormalizeCase {
    std::string payload;
    std::string expected;  // the whole record
};

template <typename Normalize>
void expectNormalizes(Normalize normalize, std::span<const NormalizeCase> cases) {
    for (const auto& c : cases) {
        const NormalizedEvent event = normalize(parsed(c.payload));
        // Besides the record, eventName must equal the record's hook_event_name, so the two can
        // never disagree in any row.
        EXPECT_EQ(event.record, parsed(c.expected)) << c.payload << "\n" << event.record.dump();
        EXPECT_EQ(event.eventName, event.record["hook_event_name"]);
    }
}

struct RenderCase {
    EventRouter::Outcome outcome;
    std::string_view event;
    std::string expected;  // the exact reply bytes
};

template <typename Render>
void expectRenders(Render render, std::span<const RenderCase> cases) {
    for (const auto& c : cases) {
        // Each row expects the reply's second field to be 0, so these tables only check replies
        // with that value.
        EXPECT_EQ(render(c.outcome, c.event), (AdapterReply{c.expected, 0})) << c.event;
    }
}

}  // namespace tervix::testing
