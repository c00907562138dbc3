// CRestfulServerManager: one family of the host's functions (placeholder until built).
#pragma once

#include "nimblang/NimbLangHost.h"

class CRestfulServerManager {
public:
    explicit CRestfulServerManager(INimbLangHost* aHost) : m_pHost(aHost) {}
    ~CRestfulServerManager() = default;

private:
    INimbLangHost* m_pHost;
};
