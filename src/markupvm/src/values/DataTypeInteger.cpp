/*
 * Implements the nine integer value types as one template over a traits class, together with the
 * script natives bound to their objects. CreateJSObject wraps a value in a script object of the
 * instantiation's own JSClass and attaches a function table chosen by width. Each native first
 * recovers the C++ value through ThisInteger, and that check fails for an object of another
 * integer type. Equal and Assign accept any integer and read it at this type's width through
 * ReadFrom. The stream and byte-buffer forms are big-endian, while Hash walks the value's bytes
 * least significant first.
 */
#include "values/DataTypeInteger.h"

#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include <jsapi.h>
#include <js/BigInt.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "nimbbase/AWProcess.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeVariable.h"
#include "values/ValueNatives.h"

namespace {

// Big-endian bytes of the low `width` bytes of v.
void PutBigEndian(uint64_t v, unsigned char* out, int width) {
    // Fills from the last byte backwards, so the most significant kept byte lands in out[0] and
    // bits above width are dropped: v=0x1234 with width 2 gives 12 34, and with width 4 gives 00
    // 00 12 34.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

uint64_t GetBigEndian(const unsigned char* in, int width) {
    uint64_t v = 0;
    // The inverse of PutBigEndian: the bytes {0x12,0x34} give 0x1234, and width 8 exactly fills
    // the 64-bit result.
    for (int i = 0; i < width; ++i) {
        v = (v << 8) | in[i];
    }
    return v;
}

template <class Traits>
CDataTypeIntegerT<Traits>* ThisInteger(JSContext* cx, const JS::CallArgs& args) {
    // The value behind `this`, checked against this instantiation's class and type id; null when
    // they do not match, and every native then returns false.
    return static_cast<CDataTypeIntegerT<Traits>*>(CJSEngineMgr::GetThisValue(
        cx, args, &CDataTypeIntegerT<Traits>::s_jsClass, Traits::TYPE_ID));
}

template <class Traits>
bool NativeToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    if (self == nullptr) {
        return false;
    }
    CAWString text = self->ToString();
    JSString* str = JS_NewStringCopyN(cx, text.c_str(), text.size());
    if (str == nullptr) {
        return false;
    }
    args.rval().setString(str);
    return true;
}

template <class Traits>
bool NativeEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    bool answer = false;
    // Without a manager the native returns whatever answer BeginConversion left, and the argument
    // is not read.
    CJSEngineMgr* mgr = ValueNatives::BeginConversion(
        cx, args, self != nullptr && ValueNatives::HasEngine(cx), answer);
    if (mgr == nullptr) {
        return answer;
    }
    // A scratch value of the same instantiation, made without an engine, receives the converted
    // argument, so both sides compare as the same ValueType.
    CDataTypeIntegerT<Traits> other(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&other))) {
        return false;
    }
    args.rval().setBoolean(other.GetValue() == self->GetValue());
    return true;
}

template <class Traits>
bool NativeSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::SetValue(cx, args, ThisInteger<Traits>(cx, args));
}

template <class Traits>
bool NativeToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    if (self == nullptr) {
        return false;
    }
    typedef typename Traits::ValueType V;
    // Types of at most 16 bits, int32 and long give an int32; uint32 and both 64-bit types give
    // their low 32 bits as an unsigned number, so a uint32 3000000000 stays positive and an int64
    // -1 gives 4294967295.
    if (sizeof(V) <= 2 || (std::is_signed<V>::value && sizeof(V) == 4)) {
        args.rval().setInt32(static_cast<int32_t>(self->GetValue()));
    } else {
        args.rval().setNumber(static_cast<uint32_t>(self->GetValue()));
    }
    return true;
}

