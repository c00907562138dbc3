// NETCONF sessions of the host: a page talks NETCONF 1.0 over SSH to a
// managed device as a client ("netconf.StartClient", "netconf.SendData",
// "netconf.Disconnect").  Messages are delimited by the end-of-message
// marker "]]>]]>" in both directions; each complete message from the device,
// the completion of the set-up and the loss of the connection reach the page
// as events.
//
// The sessions are the SSH sessions of SSHObject.h with their own table and
// classes: the channel asks for the "netconf" subsystem instead of a
// pseudo-terminal and a shell, starts no keepalive, frames what it sends and
// cuts what it receives at the marker.
#pragma once

#include <cstddef>
#include <vector>

#include "nimblang/SSHObject.h"

// Cuts NETCONF 1.0 messages out of the byte stream from a device.  Every
// complete message is handed out as soon as its marker is in; the bytes of
// an unfinished message are kept, up to a bound.
class CNetConfFramer {
public:
    static constexpr const char* kMarker = "]]>]]>";
    static constexpr size_t kMarkerLength = 6;
    // The longest unfinished message kept (32 MiB).
    static constexpr size_t kDefaultLimit = 32u * 1024 * 1024;

    explicit CNetConfFramer(size_t aLimit = kDefaultLimit) : m_nLimit(aLimit) {}

    // Appends the bytes and moves every message they complete, without its
    // marker, to aMessages in order.  False when the unfinished message has
    // grown past the bound: its bytes are dropped, and the stream cannot be
    // followed any further.
    bool Append(const char* aData, size_t aLength, std::vector<CAWString>& aMessages);

    // The bytes received after the last marker.
    const CAWString& Pending() const { return m_Buffer; }

private:
    size_t m_nLimit;
    CAWString m_Buffer;
    // Where the search for the next marker resumes: every earlier position
    // is known not to start one.
    size_t m_nScanned = 0;
};

// The NETCONF channel of a session.
class CNetConfObjectChannel : public CSSHObjectChannel {
public:
    explicit CNetConfObjectChannel(INimbLangHost* aHost) : CSSHObjectChannel(aHost) {}

    // Sends one message followed by the marker: 0 when handed to the
    // connection, 10001 when the channel has no connection any more.
    int SendXmlData(const CAWString& aMessage);

    // Asks for the "netconf" subsystem.
    void OnOpenConfirmation(uint32_t aChannelId) override;
    // Posts every message that the bytes complete.
    void OnData(CAWMessageBlock& aData) override;

protected:
    ~CNetConfObjectChannel() override = default;

private:
    CNetConfFramer m_Framer;
};

// One NETCONF session.
class CNetConfObject : public CSSHObject {
public:
    CNetConfObject(INimbLangHost* aHost, CSSHObjectManager* aTable) : CSSHObject(aHost, aTable) {}

    // As for a shell session, without console lines.
    int StartClient(const CAWString& aServerIp, const CAWString& aPort, const CAWString& aKeepAlive,
                    const CAWString& aUserName, const CAWString& aPassword,
                    const CAWString& aKeyFile, int64_t aSessionId, const CAWString& aDataEvent,
                    const CAWString& aConnectedEvent, const CAWString& aDisconnectedEvent,
                    uint64_t aObjectId) override;
    void OnTimer(CAWTimerWrapperID* aId) override;

    // The NETCONF channel with that key, or null.
    CAWAutoPtr<CNetConfObjectChannel> FindChannel(int32_t aChannelKey);

protected:
    ~CNetConfObject() override = default;
    CSSHObjectChannel* NewChannel() override;
};

// The NETCONF session table of the host object.
class CNetConfObjectManager : public CSSHObjectManager {
public:
    explicit CNetConfObjectManager(INimbLangHost* aHost) : CSSHObjectManager(aHost) {}
    ~CNetConfObjectManager() override = default;

    CAWAutoPtr<CNetConfObject> Find(const CAWString& aServerIp);

protected:
    CSSHObject* NewSession() override;
    const char* GetName() const override { return "CNetConfObjectManager"; }
};
