// CWebSocketManager: one family of the host's functions (placeholder until built).
#pragma once

#include "nimblang/NimbLangHost.h"

class CWebSocketManager {
public:
    explicit CWebSocketManager(INimbLangHost* aHost) : m_pHost(aHost) {}
    ~CWebSocketManager() = default;

private:
    INimbLangHost* m_pHost;
};