template <class Traits>
bool NativeFromString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    if (self == nullptr) {
        return false;
    }
    // No argument or a null argument returns undefined and leaves the value as it was; any other
    // non-string fails the call.
    if (args.length() == 0) {
        args.rval().setUndefined();
        return true;
    }
    if (args[0].isNull()) {
        MarkupvmTrace("JSVariable::setValue is null");
        args.rval().setUndefined();
        return true;
    }
    if (!args[0].isString()) {
        MarkupvmTrace("JSVariable::setValue is void");
        return false;
    }
    CAWString text = CJSEngineMgr::JsvaluetoString(cx, args[0]);
    // PARSE picks the parser width and a failed parse stores 0. Narrow types parse at 32 bits and
    // the setter keeps only the low bits: "300" into an int8 gives SetInt32(300), stored as 44.
    // "long" parses at 64 bits, then keeps its low 32.
    switch (Traits::PARSE) {
        case INTEGER_PARSE_32: {
            int32_t v = 0;
            if (StrTo32(text, v) != AW_OK) {
                v = 0;
            }
            self->SetInt32(v);
            break;
        }
        case INTEGER_PARSE_U32: {
            uint32_t v = 0;
            if (StrToU32(text, v) != AW_OK) {
                v = 0;
            }
            self->SetUInt32(v);
            break;
        }
        case INTEGER_PARSE_64: {
            int64_t v = 0;
            if (StrTo64(text, v) != AW_OK) {
                v = 0;
            }
            self->SetInt64(v);
            break;
        }
        default: {
            uint64_t v = 0;
            if (StrToU64(text, v) != AW_OK) {
                v = 0;
            }
            self->SetUInt64(v);
            break;
        }
    }
    args.rval().setUndefined();
    return true;
}

template <class Traits>
bool NativeGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setUndefined();
    // A null pointer fails the call, with a trace only for uint64; a pointer that makes no script
    // object still succeeds with undefined.
    CDataTypePointer* pointer = self->GetPointer();
    if (pointer == nullptr) {
        if (Traits::TYPE_ID == VALUE_TYPE_UINT64) {
            MarkupvmTrace("uint64 GetPointer failure");
        }
        return false;
    }
    JSObject* obj = pointer->CreateJSObject(cx);
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    }
    return true;
}

template <class Traits>
bool NativeHi(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    if (self == nullptr) {
        return false;
    }
    // Signed values shift arithmetically, so an int64 -1 gives -1; unsigned ones shift logically,
    // so 0xFFFFFFFF00000000 gives 4294967295.
    if (std::is_signed<typename Traits::ValueType>::value) {
        args.rval().setNumber(static_cast<int32_t>(static_cast<int64_t>(self->GetValue()) >> 32));
    } else {
        args.rval().setNumber(static_cast<uint32_t>(static_cast<uint64_t>(self->GetValue()) >> 32));
    }
    return true;
}

template <class Traits>
bool NativeLo(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    if (self == nullptr) {
        return false;
    }
    // Always the unsigned low word, whatever the signedness: an int64 -1 gives 4294967295.
    args.rval().setNumber(static_cast<uint32_t>(self->GetValue()));
    return true;
}

// The whole 64-bit value as a BigInt, so that no digit is lost to a double.
template <class Traits>
bool NativeToBigInt(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeIntegerT<Traits>* self = ThisInteger<Traits>(cx, args);
    if (self == nullptr) {
        return false;
    }
    JS::BigInt* big = JS::NumberToBigInt(cx, self->GetValue());
    if (big == nullptr) {
        return false;
    }
    args.rval().setBigInt(big);
    return true;
}

template <class Traits>
const JSFunctionSpec* IntegerFunctions() {
    // Both tables are static per instantiation. The 64-bit types also get toInt64 or toUInt64
    // (named by signedness), Hi and Lo; "long" is 32-bit and gets only the common six.
    static const JSFunctionSpec kCommon[] = {JS_FN("toString", &NativeToString<Traits>, 0, 0),
                                             JS_FN("equal", &NativeEqual<Traits>, 1, 0),
                                             JS_FN("setValue", &NativeSetValue<Traits>, 1, 0),
                                             JS_FN("toLong", &NativeToLong<Traits>, 0, 0),
                                             JS_FN("fromString", &NativeFromString<Traits>, 1, 0),
                                             JS_FN("getPointer", &NativeGetPointer<Traits>, 0, 0),
                                             JS_FS_END};
    static const JSFunctionSpec kWide[] = {
        JS_FN("toString", &NativeToString<Traits>, 0, 0),
        JS_FN("equal", &NativeEqual<Traits>, 1, 0),
        JS_FN("setValue", &NativeSetValue<Traits>, 1, 0),
        JS_FN("toLong", &NativeToLong<Traits>, 0, 0),
        JS_FN("fromString", &NativeFromString<Traits>, 1, 0),
        JS_FN("getPointer", &NativeGetPointer<Traits>, 0, 0),
        JS_FN(std::is_signed<typename Traits::ValueType>::value ? "toInt64" : "toUInt64",
              &NativeToBigInt<Traits>, 0, 0),
        JS_FN("Hi", &NativeHi<Traits>, 0, 0),
        JS_FN("Lo", &NativeLo<Traits>, 0, 0),
        JS_FS_END};
    // Only the two 64-bit type ids take the wide table.
    return Traits::TYPE_ID == VALUE_TYPE_INT64 || Traits::TYPE_ID == VALUE_TYPE_UINT64 ? kWide
                                                                                       : kCommon;
}

}  // namespace

