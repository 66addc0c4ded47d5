// The desktop entry and its registration, checked with the real xdg-mime and the real desktop-entry
// launcher of GLib (gio), in temporary XDG folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/UrlScheme/SchemeRegistration.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace {

namespace urlscheme = platform::urlscheme;
using testing::ScopedProcessVariable;

// HOME and every XDG folder in a temporary folder, in the real environment, since the children
// (xdg-mime, gio) read that one.
class XdgFolders {
public:
    XdgFolders()
        : home_("HOME", dir_ / "home"),
          data_("XDG_DATA_HOME", dir_ / "data"),
          config_("XDG_CONFIG_HOME", dir_ / "config"),
          dataDirs_("XDG_DATA_DIRS", dir_ / "system-data"),
          configDirs_("XDG_CONFIG_DIRS", dir_ / "system-config") {
        for (const char* folder : {"home", "data", "config", "system-data", "system-config"})
            std::filesystem::create_directories(dir_ / folder);
    }

    [[nodiscard]] const testing::TempDir& dir() const { return dir_; }
    [[nodiscard]] std::string entryPath() const {
        return dir_ / "data/applications/" + std::string(urlscheme::kDesktopEntryName);
    }

    [[nodiscard]] std::vector<std::string> childEnvironment() const {
        std::vector<std::string> env;
        for (const char* name :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "PATH"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        return env;
    }

    [[nodiscard]] testing::ChildOptions childOptions() const {
        testing::ChildOptions options;
        options.env = childEnvironment();
        return options;
    }

    [[nodiscard]] std::string queryDefault() const {
        const auto run = testing::runChild({"/usr/bin/xdg-mime", "query", "default", std::string(urlscheme::kMimeType)},
                                           childOptions());
        std::string out = run.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

private:
    testing::TempDir dir_;
    ScopedProcessVariable home_, data_, config_, dataDirs_, configDirs_;
};

// A stand-in for the program: writes its arguments, one a line, to `out`.
void writeRecordingProgram(const std::string& path, const std::string& out) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + "'\n");
    ::chmod(path.c_str(), 0755);
}

TEST(UrlSchemeRegistration, BecomesTheDefaultHandlerOverAnotherClaimantAndRepeatsHarmlessly) {
    XdgFolders xdg;
    testing::writeFile(xdg.dir() / "data/applications/rival.desktop",
                       "[Desktop Entry]\nType=Application\nName=Rival\nExec=/bin/true %u\n"
                       "MimeType=x-scheme-handler/tervix;\n");
    testing::writeFile(xdg.dir() / "config/mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/tervix=rival.desktop\n");
    ASSERT_EQ(xdg.queryDefault(), "rival.desktop");

    const std::string program = xdg.dir() / "opt/Tervix Setup.app/Contents/MacOS/Tervix Setup";
    const auto first = urlscheme::registerHandler(program);
    ASSERT_TRUE(first) << first.error;
    EXPECT_EQ(xdg.queryDefault(), urlscheme::kDesktopEntryName);
    const std::string entry = testing::readFile(xdg.entryPath());
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tervix;\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=\"" + program + "\" %u\n"), std::string::npos) << entry;

    const std::string mimeapps = testing::readFile(xdg.dir() / "config/mimeapps.list");
    ASSERT_TRUE(urlscheme::registerHandler(program));
    EXPECT_EQ(testing::readFile(xdg.entryPath()), entry);
    EXPECT_EQ(testing::readFile(xdg.dir() / "config/mimeapps.list"), mimeapps);
}

// GLib reads the entry as every desktop does: the quoted path, whatever it holds, must come out
// whole as the program, and the URL as its one argument.
TEST(UrlSchemeRegistration, DesktopLauncherRunsTheProgramWithTheUrlWhateverItsPathHolds) {
    if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "needs gio (libglib2.0-bin) to launch desktop entries";
    const std::string url = "tervix://auth/callback?nonce=x&token=y";
    for (const char* folder :
         {"Tervix Setup.app", "dollar$HOME", "quote\"d", "back\\slash\\\"quote", "tick`id`", "single'quote"}) {
        SCOPED_TRACE(folder);
        XdgFolders xdg;
        const std::string out = xdg.dir() / "arguments";
        const std::string program = xdg.dir() / std::string(folder) + "/Tervix Setup";
        writeRecordingProgram(program, out);
        const auto registered = urlscheme::registerHandler(program);
        ASSERT_TRUE(registered) << registered.error;

        const auto opened = testing::runChild({"/usr/bin/gio", "open", url}, xdg.childOptions());
        EXPECT_EQ(opened.exitCode, 0) << opened.err;
        ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(out); }, std::chrono::seconds(10)))
            << testing::readFile(xdg.entryPath());
        EXPECT_TRUE(testing::waitFor([&] { return testing::readFile(out) == url + "\n"; }, std::chrono::seconds(5)))
            << testing::readFile(out);
    }
}

// A line end in the path would start a key of its own in the entry (a second Exec, say).
TEST(UrlSchemeRegistration, PathsAnEntryCannotCarryAreRefusedAndNothingIsWritten) {
    XdgFolders xdg;
    for (const std::string& program :
         {std::string("relative/Tervix Setup"), std::string("/opt/a\nExec=/bin/sh"), std::string("/opt/tab\there")}) {
        SCOPED_TRACE(program);
        EXPECT_FALSE(urlscheme::registerHandler(program));
        EXPECT_FALSE(std::filesystem::exists(xdg.entryPath()));
    }
}

}  // namespace
}  // namespace tervix
