/*
 * Holds a fixed-length byte buffer value and its script methods. Evaluate allocates m_nSize zeroed
 * bytes from the size attribute, or evaluates a value text through the context. The size attribute
 * read by GetSize and the buffer length m_nSize are kept separately, and Assign requires them to
 * agree. Reads and writes by position, stream encoding, copies into and out of other byte values
 * at an offset, and SetBytes all work inside the existing buffer; only Evaluate and Copy put a new
 * buffer in place. The script natives find the value behind the script object and call these
 * methods.
 */
#include "values/DataTypeBytes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/ValueNatives.h"

// Has as many reserved slots as the engine's value objects use.
const JSClass CDataTypeBytes::s_jsClass = {
    "CDataTypeBytes",  JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

// Recovers the bytes value behind a call's this object, checked against this class and the bytes
// type id; the natives below treat a null answer as failure.
constexpr auto ThisBytes =
    ValueNatives::ThisAs<CDataTypeBytes, &CDataTypeBytes::s_jsClass, VALUE_TYPE_BYTES>;

// Takes a position and a byte, each converted through a temporary engine-less value, writes the
// byte, and answers a new script object for this value. A non-object this, a wrong argument count,
// a failed conversion or an out-of-range position all return false.
bool BytesSetIndexOf(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.thisv().isObject()) {
        args.rval().setUndefined();
        return false;
    }
    if (args.length() != 2) {
        return false;
    }
    CDataTypeBytes* self = ThisBytes(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    args.rval().setUndefined();
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    CDataTypeLong position(nullptr);
    CDataTypeUInt8 byte(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&position)) ||
        !mgr->JsvaluetoVar(args[1], static_cast<CValueObject*>(&byte)) ||
        self->SetIndexOf(position.GetLong(), byte.GetUInt8()) != AW_OK) {
        return false;
    }
    JSObject* obj = self->CreateJSObject(cx);
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    }
    return true;
}

// A non-object this answers 0 without error. The count is the parsed size attribute, not the
// buffer length.
bool BytesSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.thisv().isObject()) {
        args.rval().setInt32(0);
        return true;
    }
    CDataTypeBytes* self = ThisBytes(cx, args);
    if (self == nullptr) {
        MarkupvmTrace("got a NULL Variable!");
        return false;
    }
    ValueNativeAnswerCount(args, static_cast<uint32_t>(self->GetSize()));
    return true;
}

// Zeroes the bytes without changing the length or freeing the buffer.
bool BytesClear(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (!args.thisv().isObject()) {
        return false;
    }
    CDataTypeBytes* self = ThisBytes(cx, args);
    if (self == nullptr) {
        MarkupvmTrace("CDataTypeBytes::clear GetVariableObject null!");
        return false;
    }
    self->Zero();
    return true;
}

bool BytesToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeBytes* self = ThisBytes(cx, args);
    if (self == nullptr) {
        return false;
    }
    return ValueNatives::AnswerText(cx, args, self->ToString().c_str());
}

// Answers the byte at the position as an int32 from 0 to 255; a wrong argument count, a non-object
// this, a failed conversion or a position outside the buffer returns false.
bool BytesGetIndexOf(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() != 1 || !args.thisv().isObject()) {
        return false;
    }
    CDataTypeBytes* self = ThisBytes(cx, args);
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr) {
        return false;
    }
    CDataTypeLong position(nullptr);
    uint8_t byte = 0;
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&position)) ||
        self->GetIndexOf(position.GetLong(), byte) != AW_OK) {
        args.rval().setUndefined();
        return false;
    }
    args.rval().setInt32(byte);
    return true;
}

bool BytesGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisBytes(cx, args));
}

const JSFunctionSpec kBytesFunctions[] = {JS_FN("setIndexOf", BytesSetIndexOf, 2, 0),
                                          JS_FN("size", BytesSize, 0, 0),
                                          JS_FN("clear", BytesClear, 0, 0),
                                          JS_FN("toString", BytesToString, 0, 0),
                                          JS_FN("getIndexOf", BytesGetIndexOf, 1, 0),
                                          JS_FN("getPointer", BytesGetPointer, 0, 0),
                                          JS_FS_END};

}  // namespace

