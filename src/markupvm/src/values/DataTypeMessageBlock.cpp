/*
 * Wraps a chain of CAWMessageBlock as the script value "MessageBlock", owning the chain in
 * m_pChain. Chains coming in through Assign, Append and Copy pass through DeepCopy, so a value
 * holds blocks of its own rather than those of the source. Reads consume from the head of the
 * chain and then ReclaimGarbage, whose returned head replaces m_pChain. Writes fill free space
 * beginning at WriteStart, the last block holding readable bytes. Stream and value-to-value
 * transfers describe the source with FillIov, up to kMaxSlices slices, and advance its read
 * pointer only by what was written.
 */
#include "values/DataTypeMessageBlock.h"

#include <sys/uio.h>

#include <cstring>
#include <new>
#include <vector>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeObject.h"
#include "values/ValueNatives.h"

// The reserved slots hold the native value pointer the engine manager attaches; there are no class
// hooks.
const JSClass CDataTypeMessageBlock::s_jsClass = {
    "MessageBlock",    JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

// How many slices one walk over a chain describes.
const size_t kMaxSlices = 64;

// A copy of chain whose every block has storage of its own: the readable
// bytes and as much free space behind them as the original block had.  The
// copies are marked duplicated, so DestroyChained frees them.  Null when
// memory runs out (nothing left behind).
CAWMessageBlock* DeepCopy(const CAWMessageBlock* chain) {
    CAWMessageBlock* head = nullptr;
    CAWMessageBlock* tail = nullptr;
    for (const CAWMessageBlock* mb = chain; mb != nullptr; mb = mb->GetNext()) {
        size_t length = mb->GetTopLevelLength();
        // A block with 10 readable bytes and 6 free gives a 16-byte copy holding those 10 bytes
        // with 6 still free.
        size_t size = length + mb->GetTopLevelSpace();
        CAWMessageBlock* copy =
            new (std::nothrow) CAWMessageBlock(size, nullptr, CAWMessageBlock::MB_FLAG_DUPLICATED);
        // A block created without its requested storage is treated like a failed new. A zero-size
        // request has no storage to check.
        if (copy != nullptr && size != 0 && copy->GetTopLevelSpace() != size) {
            delete copy;
            copy = nullptr;
        }
        if (copy == nullptr) {
            // Blocks already copied are freed, so failure leaves nothing allocated.
            if (head != nullptr) {
                head->DestroyChained();
            }
            return nullptr;
        }
        if (length != 0) {
            copy->Write(mb->GetTopLevelReadPtr(), length);
        }
        if (tail == nullptr) {
            head = copy;
        } else {
            tail->Append(copy);
        }
        tail = copy;
    }
    return head;
}

using BlockNatives =
    ValueNatives::NativesT<CDataTypeMessageBlock, &CDataTypeMessageBlock::s_jsClass,
                           VALUE_TYPE_MESSAGEBLOCK>;

// A non-object this fails the call. A wrong argument count is ignored, answering undefined with
// success.
bool BlockAppend(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.thisv().isObject()) {
        return false;
    }
    if (args.length() != 1) {
        args.rval().setUndefined();
        return true;
    }
    CDataTypeMessageBlock* self = BlockNatives::This(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        args.rval().setUndefined();
        return false;
    }
    CValueObject* other = nullptr;
    // The argument must convert to a message block value; any other type fails the call.
    if (!mgr->JsvaluetoVar(args[0], &other) || other->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        return false;
    }
    CAWMessageBlock* chain = static_cast<CDataTypeMessageBlock*>(other)->GetMessageBlock();
    // An argument without a chain appends nothing and succeeds. Otherwise Append deep-copies it,
    // so the argument keeps its blocks.
    if (chain != nullptr && self->Append(chain) != AW_OK) {
        return false;
    }
    args.rval().setUndefined();
    return true;
}

// "getChainedLength" and "getChainedCapacity": the measure of the chain (0
// without one) as an unsigned 32-bit count stored in an int32.
template <size_t (CAWMessageBlock::*Measure)() const>
bool BlockChainedSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    return BlockNatives::WithSelf(
        cx, argc, vp, [](const JS::CallArgs& args, CDataTypeMessageBlock* self) {
            CAWMessageBlock* chain = self->GetMessageBlock();
            size_t size = chain != nullptr ? (chain->*Measure)() : 0;
            // The size is cut to 32 bits and reinterpreted: 3,000,000,000 reaches the script as
            // -1,294,967,296.
            args.rval().setInt32(static_cast<int32_t>(static_cast<uint32_t>(size)));
            return true;
        });
}

