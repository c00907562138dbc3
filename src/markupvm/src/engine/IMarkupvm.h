// The host's view of the markup engine: one engine per process, driven from
// any thread through IMarkupvm, calling back into the host through the
// host's IMarkupvmSink.  InitMarkupvm comes first and UnInitMarkupvm last.
#pragma once

#include <cstdint>

#include "engine/XMLParams.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"

// Implemented by the host.  Every result is ignored by the engine.
class IMarkupvmSink {
public:
    virtual ~IMarkupvmSink() = default;
    // Engine thread, while a localcall element runs; out is read afterwards.
    virtual int OnLocalCall(int64_t sessionId, const CAWString& function, XMLParams* in,
                            XMLParams* out) = 0;
    // Engine thread, while a remotecall or application element runs.
    virtual int OnRemoteCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                             XMLParams* params, CAWMessageBlock* data) = 0;
    // Network thread, later than the element that asked for it.
    virtual int OnRemoteEventCall(int64_t sessionId, uint64_t objectId, const CAWString& function,
                                  XMLParams* params, CAWMessageBlock* data) = 0;
    // Engine thread: a session could not be started (0 for the main one).
    virtual int OnParseFailure(int64_t sessionId, const CAWString& errorText) = 0;
};

class IMarkupvm : public IAWReferenceControl {
public:
    // The process's engine, built on the first call.
    static IMarkupvm& Instance();

    // Queues the start of the application on the page file: 0, or -1 when
    // VORN_ROOT is not set, the file has no full path, or the engine was
    // started before.  The outcome of the load comes through the sink.
    virtual int Start(const CAWString& applicationFile, const CAWString& name,
                      IMarkupvmSink* sink) = 0;
    // The home of the project that runs the engine (it need not lie under
    // the node root): every page is loaded from inside it.  Before Start;
    // without it the home is VORN_ROOT.
    virtual void SetHome(const CAWString& home) = 0;
    // Queues a new session on the page; its id, or 0 when no session will
    // exist (no free id, or the engine is no longer running).
    virtual int CreateBundleAPP(const CAWString& page, XMLParams* params) = 0;
    // Queues the end of the session: 0 when queued, 10009 after clean-up.
    virtual int DestroyBundleAPP(int sessionId) = 0;
    // Queue an event for the session, aimed at the class object registered
    // under objectId (0: none).  0; 10001 for a reserved event name or an
    // object that is not a class object; 10009 after clean-up.  The caller
    // keeps params and data.  SendEvent returns once the event was handled.
    virtual int PostEvent(int sessionId, uint64_t objectId, const CAWString& eventName,
                          XMLParams* params, CAWMessageBlock* data) = 0;
    virtual int SendEvent(int sessionId, uint64_t objectId, const CAWString& eventName,
                          XMLParams* params, CAWMessageBlock* data) = 0;
    virtual int GetMainBundleId() = 0;

protected:
    ~IMarkupvm() override = default;
};

// Sets up what the engine needs once per process: 0, or 10001 when VORN_ROOT
// is not set.
long InitMarkupvm();
// Stops the process's engine (its sessions end on the engine thread, which
// is then joined) and shuts the script library down: 0.
long UnInitMarkupvm();
