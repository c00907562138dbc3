// Python peers of the client tests: a run-wide folder with a test CA, server
// certificates and the peer scripts, and a peer process that prints the port
// it listens on.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

namespace httptest {

// Certificates for the whole run: SSL_CERT_FILE names the test CA before
// the HTTP layer makes its first TLS client, so the client trusts it.  The
// scripts are written as peer_http.py and peer_ws.py; each takes a
// certificate and key as arguments for TLS.
class CCertEnv : public ::testing::Environment {
public:
    CCertEnv(const char* aHttpScript, const char* aWsScript)
        : m_pHttpScript(aHttpScript), m_pWsScript(aWsScript) {}

    static inline CTempDir* s_pDir = nullptr;
    void SetUp() override {
        s_pDir = new CTempDir();
        ASSERT_TRUE(MakeCertificates(s_pDir->Path(), "localhost", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(MakeCertificates(s_pDir->Path(), "wrongname", "DNS:other.example"));
        setenv("SSL_CERT_FILE", s_pDir->File("ca.crt").c_str(), 1);
        s_pDir->Write("peer_http.py", m_pHttpScript);
        s_pDir->Write("peer_ws.py", m_pWsScript);
    }
    void TearDown() override {
        delete s_pDir;
        s_pDir = nullptr;
    }

private:
    const char* m_pHttpScript;
    const char* m_pWsScript;
};

class CPython {
public:
    // aTlsName: empty for plain, else the certificate's base name.
    CPython(const char* aScript, const std::string& aTlsName = "") {
        std::vector<std::string> argv = {"/usr/bin/python3", CCertEnv::s_pDir->File(aScript)};
        if (!aTlsName.empty()) {
            argv.push_back(CCertEnv::s_pDir->File(aTlsName + ".crt"));
            argv.push_back(CCertEnv::s_pDir->File(aTlsName + ".key"));
        }
        m_pChild = std::make_unique<CChild>(argv);
        std::string line;
        if (m_pChild->ReadLine(line, 15000)) {
            m_nPort = static_cast<unsigned short>(std::atoi(line.c_str()));
        }
    }
    unsigned short Port() const { return m_nPort; }
    std::string Url(const char* aScheme, const std::string& aPath,
                    const char* aHost = "127.0.0.1") const {
        return std::string(aScheme) + "://" + aHost + ":" + std::to_string(m_nPort) + aPath;
    }

private:
    std::unique_ptr<CChild> m_pChild;
    unsigned short m_nPort = 0;
};

}  // namespace httptest