bool BlockToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    return BlockNatives::WithSelf(
        cx, argc, vp, [cx](const JS::CallArgs& args, CDataTypeMessageBlock* self) {
            CAWMessageBlock* chain = self->GetMessageBlock();
            // Only c_str() reaches AnswerText, with no length; a missing chain answers empty text.
            CAWString text = chain != nullptr ? chain->FlattenChained() : CAWString();
            return ValueNatives::AnswerText(cx, args, text.c_str());
        });
}

bool BlockRewindChained(JSContext* cx, unsigned argc, JS::Value* vp) {
    return BlockNatives::WithSelf(cx, argc, vp,
                                  [](const JS::CallArgs& args, CDataTypeMessageBlock* self) {
                                      if (self->GetMessageBlock() != nullptr) {
                                          self->GetMessageBlock()->RewindChained();
                                      }
                                      args.rval().setUndefined();
                                      return true;
                                  });
}

bool BlockEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeMessageBlock* self = BlockNatives::This(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    if (args.length() != 1) {
        args.rval().setUndefined();
        return false;
    }
    // The argument is converted into a stack temporary bound to the same engine. Its destructor
    // frees whatever chain the conversion gave it.
    CDataTypeMessageBlock other(self->GetEngine());
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&other))) {
        return false;
    }
    args.rval().setBoolean(self->Equal(&other));
    return true;
}

// destroyChained runs Clear and reclaimGarbage runs ReclaimGarbage, both through
// BlockNatives::Run.
const JSFunctionSpec kBlockFunctions[] = {
    JS_FN("destroyChained", BlockNatives::Run<&CDataTypeMessageBlock::Clear>, 0, 0),
    JS_FN("append", BlockAppend, 1, 0),
    JS_FN("getChainedLength", BlockChainedSize<&CAWMessageBlock::GetChainedLength>, 0, 0),
    JS_FN("toString", BlockToString, 0, 0),
    JS_FN("reclaimGarbage", BlockNatives::Run<&CDataTypeMessageBlock::ReclaimGarbage>, 0, 0),
    JS_FN("rewindChained", BlockRewindChained, 0, 0),
    JS_FN("getChainedCapacity", BlockChainedSize<&CAWMessageBlock::GetChainedCapacity>, 0, 0),
    JS_FN("equal", BlockEqual, 1, 0),
    JS_FN("getPointer", BlockNatives::GetPointer, 0, 0),
    JS_FS_END};

}  // namespace

CDataTypeMessageBlock::CDataTypeMessageBlock(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_MESSAGEBLOCK, "messageblock"), m_pChain(nullptr) {}

CDataTypeMessageBlock::~CDataTypeMessageBlock() {
    DestroyChain();
}

// m_pChain is nulled before the blocks are freed, so the member never points at freed blocks.
void CDataTypeMessageBlock::DestroyChain() {
    CAWMessageBlock* chain = m_pChain;
    m_pChain = nullptr;
    if (chain != nullptr) {
        chain->DestroyChained();
    }
}

void CDataTypeMessageBlock::Reset() {
    DestroyChain();
    CDataTypeBase::Reset();
}

JSObject* CDataTypeMessageBlock::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kBlockFunctions, this);
}

CValueObject* CDataTypeMessageBlock::Clone() {
    return CloneByCopy(this, VALUE_TYPE_MESSAGEBLOCK);
}

// Attributes are always copied. The chain is replaced only when the source has one and DeepCopy
// succeeds; otherwise the current chain stays.
void CDataTypeMessageBlock::Copy(CDataTypeMessageBlock* other) {
    if (other == nullptr || other == this) {
        return;
    }
    CopyAttributes(other);
    if (other->m_pChain != nullptr) {
        CAWMessageBlock* copy = DeepCopy(other->m_pChain);
        if (copy != nullptr) {
            DestroyChain();
            m_pChain = copy;
        }
    }
}

int CDataTypeMessageBlock::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A null value assigns nothing and succeeds.
    if (other->GetTypeId() == VALUE_TYPE_NULL) {
        return AW_OK;
    }
    if (other->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeMessageBlock* source = static_cast<CDataTypeMessageBlock*>(other);
    if (source == this || source->m_pChain == nullptr) {
        return AW_OK;
    }
    // The copy is made before the old chain is destroyed, so a failed copy leaves the value
    // unchanged.
    CAWMessageBlock* copy = DeepCopy(source->m_pChain);
    if (copy == nullptr) {
        return AW_ERROR_FAILURE;
    }
    DestroyChain();
    m_pChain = copy;
    return AW_OK;
}

