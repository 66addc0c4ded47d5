/*
 * Checks the tray status item under a platform with no system tray. StatusItem::system() returns
 * nothing and logs why. A StatusItem built directly can still be given its logo or a fallback
 * icon, a tooltip and a callback that runs on activation.
 */
#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <memory>

#include "App/Window/MenuBarItem.h"
#include "Platform/Log/Log.h"
#include "Platform/Qt/StatusItem.h"
#include "tests/App/QtTestSupport.h"
#include "tests/support/BuildPaths.h"

namespace tervix::app {
namespace {

TEST(StatusItem, SkippedWithALogLineWhereTheDesktopHasNoTray) {
    qtApp();
    // Everything below relies on there being no tray; on a desktop with one, the test stops here.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);
    // With no tray no item is made, and the log must say it was skipped.
    EXPECT_EQ(platform::StatusItem::system(), nullptr);
    platform::setLogSink(nullptr);
    EXPECT_TRUE(log->contains("status item skipped"));
}

TEST(StatusItem, ShowsTheLogoOrAFallbackAndOpensTheWindowWhenActivated) {
    qtApp();
    struct Case {
        std::optional<std::string> resources;
        bool logo;
    } cases[] = {
        {(tervix::testing::sourceDir() + "/App/Resources"), true}, {"/nonexistent", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        platform::StatusItem item;
        int opened = 0;
        configureStatusItem(item, c.resources, [&] { ++opened; });

        const QIcon icon = item.icon().icon();
        ASSERT_FALSE(icon.isNull()) << c.resources.value_or("none");
        const QImage image = icon.pixmap(platform::StatusItem::kIconSize).toImage();
        // A pixmap drawn at kIconSize is 18 by 18.
        EXPECT_EQ(image.size(), QSize(18, 18));
        // The logo's accent fill shows in the middle of its left edge; the fallback has none.
        const QColor edge = image.pixelColor(2, 9);
        // The accent test is green above 200 with red below 120; the colour's name is printed on
        // failure.
        EXPECT_EQ(edge.green() > 200 && edge.red() < 120, c.logo) << edge.name().toStdString();
        EXPECT_EQ(item.icon().toolTip(), "Open Tervix");

        // Trigger and double click each call the open callback once, so two activations give a
        // count of 2.
        item.icon().activated(QSystemTrayIcon::Trigger);
        item.icon().activated(QSystemTrayIcon::DoubleClick);
        EXPECT_EQ(opened, 2);
        item.icon().activated(QSystemTrayIcon::Context);
        EXPECT_EQ(opened, 2) << "no menu: the context click does nothing";
    }
}

}  // namespace
}  // namespace tervix::app
