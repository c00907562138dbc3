// The nine integer value types ("int8" ... "uint64" and the 32-bit "long"),
// one template over a traits class, and their abstract base whose accessors
// read and store a number of any width.
#pragma once

#include <cstdint>

#include "values/DataTypeBase.h"

struct JSClass;

// The common base of every integer type; Equal and Assign test IsInteger before casting a value to
// this class.
class CDataTypeInteger : public CDataTypeBase {
public:
    CDataTypeInteger(CMarkupvm* engine, int typeId, const CAWString& typeName)
        : CDataTypeBase(engine, typeId, typeName) {}

    bool IsInteger() override { return true; }

    // A getter answers the value converted to its width: the low bits when
    // narrower, extended by the stored type's signedness when wider.
    virtual int8_t GetInt8() = 0;
    // For example, GetInt16 of an int8 -1 gives -1, GetUInt16 of it gives 65535, and GetInt8 of an
    // int32 300 gives 44.
    virtual int16_t GetInt16() = 0;
    virtual int32_t GetInt32() = 0;
    virtual int64_t GetInt64() = 0;
    virtual uint8_t GetUInt8() = 0;
    virtual uint16_t GetUInt16() = 0;
    virtual uint32_t GetUInt32() = 0;
    virtual uint64_t GetUInt64() = 0;
    // "long" means a 32-bit signed number.
    virtual int32_t GetLong() = 0;
    // A setter stores its argument at the value's width: the low bits when
    // narrower, extended by the setter's signedness when wider.
    virtual void SetUInt64(uint64_t v) = 0;
    // For example, SetUInt32(0xFFFFFFFF) on an int64 stores 4294967295, SetInt32(-1) on it stores
    // -1, and SetInt32(300) on a uint8 stores 44.
    virtual void SetUInt32(uint32_t v) = 0;
    virtual void SetUInt16(uint16_t v) = 0;
    virtual void SetUInt8(uint8_t v) = 0;
    virtual void SetInt64(int64_t v) = 0;
    virtual void SetInt32(int32_t v) = 0;
    virtual void SetInt16(int16_t v) = 0;
    virtual void SetInt8(int8_t v) = 0;
    virtual void SetLong(int32_t v) = 0;
};

// How "fromString" reads its text.
enum EIntegerParse { INTEGER_PARSE_32, INTEGER_PARSE_U32, INTEGER_PARSE_64, INTEGER_PARSE_U64 };

// One class per traits struct. Every accessor is a static_cast of m_value, so reading and storing
// across widths follow the conversions of C++ integers.
template <class Traits>
class CDataTypeIntegerT : public CDataTypeInteger {
public:
    typedef typename Traits::ValueType ValueType;

    explicit CDataTypeIntegerT(CMarkupvm* engine);

    // The number in its own type, with no conversion or attribute change.
    ValueType GetValue() const { return m_value; }
    void SetValue(ValueType value) { m_value = value; }

    void Reset() override;
    // Zeroes only the number, whereas Reset also resets the base.
    void Clear() override { m_value = 0; }
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;

    int StreamFrom(CValueByteStream& stream) override;
    int StreamTo(CValueByteStream& stream) override;
    uint64_t GetStreamSize() override { return Traits::BYTE_WIDTH; }
    CAWString ToString() override;
    // Plain decimal text with no quotes, the same as ToString.
    CAWString ToJson() override { return ToString(); }
    uint64_t Hash() override;
    int StreamToByte(CDataTypeBytes* bytes, uint64_t offset) override;
    int StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) override;

    int8_t GetInt8() override { return static_cast<int8_t>(m_value); }
    int16_t GetInt16() override { return static_cast<int16_t>(m_value); }
    int32_t GetInt32() override { return static_cast<int32_t>(m_value); }
    int64_t GetInt64() override { return static_cast<int64_t>(m_value); }
    uint8_t GetUInt8() override { return static_cast<uint8_t>(m_value); }
    uint16_t GetUInt16() override { return static_cast<uint16_t>(m_value); }
    uint32_t GetUInt32() override { return static_cast<uint32_t>(m_value); }
    uint64_t GetUInt64() override { return static_cast<uint64_t>(m_value); }
    int32_t GetLong() override { return static_cast<int32_t>(m_value); }
    void SetUInt64(uint64_t v) override { m_value = static_cast<ValueType>(v); }
    void SetUInt32(uint32_t v) override { m_value = static_cast<ValueType>(v); }
    void SetUInt16(uint16_t v) override { m_value = static_cast<ValueType>(v); }
    void SetUInt8(uint8_t v) override { m_value = static_cast<ValueType>(v); }
    void SetInt64(int64_t v) override { m_value = static_cast<ValueType>(v); }
    void SetInt32(int32_t v) override { m_value = static_cast<ValueType>(v); }
    void SetInt16(int16_t v) override { m_value = static_cast<ValueType>(v); }
    void SetInt8(int8_t v) override { m_value = static_cast<ValueType>(v); }
    void SetLong(int32_t v) override { m_value = static_cast<ValueType>(v); }

    // Takes the value, then the five attributes, of another value of this class.
    virtual void Copy(CDataTypeIntegerT* other);

    // The other integer read at this type's own width and signedness.
    static ValueType ReadFrom(CDataTypeInteger* other);

    static const JSClass s_jsClass;

private:
    // The only state of its own; every getter, setter, stream and hash works from it.
    ValueType m_value;
};

