#include "nimblang/NetConfObject.h"

#include "nimblang/NimbLang.h"

// Placeholder: this family of host functions is not built yet; every call fails.
int CNimbLang::HandleSendNetConfData(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleNetConfStartClient(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleNetConfDisconnect(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