// Starts with no buffer and length 0.
CDataTypeBytes::CDataTypeBytes(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_BYTES, "bytes"), m_pBuffer(nullptr), m_nSize(0) {}

CDataTypeBytes::~CDataTypeBytes() {
    FreeBuffer();
}

// Also sets the length to 0, so m_nSize is 0 whenever no buffer exists.
void CDataTypeBytes::FreeBuffer() {
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_nSize = 0;
}

// Frees the buffer and clears only the name and size attributes before the base reset.
void CDataTypeBytes::Reset() {
    FreeBuffer();
    m_strName.clear();
    m_strSize.clear();
    CValueObject::Reset();
}

JSObject* CDataTypeBytes::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kBytesFunctions, this);
}

CValueObject* CDataTypeBytes::Clone() {
    return CloneByCopy(this, VALUE_TYPE_BYTES);
}

// Attributes are always copied, but a source without a buffer leaves this buffer as it is. A new
// zeroed buffer is made only when none exists or the lengths differ. If that allocation fails, the
// old buffer stays alongside the new attributes.
void CDataTypeBytes::Copy(CDataTypeBytes* other) {
    if (other == nullptr || other == this) {
        return;
    }
    CopyAttributes(other);
    if (other->m_pBuffer == nullptr) {
        return;
    }
    if (m_pBuffer == nullptr || m_nSize != other->m_nSize) {
        unsigned char* buffer = new (std::nothrow) unsigned char[other->m_nSize]();
        if (buffer == nullptr) {
            return;
        }
        FreeBuffer();
        m_pBuffer = buffer;
        m_nSize = other->m_nSize;
    }
    memcpy(m_pBuffer, other->m_pBuffer, m_nSize);
}

// A null-type source is accepted without change. Otherwise the source's parsed size must equal
// this buffer's length and fit inside the source's own buffer; e.g. a source with size "4" and an
// 8-byte buffer copies 4 bytes into a 4-byte target but is refused by an 8-byte one. Assigning to
// itself copies nothing.
int CDataTypeBytes::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (other->GetTypeId() == VALUE_TYPE_NULL) {
        return AW_OK;
    }
    if (other->GetTypeId() != VALUE_TYPE_BYTES) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeBytes* source = static_cast<CDataTypeBytes*>(other);
    int32_t declared = source->GetSize();
    if (declared < 0 || static_cast<uint64_t>(declared) != m_nSize ||
        source->m_nSize < static_cast<uint64_t>(declared) ||
        (declared != 0 && source->m_pBuffer == nullptr)) {
        return AW_ERROR_FAILURE;
    }
    if (declared != 0 && source != this) {
        memmove(m_pBuffer, source->m_pBuffer, static_cast<size_t>(declared));
    }
    return AW_OK;
}

// Key and value types are ignored. A value text must evaluate through a context or the call fails.
// Without a value text, the size attribute must be between 1 and MAX_SIZE, and the new zeroed
// buffer replaces the old one only after allocation succeeds.
int CDataTypeBytes::Evaluate(IXmlValueContext* context, const CAWString& name,
                             const CAWString& value, const CAWString&, const CAWString&,
                             const CAWString& size) {
    m_strName = name;
    m_strValue = value;
    m_strSize = size;
    if (!m_strValue.empty()) {
        if (context == nullptr || context->Evaluate(m_strValue, this) != AW_OK) {
            return AW_ERROR_FAILURE;
        }
        return AW_OK;
    }
    int32_t declared = GetSize();
    if (declared <= 0 || declared > MAX_SIZE) {
        CAWString text("bytes size refused, size=");
        text += m_strSize;
        MarkupvmTrace(text.c_str());
        return AW_ERROR_FAILURE;
    }
    unsigned char* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(declared)]();
    if (buffer == nullptr) {
        return AW_ERROR_FAILURE;
    }
    FreeBuffer();
    m_pBuffer = buffer;
    m_nSize = static_cast<uint64_t>(declared);
    return AW_OK;
}

// Writes exactly m_nSize bytes with no length prefix, so a reader needs a buffer of the same
// length already made.
int CDataTypeBytes::StreamTo(CValueByteStream& stream) {
    if (m_nSize != 0) {
        WriteStreamBytes(stream, m_pBuffer, m_nSize);
    }
    return AW_OK;
}

