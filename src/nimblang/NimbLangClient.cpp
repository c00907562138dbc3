/*
 * Decodes the messages a local library client sends over its channel and turns them into host
 * calls, and encodes the event and session-reply messages sent back to it. OnVornMessage holds
 * m_HostLock for the whole dispatch, so DetachHost waits for a message in progress and later
 * messages are ignored. Each handler first checks a fixed minimum length, then reads fields with
 * CPayloadReader, which fails instead of reading past the end. 64-bit values travel as two 32-bit
 * halves, high half first. The client keeps the ids of the sessions it created under m_SessionLock
 * and may destroy only those.
 */
#include "nimblang/NimbLangClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libvorn/VornWire.h"
#include "nimbbase/AWTextFormator.h"
#include "nimblang/NimbLang.h"

namespace {

// Reads a payload front to back, never past its end.
class CPayloadReader {
public:
    // m_p is the read position and m_nLeft the bytes still unread; U32, U64, Text and Bytes check
    // m_nLeft before moving, so a failed read leaves both unchanged.
    CPayloadReader(const char* aData, size_t aLength)
        : m_p(reinterpret_cast<const unsigned char*>(aData)), m_nLeft(aLength) {}

    bool U32(uint32_t& aOut) {
        if (m_nLeft < 4) {
            return false;
        }
        aOut = VornGet32(m_p);
        Skip(4);
        return true;
    }
    bool U64(uint64_t& aOut) {
        if (m_nLeft < 8) {
            return false;
        }
        // High half first: halves 0x00000001 and 0x00000002 give 0x0000000100000002.
        aOut = (static_cast<uint64_t>(VornGet32(m_p)) << 32) | VornGet32(m_p + 4);
        Skip(8);
        return true;
    }
    // A text of the given length; false when fewer bytes remain.
    bool Text(uint32_t aLength, CAWString& aOut) {
        if (aLength > m_nLeft) {
            return false;
        }
        aOut = CAWString(reinterpret_cast<const char*>(m_p), aLength);
        Skip(aLength);
        return true;
    }
    // A pair count and its pairs; false when the count or any length runs
    // past the end.
    bool Pairs(XMLParams& aOut) {
        uint32_t count = 0;
        // Each pair needs at least 8 bytes for its two lengths, so a count above m_nLeft / 8
        // cannot fit; with 20 bytes left at most 2 pairs pass. Huge counts are refused before the
        // loop runs.
        if (!U32(count) || count > m_nLeft / 8) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t k = 0;
            uint32_t v = 0;
            CAWString key;
            CAWString value;
            if (!U32(k) || !U32(v) || !Text(k, key) || !Text(v, value)) {
                return false;
            }
            // Pairs already added stay in aOut when a later pair fails; the callers then drop the
            // whole message.
            aOut.AddParam(key, value);
        }
        return true;
    }
    // Points at the next aLength bytes and steps over them.
    bool Bytes(uint32_t aLength, const char*& aOut) {
        if (aLength > m_nLeft) {
            return false;
        }
        aOut = reinterpret_cast<const char*>(m_p);
        Skip(aLength);
        return true;
    }

private:
    void Skip(size_t aCount) {
        m_p += aCount;
        m_nLeft -= aCount;
    }

    const unsigned char* m_p;
    size_t m_nLeft;
};

// Writes a 64-bit value as two 32-bit fields, high half at aAt and low half at aAt + 4, the mirror
// of CPayloadReader::U64.
void Put64(char* aAt, uint64_t aValue) {
    VornPut32(aAt, static_cast<uint32_t>(aValue >> 32));
    VornPut32(aAt + 4, static_cast<uint32_t>(aValue));
}

}  // namespace

CNimbLangClient::CNimbLangClient(int32_t aId, CNimbLang* aHost, IAWIPCTransport* aTransport)
    : CVornLibServerChannel(aTransport), m_nId(aId), m_pHost(aHost) {}

CNimbLangClient::~CNimbLangClient() = default;

// Once this returns, no dispatch is still using the host, because OnVornMessage holds m_HostLock
// for its whole run; later messages and disconnects see null and do nothing.
void CNimbLangClient::DetachHost() {
    CAWMutexGuardT<CAWMutexThread> guard(m_HostLock);
    m_pHost = nullptr;
}

