/*
 * Holds a byte string as a value and gives it a JavaScript class with natives for reading,
 * comparing, converting and wrapping the text. Every native first recovers the C++ object behind
 * `this` through ThisString and fails when there is none. The text is serialized as a 32-bit
 * big-endian count followed by the bytes. One pair of methods writes it to a CValueByteStream and
 * reads it back; another pair writes it into a bytes value's buffer at an offset and reads it from
 * there. Assign accepts a null value, another string, or a variable that holds a scalar.
 */
#include "values/DataTypeString.h"

#include <cstdlib>
#include <cstring>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeVariable.h"
#include "values/ValueNatives.h"

// The JS class for string values; CreateJSObject builds objects of this class, and ThisString
// checks a call's `this` against it.
const JSClass CDataTypeString::s_jsClass = {
    "DataTypeString",  JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

// Bytes taken from the stream per step while a text is read.
const size_t kStreamChunk = 4096;

// Writes v most significant byte first; for example 0x00000105 becomes the bytes 00 00 01 05.
void PutU32(uint32_t v, unsigned char* out) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

// Inverse of PutU32: rebuilds the value from four bytes, reading the most significant byte first.
uint32_t GetU32(const unsigned char* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Resolves a native call's `this` to its CDataTypeString, checked against s_jsClass and
// VALUE_TYPE_STRING; each native treats a null result as failure and returns false.
constexpr auto ThisString =
    ValueNatives::ThisAs<CDataTypeString, &CDataTypeString::s_jsClass, VALUE_TYPE_STRING>;

bool StringToString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeString* self = ThisString(cx, args);
    if (self == nullptr) {
        return false;
    }
    return ValueNatives::AnswerText(cx, args, self->GetValue());
}

// Converts the argument into a temporary string value through the engine manager and compares the
// two texts byte for byte; when BeginConversion yields no manager, the native returns whatever it
// left in answer.
bool StringEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeString* self = ThisString(cx, args);
    bool answer = false;
    CJSEngineMgr* mgr = ValueNatives::BeginConversion(cx, args, self != nullptr, answer);
    if (mgr == nullptr) {
        return answer;
    }
    // A string value with no engine, living only for this call, that serves as the conversion
    // target.
    CDataTypeString other(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&other))) {
        return false;
    }
    args.rval().setBoolean(other.GetText() == self->GetText());
    return true;
}

bool StringSetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::SetValue(cx, args, ThisString(cx, args));
}

// Parses in base 10 after leading white space and stops at the first non-digit, so "12ab" gives 12
// and "abc" gives 0.
bool StringToLong(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeString* self = ThisString(cx, args);
    if (self == nullptr) {
        return false;
    }
    // The C library's atoi, without its undefined behaviour past the range:
    // glibc's atoi is strtol cut to int.
    long number = strtol(self->GetValue(), nullptr, 10);
    args.rval().setInt32(static_cast<int32_t>(number));
    return true;
}

// Counts bytes, not characters, since the text is never decoded: "abc" answers 3.
bool StringSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeString* self = ThisString(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setNumber(static_cast<uint32_t>(self->GetText().size()));
    return true;
}

// Returns undefined, not an error, when there is no engine or the block cannot be made or filled.
bool StringToMessageBlock(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeString* self = ThisString(cx, args);
    if (self == nullptr) {
        return false;
    }
    args.rval().setUndefined();
    CMarkupvm* engine = self->GetEngine();
    CValueObject* made =
        engine != nullptr ? engine->CreateDataType(VALUE_TYPE_MESSAGEBLOCK) : nullptr;
    if (made == nullptr) {
        return true;
    }
    // The new value belongs to the engine's registry; it copies the text's bytes
    // out of a block that only wraps them.
    CDataTypeMessageBlock* block = static_cast<CDataTypeMessageBlock*>(made);
    const CAWString& text = self->GetText();
    CAWMessageBlock wrap(text.size(), text.data(), CAWMessageBlock::MB_FLAG_EXTERNAL_DATA,
                         text.size());
    // A failed append hands the new block back to the engine, so it does not stay in the registry
    // unused.
    if (block->Append(&wrap) != AW_OK) {
        engine->DestroyDataType(block);
        return true;
    }
    JSObject* obj = block->CreateJSObject(cx);
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    }
    return true;
}

bool StringGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ValueNatives::GetPointer(cx, args, ThisString(cx, args));
}

// Method table installed on each string object; the numbers are the arities JavaScript reports.
const JSFunctionSpec kStringFunctions[] = {JS_FN("toString", StringToString, 0, 0),
                                           JS_FN("equal", StringEqual, 1, 0),
                                           JS_FN("setValue", StringSetValue, 1, 0),
                                           JS_FN("toLong", StringToLong, 0, 0),
                                           JS_FN("size", StringSize, 0, 0),
                                           JS_FN("toMessageBlock", StringToMessageBlock, 0, 0),
                                           JS_FN("getPointer", StringGetPointer, 0, 0),
                                           JS_FS_END};

}  // namespace

// Registers the value under VALUE_TYPE_STRING with the type name "string".
CDataTypeString::CDataTypeString(CMarkupvm* engine)
    : CDataTypeBase(engine, VALUE_TYPE_STRING, "string") {}

CDataTypeString::~CDataTypeString() = default;

// Empties the text before the base reset runs.
void CDataTypeString::Reset() {
    m_strText.clear();
    CValueObject::Reset();
}

JSObject* CDataTypeString::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kStringFunctions, this);
}

CValueObject* CDataTypeString::Clone() {
    return CloneByCopy(this, VALUE_TYPE_STRING);
}

