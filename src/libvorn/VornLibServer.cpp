/*
 * Turns a library channel's byte stream into whole frames and builds outgoing frames with the
 * 12-byte head. HandleMessage reads the big-endian total length at +4 and hands each whole frame's
 * type, value and payload to the derived class's OnVornMessage. On an impossible length it closes
 * the stream. The fault flag set there, or on a receive-buffer overflow, makes the following
 * OnClose report the close through OnPeerDisconnect. Both SendVornMessage overloads end in one
 * contiguous buffer passed to SendMessage.
 */
#include "libvorn/VornLibServer.h"

#include <string>

#include "libvorn/VornClientFrames.h"
#include "nimbbase/AWTrace.h"

CVornLibServerChannel::CVornLibServerChannel()
    : m_nBindResult(AW_ERROR_NOT_INITIALIZED), m_bFault(false) {}

// With a null transport the bind result stays AW_ERROR_INVALID_ARG, so a caller can tell that case
// from a failed SetTransportHandle.
CVornLibServerChannel::CVornLibServerChannel(IAWIPCTransport* aTransport)
    : m_nBindResult(AW_ERROR_INVALID_ARG), m_bFault(false) {
    if (aTransport) {
        CAWAutoPtr<IAWIPCTransport> transport(aTransport);
        m_nBindResult = SetTransportHandle(transport);
    }
}

CVornLibServerChannel::~CVornLibServerChannel() = default;

size_t CVornLibServerChannel::HandleMessage(const char* aData, size_t aLength) {
    // A return of 0 leaves the bytes buffered until more arrive; a nonzero return is the count
    // consumed, so a buffer holding two frames comes back here for the second.
    if (aLength < HEAD_LENGTH) {
        return 0;
    }
    const uint32_t total = VornGet32(aData + 4);
    // A total of 8 is below the 12-byte head and cannot start a frame. Returning aLength discards
    // everything buffered, since nothing after a bad length can be framed again.
    if (total < HEAD_LENGTH || total > FRAME_MAX) {
        AW_ERROR_TRACE("library channel with " << GetPeerAddr().GetPath() << ": frame length "
                                               << total << " is impossible; the stream is closed");
        m_bFault = true;
        Close(AW_ERROR_INVALID_ARG);
        return aLength;
    }
    // A frame of 100 bytes with only 40 received waits here for the rest.
    if (total > aLength) {
        return 0;
    }
    OnVornMessage(VornGet16(aData), VornGet32(aData + 8), aData + HEAD_LENGTH, total - HEAD_LENGTH);
    return total;
}

void CVornLibServerChannel::OnPeerDisconnect(long aReason) {
    AW_INFO_TRACE("library channel: the peer went away, reason " << aReason);
}

void CVornLibServerChannel::OnConnected(long aResult) {
    (void)aResult;
}

void CVornLibServerChannel::OnRcvBufferOverFlow(unsigned int aSize) {
    (void)aSize;
    m_bFault = true;
}

void CVornLibServerChannel::OnClose(long aReason) {
    // exchange clears the flag, so one fault is reported once.
    if (m_bFault.exchange(false)) {
        OnPeerDisconnect(aReason);
    }
}

void CVornLibServerChannel::OnConnectFailure(long aReason) {
    AW_ERROR_TRACE("library channel: connect failed, reason " << aReason);
}

long CVornLibServerChannel::SendVornMessage(uint16_t aType, uint32_t aValue, const char* aData,
                                            size_t aLength) {
    if (aLength > PAYLOAD_MAX || (aLength && !aData)) {
        return AW_ERROR_INVALID_ARG;
    }
    // A 5-byte payload gives a 17-byte frame with 17 written at +4; the bytes at +2 stay zero from
    // the fill.
    std::string frame(HEAD_LENGTH + aLength, '\0');
    VornPut16(&frame[0], aType);
    VornPut32(&frame[4], static_cast<uint32_t>(HEAD_LENGTH + aLength));
    VornPut32(&frame[8], aValue);
    if (aLength) {
        frame.replace(HEAD_LENGTH, aLength, aData, aLength);
    }
    return SendMessage(frame.data(), frame.size());
}

long CVornLibServerChannel::SendVornMessage(uint16_t aType, uint32_t aValue,
                                            CAWMessageBlock& aData) {
    const size_t length = aData.GetChainedLength();
    if (length > PAYLOAD_MAX) {
        return AW_ERROR_INVALID_ARG;
    }
    const CAWString flat = aData.FlattenChained();
    return SendVornMessage(aType, aValue, flat.data(), flat.length());
}
