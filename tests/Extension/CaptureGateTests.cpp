/*
 * Checks how CaptureGate turns a capture policy file into two switches, enabled and blockQUIC. The
 * first test gives each JSON body to a fresh gate and reloads once. The second keeps one gate and
 * walks it through a missing, opened, deleted, unparsable, back-dated and world-writable file. In
 * every case where the file is missing, unparsable or world-writable, the switches fall back to
 * enabled false and blockQUIC true.
 */
#include "Extension/CaptureGate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/Extension/PolicyFiles.h"

namespace tervix {
namespace {

using testing::kT;

struct Expected {
    bool enabled;
    bool blockQUIC;
};

void expectSwitches(const CaptureGate& gate, Expected expected, const std::string& what) {
    const auto switches = gate.switches();
    EXPECT_EQ(switches.enabled, expected.enabled) << what;
    EXPECT_EQ(switches.blockQUIC, expected.blockQUIC) << what;
}

TEST(CaptureGate, SwitchesFromTheFile) {
    testing::PolicyFiles files;
    struct Case {
        std::string json;
        Expected expected;
    };
    // enabled holds only for JSON true together with a non-empty intercept_hosts made wholly of
    // strings. block_quic turns off only for JSON false, and that holds even while enabled is
    // false.
    const Case cases[] = {
        {R"({"enabled":true,"intercept_hosts":["a.test"]})", {true, true}},
        {R"({"enabled":true,"intercept_hosts":[]})", {false, true}},
        {R"({"enabled":true})", {false, true}},
        {R"({"enabled":"true","intercept_hosts":["a.test"]})", {false, true}},
        {R"({"enabled":true,"intercept_hosts":["a.test",1]})", {false, true}},
        {R"({"enabled":true,"intercept_hosts":["a.test"],"block_quic":false})", {true, false}},
        {R"({"enabled":true,"intercept_hosts":["a.test"],"block_quic":"false"})", {true, true}},
        {R"({"enabled":false,"intercept_hosts":["a.test"],"block_quic":false})", {false, false}},
        {R"([true])", {false, true}},
        {R"({"enabled":)", {false, true}},
    };
    // Each write takes a later time than the one before, so reloadIfChanged always sees a new
    // file.
    std::int64_t when = kT;
    for (const auto& c : cases) {
        CaptureGate gate(files.capturePolicy());
        testing::PolicyFiles::write(files.capturePolicy(), c.json, ++when);
        gate.reloadIfChanged();
        expectSwitches(gate, c.expected, c.json);
    }
}

TEST(CaptureGate, FollowsEveryChangeOfTheModificationTime) {
    testing::PolicyFiles files;
    const std::string open = R"({"enabled":true,"intercept_hosts":["a.test"],"block_quic":false})";
    CaptureGate gate(files.capturePolicy());
    gate.reloadIfChanged();
    expectSwitches(gate, {false, true}, "no file");

    testing::PolicyFiles::write(files.capturePolicy(), open, kT);
    gate.reloadIfChanged();
    expectSwitches(gate, {true, false}, "open");

    std::filesystem::remove(files.capturePolicy());
    gate.reloadIfChanged();
    expectSwitches(gate, {false, true}, "deleted");

    // Unparsable: closed, and a fixed file with the same time is not looked at again.
    testing::PolicyFiles::write(files.capturePolicy(), "{", kT + 10);
    gate.reloadIfChanged();
    // Same time, so the gate does not read the fixed body and stays closed.
    testing::PolicyFiles::write(files.capturePolicy(), open, kT + 10);
    gate.reloadIfChanged();
    expectSwitches(gate, {false, true}, "unparsable, then fixed at the same time");

    // An earlier time is a change too.
    testing::PolicyFiles::setModified(files.capturePolicy(), kT + 5);
    gate.reloadIfChanged();
    // The file on disk still holds the fixed open body, so the back-dated time brings it in.
    expectSwitches(gate, {true, false}, "earlier time");

    // A file another user could have written counts as none.
    testing::PolicyFiles::write(files.capturePolicy(), open, kT + 20, 0, 0666);
    gate.reloadIfChanged();
    expectSwitches(gate, {false, true}, "untrusted");
}

}  // namespace
}  // namespace tervix
