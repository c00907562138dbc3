// CNetConfObjectManager: one family of the host's functions (placeholder until built).
#pragma once

#include "nimblang/NimbLangHost.h"

class CNetConfObjectManager {
public:
    explicit CNetConfObjectManager(INimbLangHost* aHost) : m_pHost(aHost) {}
    ~CNetConfObjectManager() = default;

private:
    INimbLangHost* m_pHost;
};
