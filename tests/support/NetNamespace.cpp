#include "tests/support/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/ProcessContainment.h"

namespace tervix::testing {

std::unique_ptr<NetNamespace> NetNamespace::create(std::string& whyNot) {
    if (::geteuid() != 0) {
        whyNot = "needs root to make a network namespace and change its firewall";
        return nullptr;
    }
    static std::atomic<int> counter{0};
    const std::string name = namespaceName(std::to_string(counter++));
    const auto added = runChild({"ip", "netns", "add", name});
    if (added.exitCode != 0) {
        whyNot = "network namespaces are unavailable (ip netns add: " + added.err + ")";
        return nullptr;
    }
    std::unique_ptr<NetNamespace> made(new NetNamespace(name));
    const auto up = made->run({"ip", "link", "set", "lo", "up"});
    const auto address = made->run({"ip", "addr", "add", std::string(kAddress) + "/32", "dev", "lo"});
    const auto nft = made->run({"nft", "list", "tables"});
    if (up.exitCode != 0 || address.exitCode != 0 || nft.exitCode != 0) {
        whyNot = "the namespace's network cannot be set up (CAP_NET_ADMIN or nft missing): " + up.err + address.err +
                 nft.err;
        return nullptr;  // the destructor removes the namespace
    }
    return made;
}

NetNamespace::~NetNamespace() {
    (void)runChild({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNamespace::inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

ChildResult NetNamespace::run(const std::vector<std::string>& argv, const ChildOptions& options) const {
    ChildOptions withPath = options;
    if (withPath.env.empty()) withPath.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    return runChild(inside(argv), withPath);
}

std::thread NetNamespace::thread(std::function<void()> work) const {
    return std::thread([path = "/var/run/netns/" + name_, work = std::move(work)] {
        platform::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Never run the work outside the namespace: its sockets would reach the real network.
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
        work();
    });
}

}  // namespace tervix::testing
