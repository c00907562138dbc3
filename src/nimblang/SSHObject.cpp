#include "nimblang/SSHObject.h"

#include "nimblang/NimbLang.h"

// Placeholder: this family of host functions is not built yet; every call fails.
int CNimbLang::HandleSendSSHData(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleSSHStartClient(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleSSHDisconnect(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
