// The SSH-2 library's exported entry points.
#pragma once

#include <cstddef>

#include "nimbbase/AWDefines.h"

class AW_OS_EXPORT IAWNimbSSH2Manager {
public:
    virtual ~IAWNimbSSH2Manager() {}

    // The cipher and MAC names in their current preference order, joined by
    // ",".  With a buffer (at least the length + 1 bytes: call first with
    // null to learn the length) the names and a NUL are written to it.  The
    // result is the length without the NUL.
    static size_t getSupportedCiphers(char* buffer);
    static size_t getSupportedHmacs(char* buffer);
    // Moves the named cipher or MAC to the front of its table by swapping it
    // with the first row; false, nothing changed, when the name has no row.
    // Takes effect for transports built afterwards.
    static bool setPreferredCipher(const char* name);
    static bool setPreferredHmac(const char* name);
};
