// The message-block value ("messageblock", 5): a chain of bytes that pages
// and scripts hold, fill, drain and encode other values into.  The chain is
// the value's own: every block in it was made by the value, with data no
// other value or caller writes into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/DataTypeBase.h"

class CDataTypeMessageBlock : public CDataTypeBase {
public:
    explicit CDataTypeMessageBlock(CMarkupvm* engine);
    ~CDataTypeMessageBlock() override;

    void Reset() override;
    void Clear() override { DestroyChain(); }
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    int Assign(CValueObject* other) override;

    // The raw readable bytes; writing consumes them from the value.
    int StreamTo(CValueByteStream& stream) override;
    // Fills the free space behind the readable bytes; 10001 and nothing
    // changed when the stream cannot give that many bytes.
    int StreamFrom(CValueByteStream& stream) override;
    uint64_t GetStreamSize() override;

    virtual void Copy(CDataTypeMessageBlock* other);

    CAWMessageBlock* GetMessageBlock() const { return m_pChain; }
    // Links a copy of chain (readable bytes and free space of each block)
    // behind the held chain; chain stays its owner's.  10001 for null or when
    // memory runs out (nothing changed then).
    int Append(CAWMessageBlock* chain);
    // Installs head as the held chain, no copy and no release of the chain
    // held before; head must be a chain of this value or a chain the value
    // may own and destroy.
    void SetMessageBlock(CAWMessageBlock* head) { m_pChain = head; }
    // Drops the emptied blocks at the front of the chain.
    void ReclaimGarbage();

    // Up to n readable bytes into buffer (advancing); count gets how many.
    // 10013 when fewer were there, 10001 without a chain.
    int ReadData(void* buffer, size_t n, size_t& count);
    // Writes into the free space behind the readable bytes, across blocks.
    // 10013 when not all fit, 10001 without a chain.
    int WriteData(const void* buffer, size_t n, size_t& count);
    // Moves as many bytes as other has room for from this value into other.
    int ReadTo(CValueObject* other);
    // Moves as many of other's bytes as this value has room for into it.
    int WriteFrom(CValueObject* other);
    // Encodes value's stream form into the free space; 0, or 10001 when the
    // stream failed (what did fit stays written).  Without a chain 10001.
    int EncodeValue(CDataTypeBase* value);
    // Decodes value's stream form from the readable bytes; the value's own
    // answer, or 10001 when the stream failed.  Without a chain 10001.
    int DecodeValue(CDataTypeBase* value);
    int CopyToBytes(CDataTypeBytes* bytes, uint64_t offset);
    int FillFromBytes(CDataTypeBytes* bytes, uint64_t offset);

    // The free space behind the last readable byte: what a write can fill
    // without putting bytes out of order.
    size_t GetWritableSpace() const;

    static const JSClass s_jsClass;

private:
    void DestroyChain();
    // The block where writing continues: the last block with readable bytes
    // (the head when none has any).
    CAWMessageBlock* WriteStart() const;

    CAWMessageBlock* m_pChain;
};
