/*
 * Frames NETCONF 1.0 over the SSH sessions: the framer cuts the device's stream at the marker, the
 * channel posts each cut message as its data event and appends the marker to each message it
 * sends, and the session and table classes make these channels and sessions. The host functions
 * find a session by server address and use its channel 1.
 */
#include "nimblang/NetConfObject.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "nimbbase/AWTrace.h"
#include "nimblang/NimbLang.h"

// ---------------------------------------------------------------------------
// CNetConfFramer

bool CNetConfFramer::Append(const char* aData, size_t aLength, std::vector<CAWString>& aMessages) {
    // New bytes go to the end of whatever unfinished message is kept; the search starts at
    // m_nScanned, not zero, so bytes already searched are not searched again.
    m_Buffer.append(aData, aLength);
    size_t start = 0;  // the first byte of the message being cut
    for (;;) {
        size_t at = m_Buffer.find(kMarker, m_nScanned, kMarkerLength);
        if (at == CAWString::npos) {
            break;
        }
        // Each message runs from start up to the marker; two markers back to back give an empty
        // message.
        aMessages.emplace_back(m_Buffer.c_str() + start, at - start);
        start = at + kMarkerLength;
        m_nScanned = start;
    }
    if (start > 0) {
        // Cut messages leave the buffer at once, and the resume position moves back by the same
        // count, landing at zero when a marker was found.
        m_Buffer.erase(0, start);
        m_nScanned -= start;
    }
    // A marker may begin in the last five bytes and end in the next chunk.
    if (m_Buffer.size() >= kMarkerLength) {
        // Example: an unfinished "xyz]]>" leaves m_nScanned at 1, so when "]]>" arrives the search
        // from 1 finds the marker at 3.
        m_nScanned = std::max(m_nScanned, m_Buffer.size() - (kMarkerLength - 1));
    }
    // Only the unfinished remainder counts against the limit; messages cut in this call are
    // already in aMessages and are still handed out.
    if (m_Buffer.size() > m_nLimit) {
        m_Buffer = CAWString();
        m_nScanned = 0;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// CNetConfObjectChannel

int CNetConfObjectChannel::SendXmlData(const CAWString& aMessage) {
    printf("CNetConfObjectChannel::SendXmlData\n");
    // The marker goes on a copy, so the caller's text is left as it was.
    CAWString framed = aMessage;
    framed.append(CNetConfFramer::kMarker, CNetConfFramer::kMarkerLength);
    return SendData(framed);
}

void CNetConfObjectChannel::OnOpenConfirmation(uint32_t aChannelId) {
    m_nChannelId = aChannelId;
    CAWAutoPtr<IAWSSH2Transport> transport = GetTransport();
    if (transport.Get()) {
        // The subsystem is asked on the channel just confirmed, and only while the session's
        // transport still exists.
        transport->RequestSubsystem(aChannelId, "netconf");
    }
}

void CNetConfObjectChannel::OnData(CAWMessageBlock& aData) {
    if (aData.GetChainedLength() == 0) {
        return;
    }
    // The reference held here keeps the channel alive to the end of the call, even if an event or
    // OnDisconnect drops the others.
    CAWAutoPtr<CNetConfObjectChannel> hold(this);
    CAWString bytes = aData.FlattenChained();
    std::vector<CAWString> messages;
    // A message split across chunks is reassembled by the framer, so one chunk can post none, one
    // or several events, each in stream order.
    bool kept = m_Framer.Append(bytes.c_str(), bytes.size(), messages);
    for (const CAWString& message : messages) {
        XMLParams params;
        params.AddParam("eventdata", message);
        PostEvent(m_DataEvent, params);
    }
    if (!kept) {
        // The device does not frame its messages: the session cannot go on.
        AW_ERROR_TRACE("CNetConfObjectChannel " << m_ServerIp.c_str() << " sent more than "
                                                << CNetConfFramer::kDefaultLimit
                                                << " bytes without an end-of-message marker; "
                                                   "closing the session");
        // Messages completed before the overflow have already been posted; only then is the
        // session disconnected.
        OnDisconnect("message too long");
    }
}

// ---------------------------------------------------------------------------
// CNetConfObject

int CNetConfObject::StartClient(const CAWString& aServerIp, const CAWString& aPort,
                                const CAWString& aKeepAlive, const CAWString& aUserName,
                                const CAWString& aPassword, const CAWString& aKeyFile,
                                int64_t aSessionId, const CAWString& aDataEvent,
                                const CAWString& aConnectedEvent,
                                const CAWString& aDisconnectedEvent, uint64_t aObjectId) {
    return StartSession(aServerIp, aPort, aKeepAlive, aUserName, aPassword, aKeyFile, aSessionId,
                        aDataEvent, aConnectedEvent, aDisconnectedEvent, aObjectId);
}

void CNetConfObject::OnTimer(CAWTimerWrapperID*) {
    ExpireConnect();
}

CSSHObjectChannel* CNetConfObject::NewChannel() {
    return new (std::nothrow) CNetConfObjectChannel(m_pHost);
}

CAWAutoPtr<CNetConfObjectChannel> CNetConfObject::FindChannel(int32_t aChannelKey) {
    // A null channel stays null through the cast.
    CAWAutoPtr<CSSHObjectChannel> channel = CSSHObject::FindChannel(aChannelKey);
    // Every channel of a NETCONF session is made by NewChannel above.
    return CAWAutoPtr<CNetConfObjectChannel>(static_cast<CNetConfObjectChannel*>(channel.Get()));
}

// ---------------------------------------------------------------------------
// CNetConfObjectManager

CSSHObject* CNetConfObjectManager::NewSession() {
    return new (std::nothrow) CNetConfObject(GetHost(), this);
}

CAWAutoPtr<CNetConfObject> CNetConfObjectManager::Find(const CAWString& aServerIp) {
    CAWAutoPtr<CSSHObject> session = CSSHObjectManager::Find(aServerIp);
    // Every session of this table is made by NewSession above.
    return CAWAutoPtr<CNetConfObject>(static_cast<CNetConfObject*>(session.Get()));
}

// ---------------------------------------------------------------------------
// netconf.* host functions

int CNimbLang::HandleNetConfStartClient(int64_t sessionId, uint64_t objectId, const CAWString&,
                                        XMLParams* params, CAWMessageBlock*) {
    // The shared SSH start-up reads the parameters; it is given the NETCONF table, whose
    // NewSession makes NETCONF sessions.
    return SSHStartClientFromParams(*m_pNetConfManager, "HandleNetConfStartClient", GetHome(),
                                    sessionId, objectId, params);
}

int CNimbLang::HandleSendNetConfData(int64_t, uint64_t, const CAWString&, XMLParams* params,
                                     CAWMessageBlock*) {
    printf("CNimbLang::HandleSendNetConfData\n");
    CAWString serverIp = SSHHostParam(params, "serverip");
    CAWString data = SSHHostParam(params, "sshdata");
    // A NETCONF message may carry secrets: only its length.
    printf("serverip=%s,sshdata=(%zu bytes)\n", serverIp.c_str(), data.size());
    CAWAutoPtr<CNetConfObject> session = m_pNetConfManager->Find(serverIp);
    if (!session.Get()) {
        printf("can not find the object,%s\n", serverIp.c_str());
        return AW_ERROR_FAILURE;
    }
    // Data always goes to the channel with key 1 of the session.
    CAWAutoPtr<CNetConfObjectChannel> channel = session->FindChannel(1);
    if (!channel.Get()) {
        printf("can not find the channel,%s\n", serverIp.c_str());
        return AW_ERROR_FAILURE;
    }
    channel->SendXmlData(data);
    return AW_OK;
}

int CNimbLang::HandleNetConfDisconnect(int64_t, uint64_t, const CAWString&, XMLParams* params,
                                       CAWMessageBlock*) {
    // The answer is AW_OK whether or not a session was found for the address.
    m_pNetConfManager->Remove(SSHHostParam(params, "serverip"));
    return AW_OK;
}
