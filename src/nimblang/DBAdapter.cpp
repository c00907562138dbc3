#include "nimblang/DBAdapter.h"

#include "nimblang/NimbLang.h"

// Placeholder: this family of host functions is not built yet; every call fails.
int CNimbLang::HandleDBOpen(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleDBClose(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
int CNimbLang::HandleDBExecSql(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) {
    return AW_ERROR_FAILURE;
}
