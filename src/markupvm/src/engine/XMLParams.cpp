/*
 * Keeps parameters in a hash map: adding overwrites, a missing key reads as empty, and removing an
 * absent key does nothing.
 */
#include "engine/XMLParams.h"

void XMLParams::AddParam(const CAWString& key, const CAWString& value) {
    m_params[key] = value;
}

CAWString XMLParams::GetParam(const CAWString& key) const {
    auto it = m_params.find(key);
    return it != m_params.end() ? it->second : CAWString();
}

void XMLParams::RemoveParam(const CAWString& key) {
    m_params.erase(key);
}
