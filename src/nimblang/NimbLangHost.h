// What the host's managers need of the host object: raising events into the
// engine's sessions.  CNimbLang implements it; unit tests of a manager give
// it a recording stand-in instead.
#pragma once

#include <cstdint>

#include "engine/XMLParams.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWString.h"

class INimbLangHost {
public:
    virtual ~INimbLangHost() = default;
    // Queues the event for the session's engine thread and returns at once:
    // 0, or the engine's refusal (10001, 10009).  The caller keeps params
    // and data; the engine copies them.
    virtual int PostXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                             XMLParams* params, CAWMessageBlock* data) = 0;
    // The same, returning once the engine thread has run the event.  Never
    // to be called on the engine thread.
    virtual int SendXmlEvent(int64_t sessionId, uint64_t objectId, const CAWString& eventName,
                             XMLParams* params, CAWMessageBlock* data) = 0;
};
