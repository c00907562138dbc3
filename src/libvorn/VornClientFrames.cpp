/*
 * Builds and parses the fixed-layout frames exchanged with the service. Each frame starts with a
 * VORN_FRAME_HEAD header holding its 16-bit type at offset 0 and its 16-bit total length at offset
 * 2. Fixed fields sit at set offsets, and any variable name or text follows them. VornSplitFrame
 * cuts one whole frame off a byte stream before the parse functions read it.
 */
#include "libvorn/VornClientFrames.h"

#include <cstring>

namespace {

std::string NewFrame(uint16_t aType, size_t aTotal, uint32_t aValue) {
    // The frame is zero-filled, so unset fields and padding go out as 0. The total is cast to 16
    // bits, and callers bound it by VORN_FRAME_MAX.
    std::string f(aTotal, '\0');
    VornPutHead(&f[0], aType, static_cast<uint16_t>(aTotal), aValue);
    return f;
}

}  // namespace

std::string VornBuildRegistration(uint16_t aProcessNumber, uint32_t aPid, uint32_t aValue,
                                  const std::string& aName) {
    // An empty string signals failure for an empty name or a name too long for the total to stay
    // within VORN_FRAME_MAX.
    if (aName.empty() || aName.size() > VORN_FRAME_MAX - VORN_REGISTER_HEAD) {
        return std::string();
    }
    std::string f = NewFrame(VORN_MSG_REGISTER, VORN_REGISTER_HEAD + aName.size(), aValue);
    VornPut16(&f[8], aProcessNumber);
    VornPut32(&f[12], aPid);
    VornPut16(&f[16], kVornRegisterMarker);
    VornPut32(&f[20], static_cast<uint32_t>(aName.size()));
    // The name's bytes follow the fixed fields with no terminator; its length travels at offset
    // 20.
    std::memcpy(&f[VORN_REGISTER_HEAD], aName.data(), aName.size());
    return f;
}

std::string VornBuildReadyReport(const std::string& aName) {
    if (aName.empty() || aName.size() > VORN_FRAME_MAX - VORN_READY_HEAD) {
        return std::string();
    }
    std::string f = NewFrame(VORN_MSG_PROCESS_REPORT, VORN_READY_HEAD + aName.size(), 0);
    VornPut32(&f[12], static_cast<uint32_t>(aName.size()));
    std::memcpy(&f[VORN_READY_HEAD], aName.data(), aName.size());
    return f;
}

AwResult VornSplitFrame(const char* aData, size_t aLength, size_t& aTotal) {
    // Fewer bytes than a header means more input is needed, not a bad frame.
    if (aLength < VORN_FRAME_HEAD) {
        return AW_ERROR_PARTIAL_DATA;
    }
    const size_t total = VornGet16(aData + 2);
    // A total below the header size is rejected, since consuming it could not advance past the
    // header. Example: with 30 bytes buffered, total 40 gives partial, and total 20 gives aTotal
    // 20.
    if (total < VORN_FRAME_HEAD) {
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
    if (aLength < VORN_REGISTER_REPLY_HEAD || VornGet16(aFrame) != VORN_MSG_REGISTER_REPLY) {
        return AW_ERROR_INVALID_ARG;
    }
    const size_t n = VornGet16(aFrame + 20);
    // The length at offset 20 must match the trailing bytes exactly, neither short nor long.
    if (n != aLength - VORN_REGISTER_REPLY_HEAD) {
        return AW_ERROR_INVALID_ARG;
    }
    aValue = VornGet32(aFrame + 4);
    aSettings.bRegisteredBefore = VornGet16(aFrame + 8) != 0;
    aSettings.bFirstConnection = VornGet16(aFrame + 10) != 0;
    aSettings.nClusterId = VornGet32(aFrame + 12);
    aSettings.nDataCenterId = VornGet32(aFrame + 16);
    aSettings.bIsAutoConnect = VornGet16(aFrame + 22) != 0;
    aSettings.nSHMSize = VornGet32(aFrame + 24);
    aSettings.nSendBufferSize = VornGet32(aFrame + 28);
    aSettings.nRcvBufferSize = VornGet32(aFrame + 32);
    aSettings.nReConnectInMs = VornGet32(aFrame + 36);
    aSettings.nTransportTimeOutCounter = VornGet32(aFrame + 40);
    aSettings.nTransportEchoTimeOutInMs = VornGet32(aFrame + 44);
    aRecordJson.assign(aFrame + VORN_REGISTER_REPLY_HEAD, n);
    return AW_OK;
}

AwResult VornParsePeerListener(const char* aFrame, size_t aLength,
                               CVornProcessSettings& aSettings) {
    if (aLength < VORN_PEER_LISTENER_LENGTH) {
        return AW_ERROR_INVALID_ARG;
    }
    aSettings.bPeerListenerKnown = true;
    aSettings.nPeerListenerIpv4 = VornGet32(aFrame + 8);
    aSettings.nPeerListenerPort = VornGet16(aFrame + 12);
    // The listening flag is true when the field at offset 14 is zero.
    aSettings.bPeerListening = VornGet16(aFrame + 14) == 0;
    return AW_OK;
}

AwResult VornParseText(const char* aFrame, size_t aLength, const char*& aText,
                       size_t& aTextLength) {
    if (aLength < VORN_FRAME_HEAD + 4) {
        return AW_ERROR_INVALID_ARG;
    }
    const size_t n = VornGet32(aFrame + 8);
    // aLength is at least head plus 4 here, so the subtraction cannot wrap; the text may be
    // shorter than the remaining bytes.
    if (n > aLength - (VORN_FRAME_HEAD + 4)) {
        return AW_ERROR_INVALID_ARG;
    }
    // aText points into aFrame without a copy, so it stays valid only while the frame buffer does.
    aText = aFrame + VORN_FRAME_HEAD + 4;
    aTextLength = n;
    return AW_OK;
}
