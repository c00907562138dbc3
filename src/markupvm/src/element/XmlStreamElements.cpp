/*
 * Runs the message-block stream steps. Each step that takes a message-block text goes through
 * ResolveMessageBlock, which uses a named messageblock variable directly or evaluates the text
 * into a ScratchBlock held in the step's frame and freed when Execute returns. streamto encodes a
 * data variable into its block, streamfrom decodes one out of it, and write and read move bytes
 * between blocks. Each of these four refuses a variable that is the very block it works on.
 * streamfrom and write call RewindWhenDrained after consuming bytes.
 */
#include "element/XmlStreamElements.h"

#include <new>

#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeMessageBlock.h"

namespace {

void Trace(const std::string& text) {
    MarkupvmTrace(text.c_str());
}

void DumpPair(std::ostream& out, const char* banner, const std::string& first,
              const std::string& second) {
    out << banner << "(name=" << first << "  value=" << second << ")\n\n";
}

}  // namespace

namespace XmlStreamSteps {

namespace {

// text evaluated into a message block of the step's own.  Kept out of line:
// the common case, a messageblock variable, then needs no frame for it.
[[gnu::noinline]] int EvaluateMessageBlock(CXmlContext* context, const std::string& text, ScratchBlock& scratch,
                         CDataTypeMessageBlock** out) {
    // nothrow new lets an allocation failure return AW_ERROR_OUT_OF_MEMORY rather than throw;
    // reset replaces any earlier scratch block.
    scratch.reset(new (std::nothrow) CDataTypeMessageBlock(context->GetContextEngine()));
    if (scratch == nullptr) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    // On failure *out stays null, while scratch keeps owning the block until the caller's frame
    // ends.
    const int evaluated = context->Evaluate(text, scratch.get());
    if (evaluated != AW_OK) {
        return evaluated;
    }
    *out = scratch.get();
    return AW_OK;
}

}  // namespace

int ResolveMessageBlock(CXmlContext* context, const std::string& text, ScratchBlock& scratch,
                        CDataTypeMessageBlock** out) {
    *out = nullptr;
    CValueObject* variable = nullptr;
    // A variable of another type is no error: its text is then evaluated as an expression into
    // scratch instead.
    if (context->FindVariable(text, &variable) == AW_OK && variable != nullptr &&
        variable->GetTypeId() == VALUE_TYPE_MESSAGEBLOCK) {
        *out = static_cast<CDataTypeMessageBlock*>(variable);
        return AW_OK;
    }
    return EvaluateMessageBlock(context, text, scratch, out);
}

void RewindWhenDrained(CDataTypeMessageBlock* block) {
    CAWMessageBlock* chain = block->GetMessageBlock();
    // For example, a chain with 10 bytes written and all 10 read has chained length 0 and is
    // rewound; with 3 unread, nothing changes.
    if (chain != nullptr && chain->GetChainedLength() == 0) {
        chain->RewindChained();
    }
}

}  // namespace XmlStreamSteps

using namespace XmlStreamSteps;

int CXmlStreamTo::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    // Attr(1) is dumped as the name and Attr(2) as the value.
    DumpPair(out, "Begin Dump CXmlStreamTo:  ", Attr(1), Attr(2));
    return AW_OK;
}

int CXmlStreamFrom::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    DumpPair(out, "Begin Dump CXmlStreamFrom:  ", Attr(1), Attr(2));
    return AW_OK;
}

int CXmlWrite::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    DumpPair(out, "Begin Dump CXmlWrite:  ", Attr(1), Attr(2));
    return AW_OK;
}

int CXmlRead::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    DumpPair(out, "Begin Dump CXmlRead:  ", Attr(1), Attr(2));
    return AW_OK;
}

int CXmlStreamTo::Execute(CXmlContext* context) {
    ScratchBlock scratch;
    CDataTypeMessageBlock* target = nullptr;
    // An empty first attribute leaves target null; the step then only checks the variable and
    // returns AW_OK without encoding anything.
    if (!Attr(1).empty()) {
        const int resolved = ResolveMessageBlock(context, Attr(1), scratch, &target);
        if (resolved != AW_OK) {
            return resolved;
        }
    }
    CValueObject* variable = nullptr;
    if (!Attr(2).empty()) {
        const int found = context->FindVariable(Attr(2), &variable);
        if (found != AW_OK) {
            return found;
        }
    }
    // A block encoded into itself would read the bytes it is writing.
    if (variable == nullptr || !variable->IsDataType() || variable == target) {
        return AW_ERROR_FAILURE;
    }
    // A block without a chain is skipped with AW_OK, and EncodeValue's own result is ignored.
    if (target != nullptr && target->GetMessageBlock() != nullptr) {
        target->EncodeValue(static_cast<CDataTypeBase*>(variable));
    }
    return AW_OK;
}