// A null source is ignored; copying from itself skips the text but still copies the attributes.
void CDataTypeString::Copy(CDataTypeString* other) {
    if (other == nullptr) {
        return;
    }
    if (other != this) {
        m_strText = other->m_strText;
    }
    CopyAttributes(other);
}

// Skips the assignment when handed its own text.
void CDataTypeString::SetValue(const CAWString& text) {
    if (&text != &m_strText) {
        m_strText = text;
    }
}

// Only another string value can be equal; a variable holding the same text is not.
bool CDataTypeString::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_STRING) {
        return false;
    }
    return static_cast<CDataTypeString*>(other)->m_strText == m_strText;
}

// A null value leaves the text as it is and succeeds; any type not handled below fails without
// changing the text.
int CDataTypeString::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    switch (other->GetTypeId()) {
        case VALUE_TYPE_NULL:
            return AW_OK;
        case VALUE_TYPE_STRING:
            SetValue(static_cast<CDataTypeString*>(other)->m_strText);
            return AW_OK;
        // Takes the variable's text form from GetString, so a variable holding the long 42 assigns
        // "42".
        case VALUE_TYPE_VARIABLE: {
            CDataTypeVariable* variable = dynamic_cast<CDataTypeVariable*>(other);
            if (variable == nullptr || !variable->HoldsScalar()) {
                return AW_ERROR_FAILURE;
            }
            SetValue(variable->GetString());
            return AW_OK;
        }
        default:
            return AW_ERROR_FAILURE;
    }
}

// Writes the count and then the bytes; an empty text writes only the four count bytes, in line
// with GetStreamSize giving size + 4.
int CDataTypeString::StreamTo(CValueByteStream& stream) {
    // The count field is 32 bits wide; a longer text has no encoding.
    if (m_strText.size() > UINT32_MAX) {
        return AW_ERROR_FAILURE;
    }
    unsigned char count[4];
    PutU32(static_cast<uint32_t>(m_strText.size()), count);
    if (WriteStreamBytes(stream, count, sizeof(count)) == AW_OK && !m_strText.empty()) {
        WriteStreamBytes(stream, m_strText.data(), m_strText.size());
    }
    return AW_OK;
}

// Reads the four-byte count and then that many bytes; a zero count reads nothing and leaves the
// current text as it was.
int CDataTypeString::StreamFrom(CValueByteStream& stream) {
    unsigned char count[4];
    int rv = ReadStreamBytes(stream, count, sizeof(count));
    if (rv != AW_OK) {
        return rv;
    }
    uint32_t n = GetU32(count);
    if (n == 0) {
        return AW_OK;
    }
    char chunk[kStreamChunk];
    // A short text is read in one step into the stack buffer.
    if (n <= kStreamChunk) {
        rv = ReadStreamBytes(stream, chunk, n);
        if (rv != AW_OK) {
            return rv;
        }
        m_strText.assign(chunk, n);
        return AW_OK;
    }
    // The stream does not tell how many bytes it holds, so a long count is
    // never trusted for an allocation: the text grows only as its bytes
    // actually arrive, and a count beyond them fails with the text unchanged.
    CAWString text;
    text.reserve(kStreamChunk);
    uint32_t left = n;
    // For example, a count of 10000 reads steps of 4096, 4096 and 1808 bytes.
    while (left > 0) {
        size_t step = left < kStreamChunk ? left : kStreamChunk;
        rv = ReadStreamBytes(stream, chunk, step);
        if (rv != AW_OK) {
            return rv;
        }
        text.append(chunk, step);
        left -= static_cast<uint32_t>(step);
    }
    // The text is replaced only after every byte has arrived, so a failed read leaves the old text
    // in place.
    m_strText.swap(text);
    return AW_OK;
}

CAWString CDataTypeString::ToJson() {
    CAWString json;
    json.reserve(m_strText.size() + 2);
    json += '"';
    json += m_strText;
    json += '"';
    return json;
}

// Hashes the raw bytes, so two texts that Equal matches always hash alike.
uint64_t CDataTypeString::Hash() {
    return FnvHash(m_strText.data(), m_strText.size());
}

// Needs 4 + length bytes from offset. FitsAt is checked first, so size - offset - 4 cannot wrap.
// With size 16 and offset 8, a 4-byte text fits and a 5-byte text fails; nothing is written on
// failure.
int CDataTypeString::StreamToByte(CDataTypeBytes* bytes, uint64_t offset) {
    if (bytes == nullptr || bytes->GetBuffer() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    uint64_t length = m_strText.size();
    uint64_t size = bytes->GetBufferSize();
    if (length > UINT32_MAX || !FitsAt(size, offset, 4) || length > size - offset - 4) {
        return AW_ERROR_FAILURE;
    }
    unsigned char* at = bytes->GetBuffer() + offset;
    PutU32(static_cast<uint32_t>(length), at);
    if (length != 0) {
        memcpy(at + 4, m_strText.data(), length);
    }
    return AW_OK;
}

// Reads the count at offset and fails, leaving the text unchanged, when the count exceeds the
// bytes that follow. With size 16 and offset 8, at most 4 bytes can be taken.
int CDataTypeString::StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) {
    if (bytes == nullptr || bytes->GetBuffer() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    uint64_t size = bytes->GetBufferSize();
    if (!FitsAt(size, offset, 4)) {
        return AW_ERROR_FAILURE;
    }
    const unsigned char* at = bytes->GetBuffer() + offset;
    uint32_t n = GetU32(at);
    if (n > size - offset - 4) {
        return AW_ERROR_FAILURE;
    }
    m_strText.assign(reinterpret_cast<const char*>(at + 4), n);
    return AW_OK;
}
