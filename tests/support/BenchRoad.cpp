/*
 * Builds the benchmark road one step at a time: the namespace, a check for nginx, certificates for
 * both hosts, the served file, the nginx upstream, the capture policy and saved proxy
 * configuration in the sandbox, and then the extension. The constructor waits for the extension to
 * report connected and to write its device CA. Each failing step sets whyNot_ and returns, so the
 * later members stay null or empty. curl then times single requests from inside the namespace, and
 * holdIdleSockets starts a Python helper there that loads the socket lookup.
 */
#include "tests/support/BenchRoad.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WaitFor.h"

namespace tervix::testing {

namespace {

// The canned chat completion body that nginx returns. It goes inside single quotes in the nginx
// configuration, so it must hold no single quote.
constexpr const char* kAnswer =
    R"({"id":"c1","model":"m1","choices":[{"message":{"role":"assistant","content":"hi"}}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":1}})";

// One server block listening on both ports with the same certificate. `root` is where "/big" is
// served from, and only the exact completions path gets the canned JSON.
std::string upstreamHttp(const UpstreamCertificates& certs, const std::string& root) {
    const std::string address = NetNamespace::kAddress;
    return " server {\n  listen " + address + ":443 ssl;\n  listen " + address + ":8443 ssl;\n  ssl_certificate " +
           certs.certPath + ";\n  ssl_certificate_key " + certs.keyPath + ";\n  root " + root +
           ";\n  location = /v1/chat/completions {\n   default_type application/json;\n   return 200 '" + kAnswer +
           "';\n  }\n }\n";
}

}  // namespace

BenchRoad::BenchRoad(const std::string& extensionProgram, long long bigFileBytes) {
    // create fills whyNot_ itself when it fails.
    ns_ = NetNamespace::create(whyNot_);
    if (!ns_) return;
    // The exit status of "nginx -v" tells whether nginx can be run at all.
    if (runChild({"nginx", "-v"}).exitCode != 0) {
        whyNot_ = "nginx is not installed";
        return;
    }
    // One certificate names both hosts, so the upstream answers either name on either port.
    certs_ = makeUpstreamCertificates(dir_.path(),
                                      {std::string("DNS:") + kInterceptedHost, std::string("DNS:") + kOtherHost});
    // An empty CA path is how certificate creation reports failure.
    if (certs_.caPath.empty()) {
        whyNot_ = "openssl could not make certificates";
        return;
    }
    const auto root = dir_ / "www";
    std::filesystem::create_directories(root);
    // The file is made empty and then grown to `bigFileBytes` zero bytes without writing them;
    // with 0 it stays empty.
    writeFile(root + "/big", "");
    std::filesystem::resize_file(root + "/big", static_cast<std::uintmax_t>(bigFileBytes));
    upstream_ = std::make_unique<NamespacedNginx>(*ns_, dir_ / "upstream", upstreamHttp(certs_, root));
    // Both ports must accept, since benchmarks use 443 through the redirect and 8443 past it.
    if (!upstream_->accepting(NetNamespace::kAddress, {443, 8443})) {
        whyNot_ = "the nginx upstream did not start (see its error.log)";
        return;
    }

    // The state folder and policy file are made readable by all, so a reader under another uid can
    // open them.
    const std::string state = sandbox_.hostPath("/private/tmp/dev.tervix.setup");
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0755);
    // The policy turns capture on and names openai.com as the host to intercept.
    writeFile(state + "/capture-policy.json", R"({"enabled":true,"intercept_hosts":["openai.com"]})");
    ::chmod((state + "/capture-policy.json").c_str(), 0644);
    platform::SavedConfigurationStore store(sandbox_.hostPath("/Library/Preferences/dev.tervix.networkextension"));
    (void)store.saveTransparentProxy(
        {"dev.tervix.setup.proxymonitor", "Tervix", true, platform::TransparentProxyConfiguration::Request::start});
    // The extension gets the sandbox's environment plus the trust file for the upstream.
    auto environment = sandbox_.childEnvironment();
    environment.push_back("SSL_CERT_FILE=" + certs_.caPath);  // the extension's upstream trust
    extension_ = std::make_unique<NamespacedExtension>(*ns_, extensionProgram, environment);
    // The extension writes its device CA here; curl trusts it for intercepted requests.
    deviceCA_ = state + "/ca.pem";
    if (!waitFor(
            [&] {
                // Both must hold: the saved status is connected and the CA file exists, checked
                // within 20 s.
                return store.loadStatus() == platform::NEVPNStatus::connected && std::filesystem::exists(deviceCA_);
            },
            std::chrono::seconds(20))) {
        whyNot_ = "the extension did not connect";
    }
}

