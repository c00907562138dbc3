#include "libvorn/VornClientFrames.h"

#include <cstring>

uint16_t VornClientGet16(const void* aAt) {
    const unsigned char* p = static_cast<const unsigned char*>(aAt);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t VornClientGet32(const void* aAt) {
    const unsigned char* p = static_cast<const unsigned char*>(aAt);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void VornClientPut16(void* aAt, uint16_t aValue) {
    unsigned char* p = static_cast<unsigned char*>(aAt);
    p[0] = static_cast<unsigned char>(aValue >> 8);
    p[1] = static_cast<unsigned char>(aValue);
}

void VornClientPut32(void* aAt, uint32_t aValue) {
    unsigned char* p = static_cast<unsigned char*>(aAt);
    p[0] = static_cast<unsigned char>(aValue >> 24);
    p[1] = static_cast<unsigned char>(aValue >> 16);
    p[2] = static_cast<unsigned char>(aValue >> 8);
    p[3] = static_cast<unsigned char>(aValue);
}

namespace {

std::string NewFrame(uint16_t aType, size_t aTotal, uint32_t aValue) {
    std::string f(aTotal, '\0');
    VornClientPut16(&f[0], aType);
    VornClientPut16(&f[2], static_cast<uint16_t>(aTotal));
    VornClientPut32(&f[4], aValue);
    return f;
}

}  // namespace

std::string VornBuildRegistration(uint16_t aProcessNumber, uint32_t aPid, uint32_t aValue,
                                  const std::string& aName) {
    if (aName.empty() || aName.size() > VORN_CLIENT_FRAME_MAX - VORN_CLIENT_REGISTER_HEAD) {
        return std::string();
    }
    std::string f =
        NewFrame(VORN_CLIENT_REGISTER, VORN_CLIENT_REGISTER_HEAD + aName.size(), aValue);
    VornClientPut16(&f[8], aProcessNumber);
    VornClientPut32(&f[12], aPid);
    VornClientPut16(&f[16], kVornClientRegisterMarker);
    VornClientPut32(&f[20], static_cast<uint32_t>(aName.size()));
    std::memcpy(&f[VORN_CLIENT_REGISTER_HEAD], aName.data(), aName.size());
    return f;
}

std::string VornBuildReadyReport(const std::string& aName) {
    if (aName.empty() || aName.size() > VORN_CLIENT_FRAME_MAX - VORN_CLIENT_READY_HEAD) {
        return std::string();
    }
    std::string f = NewFrame(VORN_CLIENT_READY_REPORT, VORN_CLIENT_READY_HEAD + aName.size(), 0);
    VornClientPut32(&f[12], static_cast<uint32_t>(aName.size()));
    std::memcpy(&f[VORN_CLIENT_READY_HEAD], aName.data(), aName.size());
    return f;
}

AwResult VornSplitFrame(const char* aData, size_t aLength, size_t& aTotal) {
    if (aLength < VORN_CLIENT_HEAD) {
        return AW_ERROR_PARTIAL_DATA;
    }
    const size_t total = VornClientGet16(aData + 2);
    if (total < VORN_CLIENT_HEAD) {
        return AW_ERROR_INVALID_ARG;
    }
    if (total > aLength) {
        return AW_ERROR_PARTIAL_DATA;
    }
    aTotal = total;
    return AW_OK;
}

AwResult VornParseRegistrationReply(const char* aFrame, size_t aLength,
                                    CVornProcessSettings& aSettings, uint32_t& aValue,
                                    std::string& aRecordJson) {
    if (aLength < VORN_CLIENT_REPLY_HEAD || VornClientGet16(aFrame) != VORN_CLIENT_REGISTER_REPLY) {
        return AW_ERROR_INVALID_ARG;
    }
    const size_t n = VornClientGet16(aFrame + 20);
    if (n != aLength - VORN_CLIENT_REPLY_HEAD) {
        return AW_ERROR_INVALID_ARG;
    }
    aValue = VornClientGet32(aFrame + 4);
    aSettings.bRegisteredBefore = VornClientGet16(aFrame + 8) != 0;
    aSettings.bFirstConnection = VornClientGet16(aFrame + 10) != 0;
    aSettings.nClusterId = VornClientGet32(aFrame + 12);
    aSettings.nDataCenterId = VornClientGet32(aFrame + 16);
    aSettings.bIsAutoConnect = VornClientGet16(aFrame + 22) != 0;
    aSettings.nSHMSize = VornClientGet32(aFrame + 24);
    aSettings.nSendBufferSize = VornClientGet32(aFrame + 28);
    aSettings.nRcvBufferSize = VornClientGet32(aFrame + 32);
    aSettings.nReConnectInMs = VornClientGet32(aFrame + 36);
    aSettings.nTransportTimeOutCounter = VornClientGet32(aFrame + 40);
    aSettings.nTransportEchoTimeOutInMs = VornClientGet32(aFrame + 44);
    aRecordJson.assign(aFrame + VORN_CLIENT_REPLY_HEAD, n);
    return AW_OK;
}

AwResult VornParsePeerListener(const char* aFrame, size_t aLength,
                               CVornProcessSettings& aSettings) {
    if (aLength < VORN_CLIENT_PEER_LISTENER_LENGTH) {
        return AW_ERROR_INVALID_ARG;
    }
    aSettings.bPeerListenerKnown = true;
    aSettings.nPeerListenerIpv4 = VornClientGet32(aFrame + 8);
    aSettings.nPeerListenerPort = VornClientGet16(aFrame + 12);
    aSettings.bPeerListening = VornClientGet16(aFrame + 14) == 0;
    return AW_OK;
}

AwResult VornParseText(const char* aFrame, size_t aLength, const char*& aText,
                       size_t& aTextLength) {
    if (aLength < VORN_CLIENT_HEAD + 4) {
        return AW_ERROR_INVALID_ARG;
    }
    const size_t n = VornClientGet32(aFrame + 8);
    if (n > aLength - (VORN_CLIENT_HEAD + 4)) {
        return AW_ERROR_INVALID_ARG;
    }
    aText = aFrame + VORN_CLIENT_HEAD + 4;
    aTextLength = n;
    return AW_OK;
}