int CDataTypeMessageBlock::Append(CAWMessageBlock* chain) {
    if (chain == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Copied before linking, so that appending the value's own chain copies
    // what it held, once.
    CAWMessageBlock* copy = DeepCopy(chain);
    if (copy == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (m_pChain == nullptr) {
        m_pChain = copy;
    } else {
        m_pChain->Append(copy);
    }
    return AW_OK;
}

void CDataTypeMessageBlock::ReclaimGarbage() {
    if (m_pChain != nullptr) {
        // ReclaimGarbage returns the new head, which may differ from the old one.
        m_pChain = m_pChain->ReclaimGarbage();
    }
}

uint64_t CDataTypeMessageBlock::GetStreamSize() {
    return m_pChain != nullptr ? m_pChain->GetChainedLength() : 0;
}

// Picks the last block with readable bytes, or the head when none has any. For [A:4, B:0, C:3,
// D:0] that is C, so writes land after existing data, never in the empty blocks ahead of it.
CAWMessageBlock* CDataTypeMessageBlock::WriteStart() const {
    CAWMessageBlock* start = m_pChain;
    for (CAWMessageBlock* mb = m_pChain; mb != nullptr; mb = mb->GetNext()) {
        if (mb->GetTopLevelLength() != 0) {
            start = mb;
        }
    }
    return start;
}

// Counts only the free space from WriteStart onward; free space in earlier blocks is not counted.
size_t CDataTypeMessageBlock::GetWritableSpace() const {
    size_t space = 0;
    for (CAWMessageBlock* mb = WriteStart(); mb != nullptr; mb = mb->GetNext()) {
        space += mb->GetTopLevelSpace();
    }
    return space;
}

// Fails with no chain. After any bytes are read, spent blocks are reclaimed.
int CDataTypeMessageBlock::ReadData(void* buffer, size_t n, size_t& count) {
    count = 0;
    if (m_pChain == nullptr) {
        return AW_ERROR_FAILURE;
    }
    int rv = m_pChain->Read(buffer, n, &count, 1);
    if (count != 0) {
        ReclaimGarbage();
    }
    return rv;
}

int CDataTypeMessageBlock::WriteData(const void* buffer, size_t n, size_t& count) {
    count = 0;
    if (m_pChain == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const char* src = static_cast<const char*>(buffer);
    // Fills block after block. With n = 10, a start block with 4 free and a next block with 8
    // free, it writes 4 then 6.
    for (CAWMessageBlock* mb = WriteStart(); mb != nullptr && count < n; mb = mb->GetNext()) {
        size_t done = 0;
        mb->Write(src != nullptr ? src + count : nullptr, n - count, &done);
        count += done;
    }
    // Running out of space before n gives AW_ERROR_PARTIAL_DATA, with count holding what was
    // written.
    return count == n ? AW_OK : AW_ERROR_PARTIAL_DATA;
}

int CDataTypeMessageBlock::StreamTo(CValueByteStream& stream) {
    if (m_pChain == nullptr) {
        return AW_OK;
    }
    // One call streams at most kMaxSlices slices.
    iovec slices[kMaxSlices];
    size_t filled = m_pChain->FillIov(slices, kMaxSlices);
    size_t counted = 0;
    for (size_t i = 0; i < filled; ++i) {
        WriteStreamBytes(stream, slices[i].iov_base, slices[i].iov_len);
        // A slice the stream rejects is not counted, so the read pointer advances only over slices
        // written while the stream stayed good. The call still returns AW_OK.
        if (!stream.IsGood()) {
            break;
        }
        counted += slices[i].iov_len;
    }
    if (counted != 0) {
        m_pChain->AdvanceChainedReadPtr(counted);
    }
    return AW_OK;
}

int CDataTypeMessageBlock::StreamFrom(CValueByteStream& stream) {
    // Takes exactly as many bytes from the stream as the chain has free space. No chain or no
    // space reads nothing and succeeds.
    size_t space = m_pChain != nullptr ? GetWritableSpace() : 0;
    if (space == 0) {
        return AW_OK;
    }
    std::vector<char> bytes;
    try {
        bytes.resize(space);
    } catch (const std::bad_alloc&) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    if (ReadStreamBytes(stream, bytes.data(), space) != AW_OK || !stream.IsGood()) {
        return AW_ERROR_FAILURE;
    }
    size_t count = 0;
    // The buffer was sized to the writable space, so this write uses all of it.
    WriteData(bytes.data(), space, count);
    return AW_OK;
}

int CDataTypeMessageBlock::ReadTo(CValueObject* other) {
    if (m_pChain == nullptr || other == nullptr || other->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeMessageBlock* target = static_cast<CDataTypeMessageBlock*>(other);
    // Reading into itself, or into a target without a chain, is a successful no-op.
    if (target == this || target->m_pChain == nullptr) {
        return AW_OK;
    }
    size_t space = target->GetWritableSpace();
    if (space == 0) {
        return AW_OK;
    }
    std::vector<char> bytes;
    try {
        bytes.resize(space);
    } catch (const std::bad_alloc&) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    size_t count = 0;
    // At most the target's free space is read, so nothing read is left without room.
    m_pChain->Read(bytes.data(), space, &count, 1);
    if (count != 0) {
        size_t written = 0;
        target->WriteData(bytes.data(), count, written);
        ReclaimGarbage();
    }
    return AW_OK;
}

int CDataTypeMessageBlock::WriteFrom(CValueObject* other) {
    if (m_pChain == nullptr || other == nullptr || other->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeMessageBlock* source = static_cast<CDataTypeMessageBlock*>(other);
    // Writing a value into itself is refused; it is traced first.
    if (source == this) {
        MarkupvmTrace("error!!!!!!!!!!!!!!!!!!!!!write data param error");
        return AW_ERROR_FAILURE;
    }
    if (source->m_pChain == nullptr) {
        MarkupvmTrace("error!!!!!!!!!!!!!!!!!!!!!CAWMessageBlock is null");
        return AW_ERROR_FAILURE;
    }
    iovec slices[kMaxSlices];
    size_t filled = source->m_pChain->FillIov(slices, kMaxSlices);
    size_t total = 0;
    for (size_t i = 0; i < filled; ++i) {
        size_t written = 0;
        WriteData(slices[i].iov_base, slices[i].iov_len, written);
        total += written;
        // A partly written slice stops the copy, but its written part still counts toward total.
        if (written != slices[i].iov_len) {
            break;
        }
    }
    if (total != 0) {
        // The source's read pointer skips only what was written, leaving the rest readable.
        source->m_pChain->AdvanceChainedReadPtr(total);
    }
    return AW_OK;
}

int CDataTypeMessageBlock::EncodeValue(CDataTypeBase* value) {
    CAWMessageBlock* start = WriteStart();
    if (start == nullptr || value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The stream starts at WriteStart, so encoded bytes follow the readable data already held.
    CValueByteStream stream(*start);
    int rv = value->StreamTo(stream);
    if (!stream.IsGood()) {
        return AW_ERROR_FAILURE;
    }
    return rv;
}

int CDataTypeMessageBlock::DecodeValue(CDataTypeBase* value) {
    if (m_pChain == nullptr || value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Decoding reads from the head of the chain.
    CValueByteStream stream(*m_pChain);
    int rv = value->StreamFrom(stream);
    if (!stream.IsGood()) {
        return AW_ERROR_FAILURE;
    }
    return rv;
}

int CDataTypeMessageBlock::CopyToBytes(CDataTypeBytes* bytes, uint64_t offset) {
    if (m_pChain == nullptr || bytes == nullptr || bytes->GetBuffer() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    uint64_t length = m_pChain->GetChainedLength();
    // The whole chained length must fit in the buffer at offset; an empty chain fails.
    if (length == 0 || !FitsAt(bytes->GetBufferSize(), offset, length)) {
        return AW_ERROR_FAILURE;
    }
    m_pChain->Read(bytes->GetBuffer() + offset, length, nullptr, 0);
    return AW_OK;
}

int CDataTypeMessageBlock::FillFromBytes(CDataTypeBytes* bytes, uint64_t offset) {
    if (m_pChain == nullptr || bytes == nullptr || bytes->GetBuffer() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    uint64_t space = GetWritableSpace();
    // Exactly the writable space is taken from the buffer at offset, and it must all lie inside
    // the buffer; with no space the call fails.
    if (space == 0 || !FitsAt(bytes->GetBufferSize(), offset, space)) {
        return AW_ERROR_FAILURE;
    }
    size_t count = 0;
    WriteData(bytes->GetBuffer() + offset, space, count);
    return AW_OK;
}
