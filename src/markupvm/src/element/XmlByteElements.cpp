/*
 * Executes the byte and message-block elements of a page. append joins two messageblock variables,
 * and bytecpy copies between bytes buffers. bytezero clears a bytes buffer, while byteread and
 * bytewrite move bytes between a bytes variable and a message block. streamtobyte and
 * streamfrombyte have a data value write itself into, or read itself out of, a bytes buffer at an
 * offset. Each Execute reads its operands from its numbered attributes, looks names up among the
 * context's variables and evaluates sizes and offsets as expressions. Anonymous helpers share the
 * lookups and type checks, and each element checks its operands before it moves any data.
 */
#include "element/XmlByteElements.h"

#include <cstring>

#include "element/XmlStreamElements.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeMessageBlock.h"

using namespace XmlStreamSteps;

namespace {

// Takes a std::string so callers can build messages with + and std::to_string, then passes the
// text on as a C string.
void Trace(const std::string& text) {
    MarkupvmTrace(text.c_str());
}

// Prints attribute 1 as the name and attribute 2 as the value, followed by a blank line.
void DumpPair(std::ostream& out, const char* banner, const std::string& first,
              const std::string& second) {
    out << banner << "(name=" << first << "  value=" << second << ")\n\n";
}

// A messageblock variable of append: 0 and the value, else 10001 (traced
// as the steps say).
int FindMessageBlock(CXmlContext* context, const std::string& name, const char* nullTrace,
                     CDataTypeMessageBlock** out) {
    *out = nullptr;
    CValueObject* variable = nullptr;
    // An empty name or a failed lookup returns failure with no trace. nullTrace is traced only
    // when the lookup succeeds but yields no object.
    if (name.empty() || context->FindVariable(name, &variable) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    if (variable == nullptr) {
        Trace(nullTrace);
        return AW_ERROR_FAILURE;
    }
    // The type id is checked first because the static_cast below is only valid for a messageblock
    // value.
    if (variable->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        Trace("only messageblock can write");
        return AW_ERROR_FAILURE;
    }
    *out = static_cast<CDataTypeMessageBlock*>(variable);
    return AW_OK;
}

// The bytes variable of byteread and bytewrite.
int FindBytes(CXmlContext* context, const std::string& name, CDataTypeBytes** out) {
    *out = nullptr;
    if (name.empty()) {
        Trace("no bytes");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    const int found = context->FindVariable(name, &variable);
    // Unlike FindMessageBlock, a failed lookup hands back the lookup's own code rather than the
    // generic failure.
    if (found != AW_OK) {
        Trace(" can not find the datatype");
        return found;
    }
    if (variable == nullptr) {
        Trace("no bytes is null");
        return AW_ERROR_FAILURE;
    }
    if (variable->GetTypeId() != VALUE_TYPE_BYTES) {
        Trace("not bytes");
        return AW_ERROR_FAILURE;
    }
    *out = static_cast<CDataTypeBytes*>(variable);
    return AW_OK;
}

// What byteread and bytewrite share up to the move: the buffer, the message
// block (the variable's own when msgblk names one) and the count.
int PrepareMove(CXmlContext* context, const std::string& bytesName, const std::string& msgblk,
                const std::string& size, const char* noSizeTrace, ScratchBlock& scratch,
                CDataTypeBytes** bytes, CDataTypeMessageBlock** block, uint32_t& count) {
    const int found = FindBytes(context, bytesName, bytes);
    if (found != AW_OK) {
        return found;
    }
    // scratch comes from the caller, so whatever ResolveMessageBlock keeps in it stays alive while
    // the caller goes on using block.
    if (msgblk.empty() || ResolveMessageBlock(context, msgblk, scratch, block) != AW_OK) {
        Trace("no messageblock");
        return AW_ERROR_FAILURE;
    }
    if (size.empty()) {
        Trace(noSizeTrace);
        return AW_ERROR_FAILURE;
    }
    CDataTypeUInt32 length(context->GetContextEngine());
    if (context->Evaluate(size, &length) != AW_OK) {
        Trace("no length data type");
        return AW_ERROR_FAILURE;
    }
    count = length.GetUInt32();
    // A zero count skips the space check and is left to the caller. Otherwise the buffer must hold
    // the whole count: a count of 20 with a 16-byte buffer fails and traces both numbers.
    if (count != 0 && (*bytes)->GetBufferSize() < count) {
        Trace("not enough space, length=" + std::to_string(count) +
              ",buffersize = " + std::to_string((*bytes)->GetBufferSize()));
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

// The variable and bytes buffer of streamtobyte and streamfrombyte, and the
// offset; 10001 when one is missing.
int PrepareStream(CXmlContext* context, const std::string& var, const std::string& bytesName,
                  const std::string& index, CDataTypeBase** value, CDataTypeBytes** bytes,
                  uint64_t& offset) {
    CValueObject* variable = nullptr;
    // Every failure to find the value or the buffer returns without a trace. The value must be a
    // data type and the buffer a bytes value, since the casts below rely on both.
    if (var.empty() || context->FindVariable(var, &variable) != AW_OK || variable == nullptr ||
        !variable->IsDataType()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* buffer = nullptr;
    if (bytesName.empty() || context->FindVariable(bytesName, &buffer) != AW_OK ||
        buffer == nullptr || buffer->GetTypeId() != VALUE_TYPE_BYTES) {
        return AW_ERROR_FAILURE;
    }
    if (index.empty()) {
        Trace("no length ");
        return AW_ERROR_FAILURE;
    }
    // The index is evaluated as a signed long before it is narrowed to the offset.
    CDataTypeLong at(context->GetContextEngine());
    if (context->Evaluate(index, &at) != AW_OK) {
        Trace("no length data type");
        return AW_ERROR_FAILURE;
    }
    // A negative index is a large offset, which no buffer holds.
    offset = static_cast<uint32_t>(at.GetLong());
    *value = static_cast<CDataTypeBase*>(variable);
    *bytes = static_cast<CDataTypeBytes*>(buffer);
    return AW_OK;
}

}  // namespace

int CXmlAppend::Dump(unsigned level, std::ostream& out) {
    // Indents by nesting level and then prints the pair under this element's banner; the other two
    // Dump methods use the same layout.
    DumpIndent(level, out);
    DumpPair(out, "Begin Dump CXmlAppend:  ", Attr(1), Attr(2));
    return AW_OK;
}

int CXmlStreamToByte::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    DumpPair(out, "Begin Dump CXmlStreamToByte:  ", Attr(1), Attr(2));
    return AW_OK;
}

int CXmlStreamFromByte::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    DumpPair(out, "Begin Dump CXmlStreamFromByte:  ", Attr(1), Attr(2));
    return AW_OK;
}

int CXmlAppend::Execute(CXmlContext* context) {
    // Without an engine no variable can be looked up, so the element fails at once.
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeMessageBlock* target = nullptr;
    // Attribute 1 names the target and attribute 2 the source; both must be messageblock
    // variables.
    if (FindMessageBlock(context, Attr(1), "Write can not find the name variable", &target) !=
        AW_OK) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeMessageBlock* source = nullptr;
    if (FindMessageBlock(context, Attr(2), "Write can not find the value variable", &source) !=
        AW_OK) {
        return AW_ERROR_FAILURE;
    }
    // A source without a block fails even when the target has no block either, because this check
    // comes first.
    if (source->GetMessageBlock() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A target without a block has nothing to append to, so append succeeds without doing
    // anything.
    if (target->GetMessageBlock() == nullptr) {
        return AW_OK;
    }
    // The target gets its own copy of the source's bytes: the source keeps
    // its chain and positions, and neither value writes into the other's data.
    return target->Append(source->GetMessageBlock()) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
}

int CXmlBytecpy::Execute(CXmlContext* context) {
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Attribute 1 names the destination bytes variable, attribute 2 the source and attribute 3 the
    // byte count.
    const std::string& dst = Attr(1);
    const std::string& src = Attr(2);
    const std::string& size = Attr(3);
    if (dst.empty()) {
        Trace("no dst");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    const int found = context->FindVariable(dst, &variable);
    if (found != AW_OK) {
        Trace("no dst type");
        // A failed destination lookup returns the lookup's own code.
        return found;
    }
    if (variable == nullptr) {
        Trace("no dst is null");
        return AW_ERROR_FAILURE;
    }
    if (variable->GetTypeId() != VALUE_TYPE_BYTES) {
        Trace("no dst is no bytes");
        return AW_ERROR_FAILURE;
    }
    CDataTypeBytes* target = static_cast<CDataTypeBytes*>(variable);
    if (src.empty()) {
        Trace("no src ");
        return AW_ERROR_FAILURE;
    }
    CDataTypeBytes from(context->GetContextEngine());
    // The source's bytes as they are, whatever their declared size: the
    // bytes value's own Assign copies only into a buffer of that size.
    CValueObject* named = nullptr;
    // A source that names a bytes variable is copied whole. Anything else is evaluated as an
    // expression into a bytes value, and only that evaluation failing is a source error.
    if (context->FindVariable(src, &named) == AW_OK && named != nullptr &&
        named->GetTypeId() == VALUE_TYPE_BYTES) {
        from.Copy(static_cast<CDataTypeBytes*>(named));
    } else if (context->Evaluate(src, &from) != AW_OK) {
        Trace("no src data type, src name=" + src);
        return AW_ERROR_FAILURE;
    }
    if (size.empty()) {
        Trace("no src ");
        return AW_ERROR_FAILURE;
    }
    CDataTypeLong length(context->GetContextEngine());
    if (context->Evaluate(size, &length) != AW_OK) {
        Trace("no length data type");
        return AW_ERROR_FAILURE;
    }
    const int64_t n = length.GetLong();
    // A zero length succeeds before the buffer checks, so it passes even when either buffer is
    // null.
    if (n == 0) {
        return AW_OK;
    }
    if (target->GetBuffer() == nullptr || from.GetBuffer() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A negative length turns into a huge unsigned value here and fails this check; -1, for
    // example, compares as 2^64-1.
    if (static_cast<uint64_t>(n) > from.GetBufferSize()) {
        Trace("length error, cpy length=" + std::to_string(n) +
              ",but src buffer size is=" + std::to_string(from.GetBufferSize()));
        return AW_ERROR_FAILURE;
    }
    uint64_t copied = static_cast<uint64_t>(n);
    // The copy is clamped to the destination's size instead of failing: a length of 10 from a
    // 16-byte source into an 8-byte destination copies 8 bytes.
    if (copied > target->GetBufferSize()) {
        copied = target->GetBufferSize();
    }
    memmove(target->GetBuffer(), from.GetBuffer(), copied);
    return AW_OK;
}

int CXmlByteZero::Execute(CXmlContext* context) {
    // Only attribute 1 is used, and an empty name fails without a trace.
    if (Attr(1).empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    const int found = context->FindVariable(Attr(1), &variable);
    // A failed lookup returns the lookup's own code.
    if (found != AW_OK) {
        return found;
    }
    if (variable == nullptr) {
        Trace("no data type");
        return AW_ERROR_FAILURE;
    }
    if (variable->GetTypeId() != VALUE_TYPE_BYTES) {
        Trace("not bytes data type");
        return AW_ERROR_FAILURE;
    }
    static_cast<CDataTypeBytes*>(variable)->Zero();
    return AW_OK;
}

int CXmlByteReadFromMsgBlk::Execute(CXmlContext* context) {
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // scratch lives in this frame for as long as block is used.
    ScratchBlock scratch;
    CDataTypeBytes* bytes = nullptr;
    CDataTypeMessageBlock* block = nullptr;
    uint32_t count = 0;
    // Attribute 1 names the bytes variable, attribute 2 the message block and attribute 3 the
    // count. A failure code from the preparation is returned unchanged.
    const int prepared = PrepareMove(context, Attr(1), Attr(2), Attr(3), "no length ", scratch,
                                     &bytes, &block, count);
    if (prepared != AW_OK) {
        return prepared;
    }
    // A zero count is a traced success and reads nothing.
    if (count == 0) {
        Trace("length is 0");
        return AW_OK;
    }
    size_t read = 0;
    // A short read is a failure even when ReadData itself succeeds: if it reports 5 of 8 bytes
    // read, the element fails.
    if (block->ReadData(bytes->GetBuffer(), count, read) != AW_OK || read != count) {
        Trace("ReadMessageBlockData error");
        return AW_ERROR_FAILURE;
    }
    // The block is passed to RewindWhenDrained only after a full read.
    RewindWhenDrained(block);
    return AW_OK;
}

int CXmlByteWriteToMsgBlk::Execute(CXmlContext* context) {
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    ScratchBlock scratch;
    CDataTypeBytes* bytes = nullptr;
    CDataTypeMessageBlock* block = nullptr;
    uint32_t count = 0;
    // Takes the same operands as byteread but moves the other way: count bytes from the start of
    // the buffer into the block.
    const int prepared =
        PrepareMove(context, Attr(1), Attr(2), Attr(3), "no src ", scratch, &bytes, &block, count);
    if (prepared != AW_OK) {
        return prepared;
    }
    if (count == 0) {
        Trace("length is 0");
        return AW_OK;
    }
    size_t written = 0;
    // A short write counts as a failure, just like a short read.
    if (block->WriteData(bytes->GetBuffer(), count, written) != AW_OK || written != count) {
        Trace("WriteMessageBlockData error");
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CXmlStreamToByte::Execute(CXmlContext* context) {
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeBase* value = nullptr;
    CDataTypeBytes* bytes = nullptr;
    uint64_t offset = 0;
    // Attribute 1 names the value, attribute 2 the bytes buffer and attribute 3 the offset
    // expression. The value's own StreamToByte does the writing, and its code is returned as it
    // is.
    const int prepared = PrepareStream(context, Attr(1), Attr(2), Attr(3), &value, &bytes, offset);
    if (prepared != AW_OK) {
        return prepared;
    }
    return value->StreamToByte(bytes, offset);
}

int CXmlStreamFromByte::Execute(CXmlContext* context) {
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeBase* value = nullptr;
    CDataTypeBytes* bytes = nullptr;
    uint64_t offset = 0;
    // Mirrors streamtobyte: the value fills itself from the buffer at the offset through
    // StreamFromByte.
    const int prepared = PrepareStream(context, Attr(1), Attr(2), Attr(3), &value, &bytes, offset);
    if (prepared != AW_OK) {
        return prepared;
    }
    return value->StreamFromByte(bytes, offset);
}
