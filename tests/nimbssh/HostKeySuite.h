// A test suite whose transports serve one RSA host key: the key is made when
// the suite starts, registered with the host-key table, and removed when the
// suite ends (s_pKey names its files).
#pragma once

#include <gtest/gtest.h>

#include "SSH2HostKeyMgr.h"
#include "SshdFixture.h"

namespace sshtest {

class CHostKeySuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        s_pKey = new CTempRsaKey;
        ASSERT_FALSE(s_pKey->Path().empty());
        CSSH2HostKeyMgr::Instance()->AddKeyFile(s_pKey->Path().c_str());
    }
    static void TearDownTestSuite() {
        delete s_pKey;
        s_pKey = nullptr;
    }
    static inline CTempRsaKey* s_pKey = nullptr;
};

}  // namespace sshtest