void CNimbLangClient::OnVornMessage(uint16_t aType, uint32_t, const char* aPayload,
                                    size_t aLength) {
    // The auto pointer keeps the client alive for the whole dispatch, even if the host drops its
    // own reference meanwhile.
    CAWAutoPtr<CNimbLangClient> self(this);
    CAWMutexGuardT<CAWMutexThread> guard(m_HostLock);
    CNimbLang* host = m_pHost;
    if (!host) {
        return;
    }
    // An unknown type is only printed; nothing is sent back.
    switch (aType) {
        case NIMBLANG_LIB_REGISTER_EVENT:
            OnRegisterEvent(host, aPayload, aLength);
            break;
        case NIMBLANG_LIB_POST_EVENT:
            OnPostEvent(host, aPayload, aLength);
            break;
        case NIMBLANG_LIB_CREATE_SESSION:
            OnCreateSession(host, aPayload, aLength);
            break;
        case NIMBLANG_LIB_DESTROY_SESSION:
            OnDestroySession(host, aPayload, aLength);
            break;
        default:
            printf("nimblang vorn error type=%d\n", static_cast<int>(aType));
            break;
    }
}

// Reports a refused message through the host's trace; the message is not answered.
void CNimbLangClient::Drop(CNimbLang* aHost, const char* aWhy, uint16_t aType, size_t aLength) {
    char buffer[2048];
    Text_Formator formator(buffer, sizeof(buffer));
    formator << "LibServer client id=" << static_cast<int>(m_nId) << ": message type "
             << static_cast<unsigned>(aType) << " of " << static_cast<unsigned long>(aLength)
             << " bytes dropped: " << aWhy;
    aHost->HostTrace(formator);
}

void CNimbLangClient::OnRegisterEvent(CNimbLang* aHost, const char* aPayload, size_t aLength) {
    // The whole payload is the event name, with no length field in front of it.
    aHost->AddEventHandler(CAWString(aPayload, aLength), this);
}

void CNimbLangClient::OnPostEvent(CNimbLang* aHost, const char* aPayload, size_t aLength) {
    // The minimum only covers the fixed fields; the name, pairs and data are variable, so the
    // reader still checks every length.
    if (aLength < POST_EVENT_MIN) {
        Drop(aHost, "shorter than its fixed fields", NIMBLANG_LIB_POST_EVENT, aLength);
        return;
    }
    CPayloadReader reader(aPayload, aLength);
    uint64_t sessionId = 0;
    uint64_t objectId = 0;
    uint32_t nameLength = 0;
    uint32_t dataLength = 0;
    CAWString name;
    XMLParams params;
    const char* data = nullptr;
    // Payload order: session id (8), object id (8), name length (4) and name, pair count and
    // pairs, data length (4) and data. Bytes after the data are ignored.
    if (!reader.U64(sessionId) || !reader.U64(objectId) || !reader.U32(nameLength) ||
        !reader.Text(nameLength, name) || !reader.Pairs(params) || !reader.U32(dataLength) ||
        !reader.Bytes(dataLength, data)) {
        Drop(aHost, "a length or count runs past its end", NIMBLANG_LIB_POST_EVENT, aLength);
        return;
    }
    // The id is compared unsigned, so a negative id sent as a large value is refused as well.
    if (sessionId > CNimbLang::kMaxSessionId) {
        Drop(aHost, "session id outside the engine's range", NIMBLANG_LIB_POST_EVENT, aLength);
        return;
    }
    // The block wraps the payload's bytes; the engine copies them.
    CAWMessageBlock block(dataLength, dataLength ? data : nullptr, 0, dataLength);
    aHost->PostXmlEvent(static_cast<int64_t>(sessionId), objectId, name, &params, &block);
}

