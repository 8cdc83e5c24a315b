// Test certificates made with the openssl program.
#pragma once

#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quelm_testing {

// Certificates made by OpenSSL for the TLS tests: a CA, a server certificate for the name
// node-a.test ("named"), one for 127.0.0.1 only ("ip"), and a client certificate ("client").
// Files NAME.pem and NAME.key in a temporary directory.
class Certificates {
public:
    Certificates() {
        auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        openssl(with({"req", "-x509", "-days", "1", "-subj", "/CN=test-ca", "-keyout", "ca.key", "-out", "ca.pem"}, ec));
        sign("named", "subjectAltName=DNS:node-a.test", ec);
        sign("ip", "subjectAltName=IP:127.0.0.1", ec);
        sign("client", "subjectAltName=DNS:controller", ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void openssl(const std::vector<std::string>& args) {
        quelm_testing::RunOptions run;
        run.cwd = dir_.path();
        auto result = quelm_testing::run_program("/usr/bin/openssl", args, run);
        ASSERT_EQ(result.exit_status, 0) << result.err;
    }
    void sign(const std::string& name, const std::string& san, const std::vector<std::string>& ec) {
        std::ofstream(dir_ / (name + ".cnf")) << san << "\n";
        std::vector<std::string> req = {"req", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"};
        req.insert(req.end(), ec.begin(), ec.end());
        openssl(req);
        openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
                 "1", "-extfile", name + ".cnf", "-out", name + ".pem"});
    }

    quelm_testing::TempDir dir_;
};

}  // namespace quelm_testing