// One class per instantiation, named by JS_CLASS_NAME; ThisInteger checks objects against it, so
// an int16 object is refused by the natives of int32.
template <class Traits>
const JSClass CDataTypeIntegerT<Traits>::s_jsClass = {
    Traits::JS_CLASS_NAME,
    JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,
    JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT,
    JS_NULL_OBJECT_OPS};

template <class Traits>
CDataTypeIntegerT<Traits>::CDataTypeIntegerT(CMarkupvm* engine)
    : CDataTypeInteger(engine, Traits::TYPE_ID, Traits::TYPE_NAME), m_value(0) {}

template <class Traits>
void CDataTypeIntegerT<Traits>::Reset() {
    // Zeroes the number, then lets the base reset its own state.
    m_value = 0;
    CValueObject::Reset();
}

template <class Traits>
JSObject* CDataTypeIntegerT<Traits>::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, IntegerFunctions<Traits>(), this);
}

template <class Traits>
CValueObject* CDataTypeIntegerT<Traits>::Clone() {
    return CloneByCopy(this, Traits::TYPE_ID);
}

template <class Traits>
void CDataTypeIntegerT<Traits>::Copy(CDataTypeIntegerT* other) {
    if (other == nullptr) {
        return;
    }
    m_value = other->m_value;
    CopyAttributes(other);
}

template <class Traits>
typename CDataTypeIntegerT<Traits>::ValueType CDataTypeIntegerT<Traits>::ReadFrom(
    CDataTypeInteger* other) {
    // "long" reads through GetLong. The other types switch on their width, positive for signed and
    // negative for unsigned: a uint16 gives -2 and reads GetUInt16, so an int8 -1 reads as 65535.
    if (Traits::TYPE_ID == VALUE_TYPE_LONG) {
        return static_cast<ValueType>(other->GetLong());
    }
    const int width = static_cast<int>(sizeof(ValueType));
    switch (std::is_signed<ValueType>::value ? width : -width) {
        case 1:
            return static_cast<ValueType>(other->GetInt8());
        case 2:
            return static_cast<ValueType>(other->GetInt16());
        case 4:
            return static_cast<ValueType>(other->GetInt32());
        case 8:
            return static_cast<ValueType>(other->GetInt64());
        case -1:
            return static_cast<ValueType>(other->GetUInt8());
        case -2:
            return static_cast<ValueType>(other->GetUInt16());
        case -4:
            return static_cast<ValueType>(other->GetUInt32());
        default:
            return static_cast<ValueType>(other->GetUInt64());
    }
}

template <class Traits>
bool CDataTypeIntegerT<Traits>::Equal(CValueObject* other) {
    // Only integers compare, with the other read at this type's width, so the result depends on
    // which side asks: an int8 44 equals an int32 300, since GetInt8 of 300 is 44, but the int32
    // 300 does not equal the int8 44.
    if (other == nullptr || !other->IsDataType() ||
        !static_cast<CDataTypeBase*>(other)->IsInteger()) {
        return false;
    }
    return ReadFrom(static_cast<CDataTypeInteger*>(other)) == m_value;
}

template <class Traits>
int CDataTypeIntegerT<Traits>::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A null source is accepted and leaves the value unchanged.
    if (other->GetTypeId() == VALUE_TYPE_NULL) {
        return AW_OK;
    }
    // Untyped variables convert through their own 32-bit reading; a kind that
    // holds no number (void, params, object) is refused.
    if (other->GetTypeId() == VALUE_TYPE_VARIABLE) {
        CDataTypeVariable* variable = dynamic_cast<CDataTypeVariable*>(other);
        if (variable == nullptr || !variable->HoldsScalar()) {
            return AW_ERROR_FAILURE;
        }
        // SetLong sign-extends into wider types: a variable reading -1 makes a uint64 hold
        // 18446744073709551615.
        SetLong(variable->GetLong());
        return AW_OK;
    }
    if (other->IsDataType() && static_cast<CDataTypeBase*>(other)->IsInteger()) {
        // Any other integer is read at this type's width; other data types fail.
        m_value = ReadFrom(static_cast<CDataTypeInteger*>(other));
        return AW_OK;
    }
    return AW_ERROR_FAILURE;
}

