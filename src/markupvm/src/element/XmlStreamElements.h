// The message-block stream elements: streamto encodes a variable into a
// message block, streamfrom decodes one from it, write moves the readable
// bytes of one message block into a messageblock variable, read moves bytes
// out of a message block into a messageblock variable, and messageblocksrc
// picks a messageblock variable's block as the payload of its call.
//
// A message-block text that names a messageblock variable works on that
// variable's own chain, so what is encoded becomes part of it and what is
// decoded or read is consumed from it; any other text is evaluated into a
// message block of the step's own.
#pragma once

#include <memory>
#include <string>

#include "element/XmlLeafElement.h"

class CAWMessageBlock;
class CDataTypeMessageBlock;

namespace XmlStreamSteps {

// A message block the step makes for an expression that names no
// messageblock variable; made only when needed.
typedef std::unique_ptr<CDataTypeMessageBlock> ScratchBlock;

// The message block of text: the named messageblock variable itself, or
// scratch made with text evaluated into it (the evaluation's code on
// failure).
int ResolveMessageBlock(CXmlContext* context, const std::string& text, ScratchBlock& scratch,
                        CDataTypeMessageBlock** out);

// A block whose readable bytes are all consumed starts again from the front
// of its storage, so that a variable used as a buffer keeps its capacity.
void RewindWhenDrained(CDataTypeMessageBlock* block);

}  // namespace XmlStreamSteps

class CXmlStreamTo : public CXmlLeafElementT<CXmlStreamTo, XML_ELEMENT_STREAM_TO, 2> {
public:
    static constexpr const char* kFailureTrace = "streamto element exec error";
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlStreamFrom : public CXmlLeafElementT<CXmlStreamFrom, XML_ELEMENT_STREAM_FROM, 2> {
public:
    static constexpr const char* kFailureTrace = "streamfrom element exec error";
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlWrite : public CXmlLeafElementT<CXmlWrite, XML_ELEMENT_WRITE, 2> {
public:
    static constexpr const char* kFailureTrace = "write element exec error";
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlRead : public CXmlLeafElementT<CXmlRead, XML_ELEMENT_READ, 2> {
public:
    static constexpr const char* kFailureTrace = "read element exec error";
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

// Not a leaf: its children are entered after it captured the block.
class CXmlMessageBlockSrc
    : public CXmlElementT<CXmlMessageBlockSrc, XML_ELEMENT_MESSAGE_BLOCK_SRC> {
public:
    int ExecBegin(CXmlContext* context) override;
    // The block captured on the last entering (not owned; valid while the
    // variable still holds it), or null.
    CAWMessageBlock* GetMessageBlock() const { return m_pBlock; }

protected:
    std::string* GetStringMember(unsigned index) override {
        return index == 1 ? &m_strSrc : nullptr;
    }

private:
    std::string m_strSrc;
    CAWMessageBlock* m_pBlock = nullptr;
};
