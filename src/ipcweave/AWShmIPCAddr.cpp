/*
 * Converts between (id, port) pairs and socket paths ending in "<id>.<port>", and checks that a
 * path is usable.
 */
#include "ipcweave/AWShmIPCAddr.h"

#include <cstring>
#include <string>

#include "nimbbase/AWFile.h"

bool CAWIPCAddr::IsValid() const {
    // The strlen comparison rejects a path with an embedded NUL byte, which the C string form
    // would cut short.
    return !m_strPath.empty() && m_strPath.length() <= MAX_PATH_LENGTH &&
           std::strlen(m_strPath.c_str()) == m_strPath.length();
}

namespace {

// A decimal number of 1 to 5 digits that fits 16 bits.
bool ParseU16(const std::string& aText, uint16_t& aOut) {
    // Capping at 5 digits keeps value from overflowing in the loop; "65536" passes this test but
    // fails the 0xFFFF check below.
    if (aText.empty() || aText.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (char c : aText) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 0xFFFF) {
        return false;
    }
    aOut = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

AwResult CAWShmIPCAddr::FromIPCAddr(const CAWIPCAddr& aAddr) {
    std::string path(aAddr.GetPath().c_str(), aAddr.GetPath().length());
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The first dot splits the name, so "3.7.1" gives id "3" and port "7.1", which fails the digit
    // check.
    size_t dot = name.find('.');
    uint16_t id;
    uint16_t port;
    if (dot == std::string::npos || !ParseU16(name.substr(0, dot), id) ||
        !ParseU16(name.substr(dot + 1), port)) {
        return AW_ERROR_INVALID_ARG;
    }
    // Both fields are set only after both halves parse, so a failed parse leaves the address
    // unchanged.
    m_nId = id;
    m_nPort = port;
    return AW_OK;
}

CAWString CAWShmIPCAddr::GetIPCDirectory() {
    CAWString root = GetVornRoot();
    if (root.empty()) {
        return CAWString();
    }
    CAWString dir = GetVornRootSystem();
    dir += "/ipc";
    return dir;
}

CAWIPCAddr CAWShmIPCAddr::ConvertToIPCAddr() const {
    CAWString dir = GetIPCDirectory();
    if (dir.empty()) {
        return CAWIPCAddr();
    }
    dir += "/";
    // For example (2, 5) yields "<root>/system/ipc/2.5".
    dir += ToString();
    return CAWIPCAddr(dir);
}

CAWString CAWShmIPCAddr::ToString() const {
    std::string text = std::to_string(m_nId) + "." + std::to_string(m_nPort);
    return CAWString(text.c_str());
}
