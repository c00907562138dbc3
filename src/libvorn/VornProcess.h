// How an application process joins the node's Vorn service and runs.
//
// VornProcessInit (argc, argv), on the thread that becomes thread 0:
//   1. adopts the calling thread as thread 0 and has the network thread
//      (type 1) made;
//   2. reads the node root from VORN_ROOT and the process name from the
//      file name of its own program (/proc/self/exe);
//   3. takes the process's IPC id (the lowest free id from 2, held for the
//      life of the process) and connects to the service at (1, 0), naming
//      itself (id, 0);
//   4. sends the registration and waits at most kVornRegisterWaitMs for the
//      reply, keeps the settings and the JSON of its record, and reads the
//      peer-listener message that follows.
//   0 when the process has joined; otherwise a result code, with a line on
//   standard error that says why (no VORN_ROOT, no service, the service
//   closed the stream, no answer in time, a malformed answer).
//
// VornProcessLoop (sink, argument), on thread 0 after a successful init:
//   calls IVornProcessSink::OnProcessStart, then OnProcessRun (argument, IPC
//   id, process), then runs thread 0's event loop until the service sends
//   its shutdown message (60) or the stream to the service is lost.  The
//   service's messages reach the sink on thread 0, in the order they came,
//   including those that arrived between the init and the loop.  When the
//   loop ends the stream to the service is closed.  Returns 0 after a
//   shutdown message, AW_ERROR_NOT_AVAILABLE after a lost stream,
//   AW_ERROR_NOT_INITIALIZED without a successful init, AW_ERROR_INVALID_ARG
//   without a sink and AW_ERROR_UNEXPECTED on any thread but thread 0.
//
// Choices that the service's protocol leaves to this side:
//   - registration marker: kVornRegisterMarker (0x564E), the value the
//     service checks; the process number is the IPC id, and the request value
//     is the process id, which the reply must copy;
//   - the ready report (27) is sent by IVornProcess::Run, once per process:
//     an application reports ready when it has set up what it serves (a
//     second call sends nothing and returns AW_ERROR_ALREADY_INITIALIZED);
//   - no reconnect: a lost stream ends the loop, and the process is expected
//     to end; the service's AutoRestart brings a listed program back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipcweave/AWIPCManager.h"
#include "libvorn/VornClientFrames.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWDefines.h"

// How long VornProcessInit waits for the stream to the service and for the
// registration reply, together.
constexpr int kVornRegisterWaitMs = 10000;

class AW_OS_EXPORT IVornProcess {
public:
    // This process's IPC id (its local IPC addresses are (id, port)).
    virtual uint16_t GetShmIPCId() = 0;
    // Fills aAcceptor with a local IPC stream acceptor; a result code, and
    // aAcceptor left null, when none can be made.
    virtual long CreateIPCAcceptor(CAWAutoPtr<IAWIPCAcceptor>& aAcceptor) = 0;
    // Sends the ready report that lets the service go on with its start list.
    virtual long Run() = 0;
    // The settings of the registration reply and the peer-listener message.
    virtual const CVornProcessSettings& GetSettings() = 0;
    // The JSON text of the process's record as the service sent it.
    virtual const std::string& GetRecordJson() = 0;
    virtual const std::string& GetProcessName() = 0;

protected:
    virtual ~IVornProcess() = default;
};

// The application's side of the loop.  Every callback runs on thread 0.
class AW_OS_EXPORT IVornProcessSink {
public:
    // A service message that has no callback of its own (group match,
    // address withdrawn, forwarded frames, peer messages, peer listener,
    // published names, ...): the whole frame, head included.
    virtual void OnServiceMessage(uint16_t aType, const char* aFrame, size_t aLength) {
        (void)aType;
        (void)aFrame;
        (void)aLength;
    }
    // The node's start-up finished (30): its JSON text.
    virtual void OnBootEnd(const char* aJson, size_t aLength) {
        (void)aJson;
        (void)aLength;
    }
    // The loop starts: the application starts its work.
    virtual void OnProcessStart() = 0;
    // Right after OnProcessStart: aArgument is VornProcessLoop's second
    // argument, aIpcId the process's IPC id.  What it returns is not used by
    // the loop; an application returns the result of aProcess->Run(), which
    // it calls once what it serves is set up.
    virtual long OnProcessRun(long aArgument, long aIpcId, IVornProcess* aProcess) = 0;
    // Another process's record changed (32): its JSON text.
    virtual void OnRecordChanged(const char* aJson, size_t aLength) {
        (void)aJson;
        (void)aLength;
    }
    // A kill (33), start (34) or restart (35) that this process asked for is done.
    virtual void OnOperationDone(uint16_t aType) { (void)aType; }
    // The service's echo (59) with the node's Raft role.
    virtual void OnEcho(uint32_t aRole) { (void)aRole; }
    // The service asks the process to end (60); the loop ends after this.
    virtual void OnProcessStop() {}
    // The stream to the service is gone; the loop ends after this.
    virtual void OnServiceLost(long aReason) { (void)aReason; }
    virtual ~IVornProcessSink() = default;
};

AW_OS_EXPORT long VornProcessInit(int argc, char** argv);
AW_OS_EXPORT long VornProcessLoop(IVornProcessSink* aSink, unsigned short aArgument);
