// XMLParams: the name-to-text map that carries parameters across the
// engine's host interface in both directions.  Keys are unique and compared
// byte for byte; no order of the pairs is promised.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

class AW_OS_EXPORT XMLParams {
public:
    XMLParams() = default;
    XMLParams(const XMLParams& other) : m_params(other.m_params) {}
    ~XMLParams() = default;
    XMLParams& operator=(const XMLParams& other) {
        if (this != &other) {
            m_params = other.m_params;
        }
        return *this;
    }

    // Replaces the value of a present key, else adds the pair.
    void AddParam(const CAWString& key, const CAWString& value);
    // A copy of the value, or the empty text when the key is absent (an
    // absent key and an empty value look alike).
    CAWString GetParam(const CAWString& key) const;
    void RemoveParam(const CAWString& key);
    uint64_t GetCount() const { return m_params.size(); }

    // Calls visit(key, value) once for every pair; visit must not change the map.
    template <class Visit>
    void DumpParams(Visit&& visit) const {
        for (const auto& pair : m_params) {
            visit(pair.first, pair.second);
        }
    }

private:
    struct SKeyHash {
        size_t operator()(const CAWString& key) const {
            return std::hash<std::string>()(key.GetRawData());
        }
    };
    std::unordered_map<CAWString, CAWString, SKeyHash> m_params;
};
