#include "nimblang/RestfulRequest.h"

#include "nimblang/NimbLang.h"

// Placeholder: this family of host functions is not built yet; every call fails.
int CNimbLang::HandleHttpRequest(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
