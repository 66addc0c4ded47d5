/*
 * Builds a small certificate hierarchy by running /usr/bin/openssl as a child with `folder` as its
 * working directory, so every relative file name resolves there. The extension files come first.
 * Then an authority is self-signed, an intermediate's request is signed by it, and a single leaf
 * request is signed twice, once by each issuer. The && chain stops at the first failing step, so
 * later files may be missing when it returns false.
 */
#include "tests/support/TestCertificates.h"

#include <string_view>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::testing {
namespace {

bool openssl(const std::string& folder, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    ChildOptions options;
    options.workingDirectory = folder;
    // Only an exit code of 0 counts as success.
    return runChild(arguments, options).exitCode == 0;
}

bool signWith(const std::string& folder, const std::string& issuer, const std::string& csr, const std::string& out,
              const std::string& extensions) {
    // The issuer's name gives both its files, so "ca" means ca.pem and ca.key; -CAcreateserial
    // makes the serial file on first use.
    return openssl(folder, {"x509", "-req", "-in", csr, "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                            "-CAcreateserial", "-days", "30", "-sha256", "-extfile", extensions, "-out", out});
}

}  // namespace

bool makeTestCertificates(const std::string& folder, const std::string& host) {
    // The leaf may only serve TLS, for the one DNS name `host`, such as DNS:api.example.test.
    writeFile(folder + "/leaf.ext",
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:" +
                  host + "\n");
    // Used for the intermediate: pathlen:0 lets it sign leaves but no further authorities.
    writeFile(folder + "/ca.ext", "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n");
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto request = [&](const std::string& name, const std::string& subject, bool selfSigned) {
        std::vector<std::string> arguments = {"req", "-new"};
        // Only the authority is made directly as a certificate (.pem, valid 30 days); the other
        // requests produce a .csr to be signed.
        if (selfSigned) arguments.insert(arguments.end(), {"-x509", "-days", "30"});
        arguments.insert(arguments.end(), ecKey.begin(), ecKey.end());
        arguments.insert(arguments.end(),
                         {"-keyout", name + ".key", "-subj", subject, "-out", name + (selfSigned ? ".pem" : ".csr")});
        return openssl(folder, arguments);
    };
    // The leaf request is made once, so both leaf certificates share leaf.key.
    return request("ca", "/CN=Tervix Test Authority", true) &&
           request("intermediate", "/CN=Tervix Test Intermediate", false) &&
           signWith(folder, "ca", "intermediate.csr", "intermediate.pem", "ca.ext") &&
           request("leaf", "/CN=" + host, false) && signWith(folder, "ca", "leaf.csr", "leaf.pem", "leaf.ext") &&
           signWith(folder, "intermediate", "leaf.csr", "leaf-via-intermediate.pem", "leaf.ext");
}

}  // namespace tervix::testing
