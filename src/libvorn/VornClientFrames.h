// The process's side of the local IPC protocol spoken with the node's
// service over the stream at the service's address (1, 0).
//
// The frame head, type numbers, marker and byte helpers are those of
// libvorn/VornWire.h, the one definition of the wire.
//
// What this side sends:
//   0  registration  total 24 + N: +4 the request value (the process id; the
//                    reply copies it), +8 u16 process number (the process's
//                    IPC id), +10 u16 0, +12 u32 process id, +16 u16 the
//                    registration marker, +18 u16 0, +20 u32 N, +24 N bytes
//                    of the process name (its program file name)
//   27 ready report  total 16 + N: +8 u32 0, +12 u32 N, +16 N bytes of the
//                    process name
//
// What this side reads (every frame is checked against its total length
// before a field is read; a frame too short for its fields is dropped):
//   1  registration reply, 48 + N: +8 u16 0 registered now / 1 already,
//      +10 u16 first-connection flag, +12 ClusterId, +16 DataCenterId,
//      +20 u16 N, +22 u16 IsAutoConnect, +24 VornSHMSize,
//      +28 VornSendBufferSize, +32 VornRcvBufferSize, +36 ReConnectInMs,
//      +40 VornTransportTimeOutCounter, +44 VornTransportEchoTimeOutInMs,
//      +48 N bytes JSON of the process record
//   52 peer listener, 16: +8 IPv4, +12 u16 port, +14 u16 0 listening / 1 not
//   30 start-up finished and 32 record changed: +8 u32 N, +12 N bytes JSON
//   59 echo, 12: +8 u32 Raft role
//   60 shutdown: the process is asked to end
//   everything else is handed to the application unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libvorn/VornWire.h"
#include "nimbbase/AWDefines.h"

// What the registration reply and the peer-listener message tell a process.
struct CVornProcessSettings {
    bool bRegisteredBefore = false;  // the reply said the stream was registered already
    bool bFirstConnection = false;   // first process of an idle node, with AutoRestart on
    uint32_t nClusterId = 0;
    uint32_t nDataCenterId = 0;
    bool bIsAutoConnect = false;
    uint32_t nSHMSize = 0;
    uint32_t nSendBufferSize = 0;
    uint32_t nRcvBufferSize = 0;
    uint32_t nReConnectInMs = 0;
    uint32_t nTransportTimeOutCounter = 0;
    uint32_t nTransportEchoTimeOutInMs = 0;
    // From the peer-listener message that follows the reply.
    bool bPeerListenerKnown = false;
    uint32_t nPeerListenerIpv4 = 0;  // host order
    uint16_t nPeerListenerPort = 0;
    bool bPeerListening = false;
};

// The registration frame; empty when the name does not fit a frame or is empty.
std::string VornBuildRegistration(uint16_t aProcessNumber, uint32_t aPid, uint32_t aValue,
                                  const std::string& aName);
// The ready report; empty when the name does not fit a frame or is empty.
std::string VornBuildReadyReport(const std::string& aName);

// Reads one whole frame at the front of aData: AW_OK with its total length,
// AW_ERROR_PARTIAL_DATA when more bytes are needed, AW_ERROR_INVALID_ARG when
// its total length is below the head (the stream cannot go on).
AwResult VornSplitFrame(const char* aData, size_t aLength, size_t& aTotal);

// Reads a registration reply frame: AW_OK, or AW_ERROR_INVALID_ARG when it is
// not a type 1 frame, is shorter than its head or its JSON length does not
// match its total length.
AwResult VornParseRegistrationReply(const char* aFrame, size_t aLength,
                                    CVornProcessSettings& aSettings, uint32_t& aValue,
                                    std::string& aRecordJson);
// Reads a peer-listener frame into the settings; AW_ERROR_INVALID_ARG when
// it is too short.
AwResult VornParsePeerListener(const char* aFrame, size_t aLength, CVornProcessSettings& aSettings);
// Reads the u32 length and text of a type 30 or 32 frame; AW_ERROR_INVALID_ARG
// when the length runs past the frame.
AwResult VornParseText(const char* aFrame, size_t aLength, const char*& aText, size_t& aTextLength);
