// CNimbLangClient: one local client process connected to the host's library
// server, and the payloads of its messages.
//
// Payloads (the frame head is libvorn's; integers big-endian, lengths in
// bytes, texts without terminator; a pair is u32 k, u32 v, k key bytes,
// v value bytes):
//   1 register an event name (client -> host): the whole payload is the name
//   2 post an event (client -> host), 28 bytes at least:
//       u64 session id, u64 object id, u32 n, n bytes name, u32 pair count c,
//       c pairs, u32 data length d, d data bytes
//   3 event (host -> client): the layout of type 2, data length always there
//   4 create a session (client -> host), 8 bytes at least:
//       u32 n, n bytes page name, u32 pair count c, c pairs (start parameters)
//   5 destroy a session (client -> host): u64 session id (further bytes ignored)
//   6 session created (host -> client): u64 session id (0: none), u32 n,
//       n bytes of the page name of the type 4 message
// A message whose inner lengths or counts run past its payload, or whose
// session id lies outside the engine's range, is dropped with a trace line.
// A page name must lie inside <home>/scripts; a client destroys only the
// sessions it created.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/XMLParams.h"
#include "libvorn/VornLibServer.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"

class CNimbLang;

enum ENimbLangLibMessage : uint16_t {
    NIMBLANG_LIB_REGISTER_EVENT = 1,
    NIMBLANG_LIB_POST_EVENT = 2,
    NIMBLANG_LIB_EVENT = 3,
    NIMBLANG_LIB_CREATE_SESSION = 4,
    NIMBLANG_LIB_DESTROY_SESSION = 5,
    NIMBLANG_LIB_SESSION_CREATED = 6,
};

class CNimbLangClient : public CVornLibServerChannel {
public:
    enum { POST_EVENT_MIN = 28, CREATE_SESSION_MIN = 8, DESTROY_SESSION_MIN = 8 };

    CNimbLangClient(int32_t aId, CNimbLang* aHost, IAWIPCTransport* aTransport);
    ~CNimbLangClient() override;

    // One received message, on ipcweave's thread.
    void OnVornMessage(uint16_t aType, uint32_t aValue, const char* aPayload,
                       size_t aLength) override;
    // The client went away: it leaves the host's tables.
    void OnPeerDisconnect(long aReason) override;

    // Sends an event (type 3): the send's result, 10001 when no buffer can be
    // had, 10008 when it does not fit one message.  The data's read position
    // does not move.
    long SendEvent(int64_t aSessionId, uint64_t aObjectId, const CAWString& aEventName,
                   XMLParams* aParams, CAWMessageBlock* aData);
    // Answers a session creation (type 6).
    long SendSessionReply(const CAWString& aPage, uint64_t aSessionId);
    // True when this client created the session.
    bool SessionIdValidate(uint64_t aSessionId);
    std::vector<uint64_t> GetSessions();

    int32_t GetClientId() const { return m_nId; }
    // The host lets the client go: no call of the client reaches the host
    // afterwards (one under way is waited for).
    void DetachHost();

private:
    void OnRegisterEvent(CNimbLang* aHost, const char* aPayload, size_t aLength);
    void OnPostEvent(CNimbLang* aHost, const char* aPayload, size_t aLength);
    void OnCreateSession(CNimbLang* aHost, const char* aPayload, size_t aLength);
    void OnDestroySession(CNimbLang* aHost, const char* aPayload, size_t aLength);
    void Drop(CNimbLang* aHost, const char* aWhy, uint16_t aType, size_t aLength);

    int32_t m_nId;
    // Guards m_pHost: held over every call into the host.
    CAWMutexThread m_HostLock;
    CNimbLang* m_pHost;
    std::mutex m_SessionLock;
    std::vector<uint64_t> m_Sessions;
};