int CXmlStreamFrom::Execute(CXmlContext* context) {
    ScratchBlock scratch;
    CDataTypeMessageBlock* source = nullptr;
    // result stays AW_ERROR_FAILURE only when both attributes are empty; either attribute present
    // turns it to AW_OK, even when nothing is decoded.
    int result = AW_ERROR_FAILURE;
    if (!Attr(1).empty()) {
        // Unlike streamto, the resolution's own code is replaced with AW_ERROR_FAILURE.
        if (ResolveMessageBlock(context, Attr(1), scratch, &source) != AW_OK) {
            return AW_ERROR_FAILURE;
        }
        result = AW_OK;
    }
    CValueObject* variable = nullptr;
    if (!Attr(2).empty()) {
        if (context->FindVariable(Attr(2), &variable) != AW_OK) {
            return AW_ERROR_FAILURE;
        }
        result = AW_OK;
    }
    if (variable != nullptr && variable == source) {
        return AW_ERROR_FAILURE;
    }
    if (variable != nullptr && variable->IsDataType() && source != nullptr &&
        source->GetMessageBlock() != nullptr) {
        source->DecodeValue(static_cast<CDataTypeBase*>(variable));
        // Rewound after decoding, so that a fully consumed variable block refills from the front
        // of its storage.
        RewindWhenDrained(source);
    }
    return result;
}

int CXmlWrite::Execute(CXmlContext* context) {
    if (context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (Attr(1).empty()) {
        Trace("no name");
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    if (context->FindVariable(Attr(1), &variable) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    if (variable == nullptr) {
        Trace("Write can not find the name variable");
        return AW_ERROR_FAILURE;
    }
    // Only the destination must be a messageblock variable; the source text may be any expression.
    if (variable->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        Trace("only messageblock can write");
        return AW_ERROR_FAILURE;
    }
    ScratchBlock scratch;
    CDataTypeMessageBlock* source = nullptr;
    // A successful resolution leaves source non-null; a source block without a chain, or one that
    // is the destination itself, fails.
    if (Attr(2).empty() || ResolveMessageBlock(context, Attr(2), scratch, &source) != AW_OK ||
        source->GetMessageBlock() == nullptr || source == variable) {
        return AW_ERROR_FAILURE;
    }
    // WriteFrom's code is the step's result, and the source chain is checked again before the
    // rewind.
    const int written = static_cast<CDataTypeMessageBlock*>(variable)->WriteFrom(source);
    if (source->GetMessageBlock() != nullptr) {
        RewindWhenDrained(source);
    }
    return written;
}

int CXmlRead::Execute(CXmlContext* context) {
    if (context->GetContextEngine() == nullptr || Attr(1).empty()) {
        return AW_ERROR_FAILURE;
    }
    ScratchBlock scratch;
    CDataTypeMessageBlock* source = nullptr;
    const int resolved = ResolveMessageBlock(context, Attr(1), scratch, &source);
    if (resolved != AW_OK) {
        return resolved;
    }
    CValueObject* variable = nullptr;
    // The destination must be an existing messageblock variable; unlike write, no check is made
    // that it differs from the source.
    if (Attr(2).empty() || context->FindVariable(Attr(2), &variable) != AW_OK ||
        variable == nullptr || variable->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        return AW_ERROR_FAILURE;
    }
    // ReadTo's code is returned, and the source is not rewound here.
    return source->ReadTo(variable);
}

int CXmlMessageBlockSrc::ExecBegin(CXmlContext* context) {
    CValueObject* variable = nullptr;
    // A missing src or a failed lookup clears the next step; a variable of the wrong type fails
    // without clearing it.
    if (m_strSrc.empty() || context->FindVariable(m_strSrc, &variable) != AW_OK) {
        context->SetNextStep(nullptr, nullptr);
        return AW_ERROR_FAILURE;
    }
    if (variable == nullptr || variable->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
        return AW_ERROR_FAILURE;
    }
    // m_pBlock is replaced on each successful entering and left unchanged on failure.
    m_pBlock = static_cast<CDataTypeMessageBlock*>(variable)->GetMessageBlock();
    return SetXIatBegin(context);
}
