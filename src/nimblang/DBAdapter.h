// CDBAdapterManager: one family of the host's functions (placeholder until built).
#pragma once

#include "nimblang/NimbLangHost.h"

class CDBAdapterManager {
public:
    explicit CDBAdapterManager(INimbLangHost* aHost) : m_pHost(aHost) {}
    ~CDBAdapterManager() = default;

private:
    INimbLangHost* m_pHost;
};
