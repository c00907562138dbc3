// The service-address record that local client libraries read from the
// segment <root>/system/vornservice.wsf.
#pragma once

#include <cstdint>

#include "nimbbase/AWString.h"

// Size of the record and the offsets of its fields.
enum {
    VORN_WSF_SIZE = 132,
    VORN_WSF_ADDR_SIZE = 128,
    VORN_WSF_PORT_OFFSET = 128,
};

// Fills the VORN_WSF_SIZE bytes at aRecord: the address text in the first
// 128 bytes (at most 127 of it, the rest NUL), the port in host byte order at
// offset 128 and two zero bytes.
void VornFillServiceAddress(unsigned char* aRecord, const CAWString& aIp, uint16_t aPort);