std::vector<double> BenchRoad::curl(const std::string& host, int port, const std::string& path,
                                    const std::vector<std::string>& request, const std::string& figures) const {
    // The worker fills `out` through its by-reference capture, and it is read only after the join.
    std::vector<double> out;
    const std::string authority = host + ":" + std::to_string(port);
    auto worker = ns_->thread([&] {
        // Only port 443 of the intercepted host goes through the redirect, where the extension
        // presents a certificate from the device CA. Port 8443, or the other host, reaches nginx
        // directly and needs the upstream's CA.
        std::vector<std::string> argv = {"curl",
                                         "-sS",
                                         "--http1.1",
                                         "-o",
                                         "/dev/null",
                                         "--max-time",
                                         "120",
                                         "--cacert",
                                         host == kInterceptedHost && port == 443 ? deviceCA_ : certs_.caPath,
                                         "--resolve",
                                         authority + ":" + NetNamespace::kAddress,
                                         "-w",
                                         figures};
        argv.insert(argv.end(), request.begin(), request.end());
        argv.push_back("https://" + authority + path);
        ChildOptions options;
        // The environment is replaced by a bare PATH.
        options.env = {"PATH=/usr/bin:/bin"};
        const auto run = runChild(argv, options);
        // A failed curl leaves `out` empty.
        if (run.exitCode != 0) return;
        std::istringstream fields(run.out);
        // Reads the -w output as whitespace-separated numbers: "0.012 0.034" gives {0.012, 0.034}.
        // Reading stops at the first field that is not a number.
        for (double value = 0; fields >> value;)
            out.push_back(value);
    });
    worker.join();
    return out;
}

std::unique_ptr<BackgroundProcess> holdIdleSockets(const NetNamespace& ns, const std::string& readyFile, int count,
                                                   const std::string& fetchHost) {
    // The script raises its descriptor limit to count + 1024 and makes count / 2 loopback
    // connection pairs, so an odd count rounds down: 101 gives 50 pairs, or 100 sockets. It writes
    // `readyFile` and then sleeps. With a host given, it instead fetches over TLS every 0.3 s
    // without verifying the certificate and ignores errors.
    const std::string script =
        "import resource, socket, ssl, sys, time\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (" +
        std::to_string(count + 1024) + ", " + std::to_string(count + 1024) +
        "))\n"
        "listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(64)\n"
        "held = []\n"
        "for _ in range(" +
        std::to_string(count / 2) +
        "):\n"
        "    held.append(socket.create_connection(listener.getsockname())); held.append(listener.accept()[0])\n"
        "open(sys.argv[1], 'w').write('ready')\n"
        "host = sys.argv[2]\n"
        "context = ssl.create_default_context(); context.check_hostname = False; context.verify_mode = "
        "ssl.CERT_NONE\n"
        "while True:\n"
        "    time.sleep(0.3 if host else 3600)\n"
        "    try:\n"
        "        with context.wrap_socket(socket.create_connection(('" +
        std::string(NetNamespace::kAddress) +
        "', 443)), server_hostname=host) as tls:\n"
        "            tls.sendall(b'GET / HTTP/1.1\\r\\nHost: ' + host.encode() + b'\\r\\nConnection: "
        "close\\r\\n\\r\\n')\n"
        "            tls.recv(1024)\n"
        "    except OSError:\n"
        "        pass\n";
    auto idle = std::make_unique<BackgroundProcess>(ns.inside({"python3", "-c", script, readyFile, fetchHost}));
    // Up to 3000 checks 10 ms apart, about 30 s, for the ready file.
    for (int i = 0; i < 3000 && !std::filesystem::exists(readyFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returning null destroys the BackgroundProcess, which stops the helper.
    return std::filesystem::exists(readyFile) ? std::move(idle) : nullptr;
}

}  // namespace tervix::testing
