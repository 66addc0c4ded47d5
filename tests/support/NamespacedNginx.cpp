#include "tests/support/NamespacedNginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/TempDir.h"

namespace tervix::testing {

namespace {

constexpr const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

std::string configuration(const std::string& folder, const std::string& http, const std::string& stream) {
    std::string text;
    if (!stream.empty()) text += std::string("load_module ") + kStreamModule + ";\n";
    text += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    text += "pid " + folder + "/nginx.pid;\nerror_log " + folder + "/error.log warn;\n";
    text += "events { worker_connections 4096; }\n";
    if (!http.empty()) {
        // As nginx ships its configuration (and defaults to from 1.23.4): TLS 1.3 beside 1.2.
        text += "http {\n access_log off;\n ssl_protocols TLSv1.2 TLSv1.3;\n";
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            text += std::string(" ") + kind + "_temp_path " + folder + "/" + kind + ";\n";
        text += http + "\n}\n";
    }
    if (!stream.empty()) text += "stream {\n" + stream + "\n}\n";
    return text;
}

bool accepts(const std::string& address, int port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

}  // namespace

NamespacedNginx::NamespacedNginx(const NetNamespace& ns, const std::string& folder, const std::string& http,
                                 const std::string& stream)
    : ns_(ns) {
    std::filesystem::create_directories(folder);
    const std::string conf = folder + "/nginx.conf";
    writeFile(conf, configuration(folder, http, stream));
    process_ = std::make_unique<BackgroundProcess>(ns.inside({"nginx", "-p", folder, "-c", conf}));
}

bool NamespacedNginx::accepting(const std::string& address, const std::vector<int>& ports) const {
    bool all = false;
    auto worker = ns_.thread([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            all = true;
            for (const int port : ports)
                all = all && accepts(address, port);
            if (all) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    worker.join();
    return all;
}

double cpuSecondsOf(pid_t pid) {
    // Fields 14 and 15 of /proc/PID/stat, counted after the command name's closing parenthesis.
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tervix::testing
