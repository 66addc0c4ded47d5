#pragma once

#include <mutex>
#include <string>
#include <vector>

// Hands web addresses to the user's default browser.
namespace tervix::platform::browser {

// Opens `url` with xdg-open in a session of its own and does not wait; whether a browser came
// up is not reported.
void open(const std::string& url);

// While one lives, open() records the URLs here instead of starting a browser (tests).
class RecordingBrowser {
public:
    RecordingBrowser();
    ~RecordingBrowser();
    RecordingBrowser(const RecordingBrowser&) = delete;
    RecordingBrowser& operator=(const RecordingBrowser&) = delete;

    [[nodiscard]] std::vector<std::string> urls() const;

private:
    friend void open(const std::string& url);
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

}  // namespace tervix::platform::browser
