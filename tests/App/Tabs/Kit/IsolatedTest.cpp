#include "App/Tabs/Kit/Isolated.h"

#include <gtest/gtest.h>

#include <string>

namespace tervix::app {
namespace {

// Every directional control in a value shows as its code point, so none can close the isolate
// or reorder the value; right-to-left letters, other invisible characters and bytes that are no
// UTF-8 stay as they are.
TEST(Isolated, DirectionalControlsInAValueShowAsTheirCodePoints) {
    const struct {
        const char* name;
        std::string value;
        std::string shown;
    } cases[] = {
        {"a plain value", "acme", "\u2068acme\u2069"},
        {"empty", "", ""},
        {"a closing isolate then an override", "acme\u2069\u202Egnp.exe", "\u2068acme<U+2069><U+202E>gnp.exe\u2069"},
        {"embeddings and overrides", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef",
         "\u2068a<U+202A>b<U+202B>c<U+202C>d<U+202D>e<U+202E>f\u2069"},
        {"isolates", "\u2066a\u2067b\u2068c\u2069", "\u2068<U+2066>a<U+2067>b<U+2068>c<U+2069>\u2069"},
        {"marks", "\u200Ea\u200Fb\u061Cc", "\u2068<U+200E>a<U+200F>b<U+061C>c\u2069"},
        {"a control alone", "\u202E", "\u2068<U+202E>\u2069"},
        {"right-to-left letters", "\u05D0\u05D1 \u0627\u0644", "\u2068\u05D0\u05D1 \u0627\u0644\u2069"},
        {"neighbours of the controls", "\u2029\u202F\u2065\u206A\u200D\u061B\u061D",
         "\u2068\u2029\u202F\u2065\u206A\u200D\u061B\u061D\u2069"},
        {"a control after a broken sequence", "\xF0\u202E\xE2\x80", "\u2068\xF0<U+202E>\xE2\x80\u2069"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isolated(c.value), c.shown);
    }
    EXPECT_EQ(joinedIsolated({"host\u202E", "", "/path"}, " "), "\u2068host<U+202E>\u2069 \u2068/path\u2069");
}

}  // namespace
}  // namespace tervix::app
