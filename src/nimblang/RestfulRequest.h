// CRestfulRequestManager: one family of the host's functions (placeholder until built).
#pragma once

#include "nimblang/NimbLangHost.h"

class CRestfulRequestManager {
public:
    explicit CRestfulRequestManager(INimbLangHost* aHost) : m_pHost(aHost) {}
    ~CRestfulRequestManager() = default;

private:
    INimbLangHost* m_pHost;
};