void CNimbLangClient::OnCreateSession(CNimbLang* aHost, const char* aPayload, size_t aLength) {
    if (aLength < CREATE_SESSION_MIN) {
        Drop(aHost, "shorter than its fixed fields", NIMBLANG_LIB_CREATE_SESSION, aLength);
        return;
    }
    CPayloadReader reader(aPayload, aLength);
    uint32_t pageLength = 0;
    CAWString page;
    XMLParams params;
    // Payload order: page length (4) and page, then pair count and pairs.
    if (!reader.U32(pageLength) || !reader.Text(pageLength, page) || !reader.Pairs(params)) {
        Drop(aHost, "a length or count runs past its end", NIMBLANG_LIB_CREATE_SESSION, aLength);
        return;
    }
    int id = 0;
    // An empty path means the name was empty or led outside <home>/scripts; no session is made and
    // id stays 0.
    const CAWString path = aHost->ResolveClientPage(page);
    if (path.empty()) {
        char buffer[2048];
        Text_Formator formator(buffer, sizeof(buffer));
        formator << "LibServer client id=" << static_cast<int>(m_nId) << ": page \"" << page
                 << "\" refused: pages are taken from " << aHost->GetHome() << "/scripts only";
        aHost->HostTrace(formator);
    } else {
        id = aHost->CreateSession(path, &params);
    }
    // The main session (0) is never a client's: 0 means none was made.
    if (id > 0) {
        std::lock_guard<std::mutex> guard(m_SessionLock);
        const uint64_t sid = static_cast<uint64_t>(id);
        // An id is not stored twice, so a single destroy takes it out fully.
        if (std::find(m_Sessions.begin(), m_Sessions.end(), sid) == m_Sessions.end()) {
            m_Sessions.push_back(sid);
        }
    }
    // The reply carries the page name as the client sent it, not the resolved path; session id 0
    // signals that none was made.
    SendSessionReply(page, id > 0 ? static_cast<uint64_t>(id) : 0);
}

void CNimbLangClient::OnDestroySession(CNimbLang* aHost, const char* aPayload, size_t aLength) {
    if (aLength < DESTROY_SESSION_MIN) {
        Drop(aHost, "shorter than its fixed fields", NIMBLANG_LIB_DESTROY_SESSION, aLength);
        return;
    }
    uint64_t sessionId = 0;
    // Only the first 8 bytes are read; anything after them is ignored.
    CPayloadReader(aPayload, aLength).U64(sessionId);
    // 0 is the main session and UINT64_MAX is refused too; both are traced apart from ids the
    // client does not own.
    if (sessionId == 0 || sessionId == UINT64_MAX) {
        char buffer[2048];
        Text_Formator formator(buffer, sizeof(buffer));
        formator << "try to destroy invalid session, sessionid="
                 << static_cast<unsigned long long>(sessionId);
        aHost->HostTrace(formator);
        return;
    }
    // SessionIdValidate is the ownership test: an id this client never got back from CreateSession
    // is refused. The range check also keeps the int cast below within bounds.
    if (sessionId > CNimbLang::kMaxSessionId || !SessionIdValidate(sessionId)) {
        char buffer[2048];
        Text_Formator formator(buffer, sizeof(buffer));
        formator << "LibServer client id=" << static_cast<int>(m_nId) << ": destroy of session "
                 << static_cast<unsigned long long>(sessionId)
                 << " refused: the client did not create it";
        aHost->HostTrace(formator);
        return;
    }
    {
        // The id leaves the client's list before the engine is asked, so it is gone from the list
        // even when DestroySession fails.
        std::lock_guard<std::mutex> guard(m_SessionLock);
        m_Sessions.erase(std::remove(m_Sessions.begin(), m_Sessions.end(), sessionId),
                         m_Sessions.end());
    }
    aHost->DestroySession(static_cast<int>(sessionId));
}

void CNimbLangClient::OnPeerDisconnect(long aReason) {
    // The host's table may hold the last reference but one.
    CAWAutoPtr<CNimbLangClient> self(this);
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_HostLock);
        if (m_pHost) {
            // Done under m_HostLock, so it cannot overlap DetachHost; the base class then handles
            // the disconnect itself.
            m_pHost->RemoveClientEntries(this);
        }
    }
    CVornLibServerChannel::OnPeerDisconnect(aReason);
}

