/*
 * Checks that Outcome::renderJSON gives exact bytes for proceed, ask and deny, including
 * PreCompact's top-level forms. It also checks that a reason with quotes, a backslash, a slash and
 * non-ASCII text reads back unchanged through jq.
 */
#include "Hook/Events/Outcome.h"

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"

namespace tervix {
namespace {
using EventRouter::Outcome;

TEST(Outcome, ClaudeRepliesAreByteExactAndRoundTripThroughJq) {
    EXPECT_EQ(Outcome::proceed().renderJSON(), R"({"continue":true})");
    // In every reply here the keys come out in alphabetical order, for example additionalContext,
    // hookEventName, permissionDecision.
    EXPECT_EQ(
        Outcome::ask("PreToolUse", "t").renderJSON(),
        R"({"hookSpecificOutput":{"additionalContext":"t","hookEventName":"PreToolUse","permissionDecision":"ask"}})");
    EXPECT_EQ(
        Outcome::deny("PreToolUse", "r").renderJSON(),
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"r"}})");
    // PreCompact takes a top-level block, and a warning shown to the user while it goes on.
    EXPECT_EQ(Outcome::deny("PreCompact", "r").renderJSON(), R"({"decision":"block","reason":"r"})");
    EXPECT_EQ(Outcome::ask("PreCompact", "w").renderJSON(), R"({"continue":true,"systemMessage":"w"})");

    const std::string tricky = "say \"hi\" \\ a/b — ✓ ü";
    testing::ChildOptions options;
    // renderJSON's result is dereferenced before use. jq -j prints the raw string with no newline,
    // so its output compares byte for byte with the input.
    options.input = *Outcome::deny("PreToolUse", tricky).renderJSON();
    auto jq = testing::runChild({"jq", "-j", ".hookSpecificOutput.permissionDecisionReason"}, options);
    ASSERT_EQ(jq.exitCode, 0) << jq.err;
    EXPECT_EQ(jq.out, tricky);
}

}  // namespace
}  // namespace tervix
