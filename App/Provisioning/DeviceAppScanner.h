#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tervix::platform {
class AsyncHttpClient;
class HttpTransport;
class Workspace;
}  // namespace tervix::platform

// Reports which of the tenant's catalogued AI applications and command-line tools are
// installed or running on this device, on a managed device only.
namespace tervix::app::DeviceAppScanner {

inline constexpr const char* kAppCatalogPath = "api/tervix/v1/endpoint/app-catalog/";
inline constexpr const char* kDeviceAppsPath = "api/tervix/v1/endpoint/device-apps/";
inline constexpr std::chrono::milliseconds kReportTimeout{20000};

// One row of the tenant's app catalog.
struct CatalogApp {
    std::string app_name;
    std::string vendor;
    std::string runtime;
    std::vector<std::string> bundle_ids;
    std::vector<std::string> process_names;
    std::vector<std::string> detect_binaries;
};

// What a scan talks to and how long it waits; the defaults are the real ones.
struct Options {
    platform::HttpTransport* transport = nullptr;  // catalog fetch; none: the process's transport
    platform::AsyncHttpClient* client = nullptr;   // report; none: the process's client
    platform::Workspace* workspace = nullptr;      // none: this host's
    std::chrono::milliseconds requestTimeout{20000};
    std::chrono::milliseconds wait{25000};
    std::chrono::milliseconds psTimeout{10000};
};

// Fetches the app catalog (blocking for at most `wait`), checks every row against this device
// and starts the inventory report without waiting for its answer.
void scan(const Options& options = {});

// Reports started and not yet answered or failed. A program that exits soon after a scan
// waits for them, or its inventory would be lost with the process.
[[nodiscard]] size_t reportsInFlight();
// Waits until no report is in flight, at most `limit`; true when none is left.
bool waitForReports(std::chrono::milliseconds limit = kReportTimeout);

}  // namespace tervix::app::DeviceAppScanner