template <class Traits>
int CDataTypeIntegerT<Traits>::StreamTo(CValueByteStream& stream) {
    // STREAM_WIDTH is at most 8, so this buffer holds every type. "long" streams 4 bytes here but
    // writes 8 into byte buffers.
    unsigned char bytes[8];
    PutBigEndian(static_cast<uint64_t>(m_value), bytes, Traits::STREAM_WIDTH);
    WriteStreamBytes(stream, bytes, Traits::STREAM_WIDTH);
    return AW_OK;
}

template <class Traits>
int CDataTypeIntegerT<Traits>::StreamFrom(CValueByteStream& stream) {
    unsigned char bytes[8];
    // On a failed read the code is returned and the value is kept. The width equals the type's
    // size, so the final cast restores the sign: FF read into an int8 gives -1.
    int rv = ReadStreamBytes(stream, bytes, Traits::STREAM_WIDTH);
    if (rv != AW_OK) {
        return rv;
    }
    m_value = static_cast<ValueType>(GetBigEndian(bytes, Traits::STREAM_WIDTH));
    return AW_OK;
}

template <class Traits>
CAWString CDataTypeIntegerT<Traits>::ToString() {
    char text[32];
    // Signed types print through int64 and unsigned ones through uint64, so an int8 -1 prints "-1"
    // and a uint8 255 prints "255"; 32 bytes hold the longest 64-bit number.
    if (std::is_signed<ValueType>::value) {
        snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(m_value));
    } else {
        snprintf(text, sizeof(text), "%" PRIu64, static_cast<uint64_t>(m_value));
    }
    return CAWString(text);
}

template <class Traits>
uint64_t CDataTypeIntegerT<Traits>::Hash() {
    // The bytes are taken least significant first on any host, sizeof(ValueType) of them, so the
    // same number hashes over different byte strings at different widths: a uint8 1 hashes one
    // byte, a uint32 1 four.
    unsigned char bytes[sizeof(ValueType)];
    uint64_t v = static_cast<uint64_t>(m_value);
    for (size_t i = 0; i < sizeof(ValueType); ++i) {
        bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    return FnvHash(bytes, sizeof(bytes));
}

template <class Traits>
int CDataTypeIntegerT<Traits>::StreamToByte(CDataTypeBytes* bytes, uint64_t offset) {
    // Fails unless FitsAt accepts BYTE_WIDTH bytes at offset in a buffer of this size.
    if (bytes == nullptr || bytes->GetBuffer() == nullptr ||
        !FitsAt(bytes->GetBufferSize(), offset, Traits::BYTE_WIDTH)) {
        return AW_ERROR_FAILURE;
    }
    // Signed values widen with their sign ("long" fills 8 bytes).
    uint64_t wide = std::is_signed<ValueType>::value
                        ? static_cast<uint64_t>(static_cast<int64_t>(m_value))
                        : static_cast<uint64_t>(m_value);
    // A "long" -1 writes eight FF bytes; an int16 -2 writes FF FE.
    PutBigEndian(wide, bytes->GetBuffer() + offset, Traits::BYTE_WIDTH);
    return AW_OK;
}

template <class Traits>
int CDataTypeIntegerT<Traits>::StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) {
    if (bytes == nullptr || bytes->GetBuffer() == nullptr ||
        !FitsAt(bytes->GetBufferSize(), offset, Traits::BYTE_WIDTH)) {
        return AW_ERROR_FAILURE;
    }
    // "long" reads 8 bytes and keeps the low 32 in the cast: 00 00 00 01 00 00 00 05 gives 5.
    m_value = static_cast<ValueType>(GetBigEndian(bytes->GetBuffer() + offset, Traits::BYTE_WIDTH));
    return AW_OK;
}

// The nine instantiations are built here only; the header's extern declarations stop other files
// from building their own.
template class CDataTypeIntegerT<CInt8Traits>;
template class CDataTypeIntegerT<CInt16Traits>;
template class CDataTypeIntegerT<CInt32Traits>;
template class CDataTypeIntegerT<CInt64Traits>;
template class CDataTypeIntegerT<CUInt8Traits>;
template class CDataTypeIntegerT<CUInt16Traits>;
template class CDataTypeIntegerT<CUInt32Traits>;
template class CDataTypeIntegerT<CUInt64Traits>;
template class CDataTypeIntegerT<CLongTraits>;
