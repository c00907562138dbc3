/*
 * Defines the four static function-pointer hooks of the thread-shared counter. They start null,
 * and init_functions points each at a stub that returns -1.
 */
#include "nimbbase/AWReferenceControl.h"

namespace {
// Each stub ignores the counter and any value it is passed, so calling a hook never changes a
// count.
int32_t NotAvailableIncDec(volatile int32_t*) {
    return -1;
}
int32_t NotAvailableExchange(volatile int32_t*, int32_t) {
    return -1;
}
}  // namespace

CAWAtomicOperationT<CAWMutexThread>::IncDecFn CAWAtomicOperationT<CAWMutexThread>::increment_fn_ =
    nullptr;
CAWAtomicOperationT<CAWMutexThread>::IncDecFn CAWAtomicOperationT<CAWMutexThread>::decrement_fn_ =
    nullptr;
CAWAtomicOperationT<CAWMutexThread>::ExchangeFn CAWAtomicOperationT<CAWMutexThread>::exchange_fn_ =
    nullptr;
CAWAtomicOperationT<CAWMutexThread>::ExchangeFn
    CAWAtomicOperationT<CAWMutexThread>::exchange_add_fn_ = nullptr;

void CAWAtomicOperationT<CAWMutexThread>::init_functions() {
    increment_fn_ = &NotAvailableIncDec;
    decrement_fn_ = &NotAvailableIncDec;
    exchange_fn_ = &NotAvailableExchange;
    exchange_add_fn_ = &NotAvailableExchange;
}