// Reads into a temporary vector first so a short read leaves the buffer unchanged; an empty buffer
// reads nothing and answers any earlier read failure held by the stream.
int CDataTypeBytes::StreamFrom(CValueByteStream& stream) {
    if (m_nSize == 0) {
        return GetStreamReadStatus(stream);
    }
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(m_nSize);
    } catch (const std::bad_alloc&) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    int rv = ReadStreamBytes(stream, bytes.data(), m_nSize);
    if (rv != AW_OK) {
        return rv;
    }
    memcpy(m_pBuffer, bytes.data(), m_nSize);
    return AW_OK;
}

// The buffer bytes as they are, m_nSize long, including any zero bytes.
CAWString CDataTypeBytes::ToString() {
    if (m_nSize == 0) {
        return CAWString();
    }
    return CAWString(reinterpret_cast<const char*>(m_pBuffer), m_nSize);
}

void CDataTypeBytes::Zero() {
    if (m_pBuffer != nullptr && m_nSize != 0) {
        memset(m_pBuffer, 0, m_nSize);
    }
}

// Copies n bytes to the front of the buffer and then sets the length to n. The allocation keeps
// its size, but later reads, writes and streams see only n bytes. An n larger than the current
// length is refused and traced.
int CDataTypeBytes::SetBytes(const unsigned char* data, uint64_t n) {
    if (n > m_nSize || (n != 0 && data == nullptr)) {
        CAWString text("set bytes not enough space, python datasize=");
        text += std::to_string(n).c_str();
        text += ",buffersize=";
        text += std::to_string(m_nSize).c_str();
        MarkupvmTrace(text.c_str());
        return AW_ERROR_FAILURE;
    }
    if (n != 0) {
        memmove(m_pBuffer, data, n);
    }
    m_nSize = n;
    return AW_OK;
}

// The position is checked against the buffer length m_nSize, and negative positions are refused.
int CDataTypeBytes::GetIndexOf(int64_t position, uint8_t& out) const {
    if (position < 0 || static_cast<uint64_t>(position) >= m_nSize) {
        return AW_ERROR_FAILURE;
    }
    out = m_pBuffer[position];
    return AW_OK;
}

int CDataTypeBytes::SetIndexOf(int64_t position, uint8_t byte) {
    if (position < 0 || static_cast<uint64_t>(position) >= m_nSize) {
        return AW_ERROR_FAILURE;
    }
    m_pBuffer[position] = byte;
    return AW_OK;
}

// Reads leading digits as atoi does, so "12x" gives 12 and "x" gives 0. "-5" comes back negative
// for callers to refuse, and "3000000000" gives 0.
int32_t CDataTypeBytes::GetSize() const {
    // atoi without its undefined behaviour past the range.
    errno = 0;
    long long n = strtoll(m_strSize.c_str(), nullptr, 10);
    if (errno != 0 || n < INT32_MIN || n > INT32_MAX) {
        return 0;
    }
    return static_cast<int32_t>(n);
}

// Writes this whole buffer into other starting at offset. FitsAt checks that the m_nSize bytes
// fit; e.g. 4 bytes into an 8-byte buffer fit at offset 4 but not at offset 5. memmove lets other
// be this same value.
int CDataTypeBytes::CopyToBytes(CDataTypeBytes* other, uint64_t offset) {
    if (other == nullptr || other->m_pBuffer == nullptr || m_nSize == 0 ||
        !FitsAt(other->m_nSize, offset, m_nSize)) {
        return AW_ERROR_FAILURE;
    }
    memmove(other->m_pBuffer + offset, m_pBuffer, m_nSize);
    return AW_OK;
}

// Fills this whole buffer from other at offset under the same fit rule; an empty buffer here is
// refused.
int CDataTypeBytes::CopyFromBytes(CDataTypeBytes* other, uint64_t offset) {
    if (other == nullptr || other->m_pBuffer == nullptr || m_nSize == 0 ||
        !FitsAt(other->m_nSize, offset, m_nSize)) {
        return AW_ERROR_FAILURE;
    }
    memmove(m_pBuffer, other->m_pBuffer + offset, m_nSize);
    return AW_OK;
}
