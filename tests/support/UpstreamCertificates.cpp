#include "tests/support/UpstreamCertificates.h"

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::testing {
namespace {

bool run(const std::vector<std::string>& argv) {
    const auto result = runChild(argv);
    EXPECT_EQ(result.exitCode, 0) << argv[1] << ": " << result.err;
    return result.exitCode == 0;
}

}  // namespace

UpstreamCertificates makeUpstreamCertificates(const std::string& folder, const std::vector<std::string>& names) {
    const UpstreamCertificates made{folder + "/upstream-ca.pem", folder + "/upstream.pem", folder + "/upstream.key"};
    const std::string caKey = folder + "/upstream-ca.key";
    const std::string request = folder + "/upstream.csr";
    const std::string extensions = folder + "/upstream.ext";
    std::string sans;
    for (const auto& name : names)
        sans += (sans.empty() ? "" : ",") + name;
    writeFile(extensions,
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=" +
                  sans + "\n");
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), ecKey.begin(), ecKey.end());
    ca.insert(ca.end(), {"-subj", "/CN=Upstream Fixture CA", "-days", "2", "-keyout", caKey, "-out", made.caPath,
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    std::vector<std::string> leaf = {"openssl", "req"};
    leaf.insert(leaf.end(), ecKey.begin(), ecKey.end());
    leaf.insert(leaf.end(), {"-subj", "/CN=upstream", "-keyout", made.keyPath, "-out", request});
    if (!run(ca) || !run(leaf) ||
        !run({"openssl", "x509", "-req", "-in", request, "-CA", made.caPath, "-CAkey", caKey, "-CAcreateserial",
              "-days", "2", "-extfile", extensions, "-out", made.certPath})) {
        return {};
    }
    return made;
}

}  // namespace tervix::testing
