// The engine's messages: work handed to the engine thread (host requests,
// events between sessions, the start of the application) and remote event
// calls handed to the network thread.  A message is built on the posting
// thread, fired on the target thread and then freed by its queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/XMLParams.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMessageBlock.h"

class CMarkupvm;
class CXmlEvent;
class IMarkupvmSink;

class CXmlMsg : public IAWEvent {
public:
    enum { MSG_EVENT = 2, MSG_CREATE_SESSION = 3, MSG_END_SESSION = 4, MSG_INTER_EVENT = 5 };

    CXmlMsg(CMarkupvm* engine, const std::string& name, int sessionId)
        : m_pEngine(engine), m_strName(name), m_nSessionId(sessionId) {}
    CXmlMsg(CMarkupvm* engine, std::string&& name, int sessionId)
        : m_pEngine(engine), m_strName(std::move(name)), m_nSessionId(sessionId) {}
    ~CXmlMsg() override;

    virtual int GetMsgType() const = 0;
    virtual void ProcessMsg() = 0;
    long OnEventFire() override;

    // A null params map counts as an empty one.
    void CopyParams(const XMLParams* params);
    // Holds a duplicate of the chain (none for null), freeing one held before.
    void SetMessageBlock(const CAWMessageBlock* chain);
    // The registry id of the class object the event is aimed at (0: none);
    // resolved on the engine thread when the message fires.
    void SetTargetObject(uint64_t objectId) { m_nTarget = objectId; }

protected:
    CMarkupvm* m_pEngine;
    std::string m_strName;
    int m_nSessionId;
    uint64_t m_nTarget = 0;
    // The copied pairs, names unique as in the map they came from; they
    // move on into the event as they are.
    std::vector<std::pair<std::string, std::string>> m_params;
    CAWMessageBlock* m_pData = nullptr;
};

class CXmlEventMsg : public CXmlMsg {
public:
    using CXmlMsg::CXmlMsg;
    int GetMsgType() const override { return MSG_EVENT; }
    void ProcessMsg() override;
};

class CXmlCreateSessionMsg : public CXmlMsg {
public:
    CXmlCreateSessionMsg(CMarkupvm* engine, int sessionId, const std::string& page)
        : CXmlMsg(engine, std::string(), sessionId), m_strPage(page) {}
    int GetMsgType() const override { return MSG_CREATE_SESSION; }
    void ProcessMsg() override;

private:
    std::string m_strPage;
};

class CXmlEndSessionMsg : public CXmlMsg {
public:
    CXmlEndSessionMsg(CMarkupvm* engine, int sessionId)
        : CXmlMsg(engine, std::string(), sessionId) {}
    int GetMsgType() const override { return MSG_END_SESSION; }
    void ProcessMsg() override;
};

class CXmlInterEventMsg : public CXmlMsg {
public:
    CXmlInterEventMsg(CMarkupvm* engine, CXmlEvent* event);
    ~CXmlInterEventMsg() override;
    int GetMsgType() const override { return MSG_INTER_EVENT; }
    void ProcessMsg() override;

private:
    CXmlEvent* m_pEvent;
};

// The host's sink as requests queued to other threads reach it.  The engine
// closes the gate when it stops, so that a request firing after that calls
// nobody instead of a host that may be gone; closing waits for a call under
// way (on another thread).
class CXmlSinkGate {
public:
    explicit CXmlSinkGate(IMarkupvmSink* sink) : m_pSink(sink) {}
    void Close() {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_pSink = nullptr;
    }
    // Calls call(sink) while the gate is open; false when it is closed.
    template <class Call>
    bool Pass(Call&& call) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_pSink == nullptr) {
            return false;
        }
        call(m_pSink);
        return true;
    }

private:
    std::recursive_mutex m_lock;
    IMarkupvmSink* m_pSink;
};

// Fired on the network thread: the host's remote event call, with copies of
// the map and the chain.
class CXmlRemoteCallRequestMsg : public IAWEvent {
public:
    CXmlRemoteCallRequestMsg(std::shared_ptr<CXmlSinkGate> gate, int sessionId,
                             const std::string& function, const XMLParams& params,
                             const CAWMessageBlock* data, uint64_t objectId);
    ~CXmlRemoteCallRequestMsg() override;
    long OnEventFire() override;

private:
    std::shared_ptr<CXmlSinkGate> m_pGate;
    int m_nSessionId;
    std::string m_strFunction;
    XMLParams m_params;
    CAWMessageBlock* m_pData;
    uint64_t m_nObjectId;
};

// Starts the application on the engine thread.
class CTryStartEvent : public IAWEvent {
public:
    explicit CTryStartEvent(CMarkupvm* engine) : m_pEngine(engine) {}
    long OnEventFire() override;

private:
    CMarkupvm* m_pEngine;
};
