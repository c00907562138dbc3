/*
 * Zeroing the whole record before the copies leaves the text's unused tail and the two trailing
 * bytes at zero.
 */
#include "vornservice/VornServiceAddress.h"

#include <cstring>

#include "nimbbase/AWFile.h"

void VornFillServiceAddress(unsigned char* aRecord, const CAWString& aIp, uint16_t aPort) {
    memset(aRecord, 0, VORN_WSF_SIZE);
    BufferStringCopy(reinterpret_cast<char*>(aRecord), VORN_WSF_ADDR_SIZE, aIp);
    memcpy(aRecord + VORN_WSF_PORT_OFFSET, &aPort, sizeof(aPort));
}
