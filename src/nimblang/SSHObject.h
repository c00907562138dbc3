// CSSHObjectManager: one family of the host's functions (placeholder until built).
#pragma once

#include "nimblang/NimbLangHost.h"

class CSSHObjectManager {
public:
    explicit CSSHObjectManager(INimbLangHost* aHost) : m_pHost(aHost) {}
    ~CSSHObjectManager() = default;

private:
    INimbLangHost* m_pHost;
};