// STREAM_WIDTH is the byte count of StreamTo and StreamFrom, BYTE_WIDTH the byte count written
// into and read from a byte buffer, and PARSE the parser fromString uses.
struct CInt8Traits {
    typedef int8_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_INT8;
    static const int STREAM_WIDTH = 1;
    static const int BYTE_WIDTH = 1;
    // 8- and 16-bit signed types parse at 32 bits, and the setter keeps the low bits.
    static const int PARSE = INTEGER_PARSE_32;
    static constexpr const char* TYPE_NAME = "int8";
    static constexpr const char* JS_CLASS_NAME = "DataTypeInt8";
};
struct CInt16Traits {
    typedef int16_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_INT16;
    static const int STREAM_WIDTH = 2;
    static const int BYTE_WIDTH = 2;
    static const int PARSE = INTEGER_PARSE_32;
    static constexpr const char* TYPE_NAME = "int16";
    static constexpr const char* JS_CLASS_NAME = "DataTypeInt16";
};
struct CInt32Traits {
    typedef int32_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_INT32;
    static const int STREAM_WIDTH = 4;
    static const int BYTE_WIDTH = 4;
    static const int PARSE = INTEGER_PARSE_32;
    static constexpr const char* TYPE_NAME = "int32";
    static constexpr const char* JS_CLASS_NAME = "DataTypeInt32";
};
struct CInt64Traits {
    typedef int64_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_INT64;
    static const int STREAM_WIDTH = 8;
    static const int BYTE_WIDTH = 8;
    static const int PARSE = INTEGER_PARSE_64;
    static constexpr const char* TYPE_NAME = "int64";
    static constexpr const char* JS_CLASS_NAME = "DataTypeInt64";
};
struct CUInt8Traits {
    typedef uint8_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_UINT8;
    static const int STREAM_WIDTH = 1;
    static const int BYTE_WIDTH = 1;
    // Unsigned types of at most 32 bits parse as unsigned 32-bit text.
    static const int PARSE = INTEGER_PARSE_U32;
    static constexpr const char* TYPE_NAME = "uint8";
    static constexpr const char* JS_CLASS_NAME = "DataTypeUInt8";
};
struct CUInt16Traits {
    typedef uint16_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_UINT16;
    static const int STREAM_WIDTH = 2;
    static const int BYTE_WIDTH = 2;
    static const int PARSE = INTEGER_PARSE_U32;
    static constexpr const char* TYPE_NAME = "uint16";
    static constexpr const char* JS_CLASS_NAME = "DataTypeUInt16";
};
struct CUInt32Traits {
    typedef uint32_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_UINT32;
    static const int STREAM_WIDTH = 4;
    static const int BYTE_WIDTH = 4;
    static const int PARSE = INTEGER_PARSE_U32;
    static constexpr const char* TYPE_NAME = "uint32";
    static constexpr const char* JS_CLASS_NAME = "DataTypeUInt32";
};
struct CUInt64Traits {
    typedef uint64_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_UINT64;
    static const int STREAM_WIDTH = 8;
    static const int BYTE_WIDTH = 8;
    static const int PARSE = INTEGER_PARSE_U64;
    static constexpr const char* TYPE_NAME = "uint64";
    static constexpr const char* JS_CLASS_NAME = "DataTypeUInt64";
};
// "long" is 32 bits; its byte form carries the value sign-extended to 8 bytes.
struct CLongTraits {
    typedef int32_t ValueType;
    static const int TYPE_ID = VALUE_TYPE_LONG;
    static const int STREAM_WIDTH = 4;
    static const int BYTE_WIDTH = 8;
    // Text is parsed at 64 bits and stored through SetInt64, which keeps the low 32: "4294967297"
    // becomes 1.
    static const int PARSE = INTEGER_PARSE_64;
    static constexpr const char* TYPE_NAME = "long";
    static constexpr const char* JS_CLASS_NAME = "DataTypeLong";
};

// The names the rest of the engine uses for the nine instantiations.
typedef CDataTypeIntegerT<CInt8Traits> CDataTypeInt8;
typedef CDataTypeIntegerT<CInt16Traits> CDataTypeInt16;
typedef CDataTypeIntegerT<CInt32Traits> CDataTypeInt32;
typedef CDataTypeIntegerT<CInt64Traits> CDataTypeInt64;
typedef CDataTypeIntegerT<CUInt8Traits> CDataTypeUInt8;
typedef CDataTypeIntegerT<CUInt16Traits> CDataTypeUInt16;
typedef CDataTypeIntegerT<CUInt32Traits> CDataTypeUInt32;
typedef CDataTypeIntegerT<CUInt64Traits> CDataTypeUInt64;
typedef CDataTypeIntegerT<CLongTraits> CDataTypeLong;

// Matches the explicit instantiations at the end of the source file.
extern template class CDataTypeIntegerT<CInt8Traits>;
extern template class CDataTypeIntegerT<CInt16Traits>;
extern template class CDataTypeIntegerT<CInt32Traits>;
extern template class CDataTypeIntegerT<CInt64Traits>;
extern template class CDataTypeIntegerT<CUInt8Traits>;
extern template class CDataTypeIntegerT<CUInt16Traits>;
extern template class CDataTypeIntegerT<CUInt32Traits>;
extern template class CDataTypeIntegerT<CUInt64Traits>;
extern template class CDataTypeIntegerT<CLongTraits>;
