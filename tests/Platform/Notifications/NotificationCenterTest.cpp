/*
 * Checks that `NotificationCenter` observers can remove themselves and other observers while a
 * post is running, that one-shot observers fire only once, and that posts reach only observers of
 * the posted name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Notifications/NotificationCenter.h"

namespace tervix::platform {
namespace {

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndOthersDuringAPost) {
    NotificationCenter center;
    std::vector<std::string> heard;
    // The ids start at 0 so the lambda can capture them by reference; they get their real values
    // before any post.
    NotificationCenter::ObserverId self = 0;
    NotificationCenter::ObserverId later = 0;
    self = center.addObserver("n", [&](const NotificationCenter::UserInfo& info) {
        heard.push_back("self:" + info.at("tool"));
        center.removeObserver(self);
        // `later` is registered after this observer, so removing it here is expected to stop it
        // from running even in the first post.
        center.removeObserver(later);
    });
    center.addOneShotObserver("n", [&](const auto&) { heard.emplace_back("once"); });
    later = center.addObserver("n", [&](const auto&) { heard.emplace_back("later"); });
    const auto permanent = center.addObserver("n", [&](const auto&) { heard.emplace_back("always"); });
    center.addObserver("other", [&](const auto&) { heard.emplace_back("other"); });

    center.post("n", {{"tool", "connect"}});
    center.post("n");
    center.removeObserver(permanent);
    center.post("n");
    // "always" appears twice because `permanent` is removed before the third post. That third post
    // reaches nobody, since "self" and the one-shot observer are already gone.
    EXPECT_EQ(heard, (std::vector<std::string>{"self:connect", "once", "always", "always"}));
}

}  // namespace
}  // namespace tervix::platform