long CNimbLangClient::SendEvent(int64_t aSessionId, uint64_t aObjectId, const CAWString& aEventName,
                                XMLParams* aParams, CAWMessageBlock* aData) {
    // Sizes are added up in 64 bits: nothing here can wrap.
    uint64_t total = 28 + static_cast<uint64_t>(aEventName.size());
    uint64_t count = 0;
    if (aParams) {
        // The parameters are walked twice, here to size the buffer and below to fill it; the
        // second walk writes exactly the bytes this one counted.
        aParams->DumpParams([&](const CAWString& key, const CAWString& value) {
            total += 8 + static_cast<uint64_t>(key.size()) + value.size();
            ++count;
        });
    }
    const uint64_t dataLength = aData ? aData->GetChainedLength() : 0;
    total += dataLength;
    // total counts 28 fixed bytes (two 8-byte ids and three 4-byte lengths or counts), 8 per pair
    // plus its texts, and the data; name "tick", one pair ("a", "bc") and no data give 28 + 4 + 8
    // + 1 + 2 = 43.
    if (total > PAYLOAD_MAX) {
        return AW_ERROR_INVALID_ARG;
    }
    std::string buffer;
    try {
        // An allocation failure becomes AW_ERROR_FAILURE instead of leaving this method as an
        // exception.
        buffer.assign(static_cast<size_t>(total), '\0');
    } catch (const std::bad_alloc&) {
        return AW_ERROR_FAILURE;
    }
    char* p = &buffer[0];
    Put64(p, static_cast<uint64_t>(aSessionId));
    Put64(p + 8, aObjectId);
    VornPut32(p + 16, static_cast<uint32_t>(aEventName.size()));
    // Steps over the 20 bytes just written: two 8-byte ids and the 4-byte name length.
    p += 20;
    std::memcpy(p, aEventName.data(), aEventName.size());
    p += aEventName.size();
    VornPut32(p, static_cast<uint32_t>(count));
    p += 4;
    if (aParams) {
        aParams->DumpParams([&](const CAWString& key, const CAWString& value) {
            VornPut32(p, static_cast<uint32_t>(key.size()));
            VornPut32(p + 4, static_cast<uint32_t>(value.size()));
            p += 8;
            std::memcpy(p, key.data(), key.size());
            p += key.size();
            std::memcpy(p, value.data(), value.size());
            p += value.size();
        });
    }
    VornPut32(p, static_cast<uint32_t>(dataLength));
    p += 4;
    // Copied block by block; the chain's read positions stay where they are.
    for (CAWMessageBlock* block = aData; block; block = block->GetNext()) {
        const size_t n = block->GetTopLevelLength();
        if (n) {
            std::memcpy(p, block->GetTopLevelReadPtr(), n);
            p += n;
        }
    }
    // The caller gets SendVornMessage's result; 0 goes in the header's second field.
    return SendVornMessage(NIMBLANG_LIB_EVENT, 0, buffer.data(), buffer.size());
}

// Reply layout: session id (8), page length (4), page; 12 bytes plus the page, so page "a.xml"
// gives 17 bytes.
long CNimbLangClient::SendSessionReply(const CAWString& aPage, uint64_t aSessionId) {
    std::string buffer;
    try {
        buffer.assign(12 + aPage.size(), '\0');
    } catch (const std::bad_alloc&) {
        return AW_ERROR_FAILURE;
    }
    Put64(&buffer[0], aSessionId);
    VornPut32(&buffer[8], static_cast<uint32_t>(aPage.size()));
    // For an empty page &buffer[12] is the buffer's end, so nothing is copied.
    if (!aPage.empty()) {
        std::memcpy(&buffer[12], aPage.data(), aPage.size());
    }
    return SendVornMessage(NIMBLANG_LIB_SESSION_CREATED, 0, buffer.data(), buffer.size());
}

// A linear search of the ids this client created, under m_SessionLock like every access to
// m_Sessions.
bool CNimbLangClient::SessionIdValidate(uint64_t aSessionId) {
    std::lock_guard<std::mutex> guard(m_SessionLock);
    return std::find(m_Sessions.begin(), m_Sessions.end(), aSessionId) != m_Sessions.end();
}

// Returns a copy taken under the lock, so the caller can walk it while the list changes.
std::vector<uint64_t> CNimbLangClient::GetSessions() {
    std::lock_guard<std::mutex> guard(m_SessionLock);
    return m_Sessions;
}
