#include "nimblang/RestfulServer.h"

#include "nimblang/NimbLang.h"

// Placeholder: this family of host functions is not built yet; every call fails.
int CNimbLang::HandleSendWebSocketText(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleAcceptWebSocket(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleSendHttpResponse(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleCreateWebServer(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleDestroyWebServer(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
