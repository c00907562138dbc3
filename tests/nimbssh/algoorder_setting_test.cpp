// The AlgorithmOrder setting in the process's own configuration file: the
// test runs a copy of itself from a temporary node root, with and without
// "AlgorithmOrder=classic", and reads back the lists the copy would offer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "AWNimbSSH2Manager.h"
#include "CppsshAlgos.h"

namespace fs = std::filesystem;

namespace {

const char kChildVariable[] = "NIMBSSH_ALGO_ORDER_CHILD";

// What the copy prints: the lists of the process-wide tables.
std::string Lists() {
    CppsshAlgoSet s = CppsshAlgoSet::Current();
    return s.kex.JoinNames() + "\n" + s.hostkey.JoinNames() + "\n" + s.mac.JoinNames() + "\n";
}

// Runs the copy at root/bin and returns what it printed after the marker.
std::string RunCopy(const fs::path& root) {
    std::string out = (root / "out.txt").string();
    std::string cmd = std::string(kChildVariable) + "=1 timeout 60 '" +
                      (root / "bin" / "nimbssh_algoorder_setting_test").string() +
                      "' --gtest_filter=AlgorithmOrderSetting.* > '" + out + "' 2>&1";
    int status = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    size_t at = text.find("LISTS\n");
    if (at == std::string::npos) {
        return text;
    }
    size_t end = text.find("END\n", at);
    return text.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

TEST(AlgorithmOrderSetting, ClassicRestoresTheClassicLists) {
    if (getenv(kChildVariable)) {
        printf("LISTS\n%sEND\n", Lists().c_str());
        return;
    }
    char tmpl[] = "/tmp/nimbssh-order-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    std::error_code ec;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "conf");
    fs::copy_file(fs::read_symlink("/proc/self/exe"),
                  root / "bin" / "nimbssh_algoorder_setting_test", ec);
    ASSERT_FALSE(ec) << ec.message();

    EXPECT_EQ(RunCopy(root),
              "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1\n"
              "rsa-sha2-256,rsa-sha2-512,ssh-rsa,x509v3-ssh-rsa,x509v3-sign-rsa\n"
              "hmac-sha2-256,hmac-sha1\n");

    {
        std::ofstream cfg(root / "conf" / "nimbssh_algoorder_setting_test.cfg");
        cfg << "[NimbSSH2]\nAlgorithmOrder=classic\n";
    }
    EXPECT_EQ(RunCopy(root),
              "diffie-hellman-group-exchange-sha1,diffie-hellman-group-exchange-sha256\n"
              "ssh-rsa,x509v3-ssh-rsa,x509v3-sign-rsa\n"
              "hmac-sha2-256,hmac-sha1,hmac-md5\n");

    // Any other value is the default order.
    {
        std::ofstream cfg(root / "conf" / "nimbssh_algoorder_setting_test.cfg");
        cfg << "[NimbSSH2]\nAlgorithmOrder=Classic\n";
    }
    EXPECT_EQ(RunCopy(root).substr(0, 37), "diffie-hellman-group-exchange-sha256,");
    fs::remove_all(root, ec);
}

}  // namespace
