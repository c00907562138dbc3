// The byte elements: append (a message block onto a messageblock variable),
// bytecpy and bytezero on bytes buffers, byteread and bytewrite between a
// message block and a bytes buffer, and streamtobyte and streamfrombyte
// (a value's binary form at an index of a bytes buffer).
#pragma once

#include "element/XmlLeafElement.h"

class CXmlAppend : public CXmlLeafElementT<CXmlAppend, XML_ELEMENT_APPEND, 2> {
public:
    static constexpr const char* kFailureTrace = "append element exec error";
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlBytecpy : public CXmlLeafElementT<CXmlBytecpy, XML_ELEMENT_BYTECPY, 3> {
public:
    static constexpr const char* kFailureTrace = "bytecpy element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlByteZero : public CXmlLeafElementT<CXmlByteZero, XML_ELEMENT_BYTE_ZERO, 1> {
public:
    static constexpr const char* kFailureTrace = "bytezero exec begin error";
    int Execute(CXmlContext* context) override;
};

class CXmlByteReadFromMsgBlk
    : public CXmlLeafElementT<CXmlByteReadFromMsgBlk, XML_ELEMENT_BYTE_READ_FROM_MSG_BLK, 3> {
public:
    static constexpr const char* kFailureTrace = "byteread element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlByteWriteToMsgBlk
    : public CXmlLeafElementT<CXmlByteWriteToMsgBlk, XML_ELEMENT_BYTE_WRITE_TO_MSG_BLK, 3> {
public:
    static constexpr const char* kFailureTrace = "bytewrite element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlStreamToByte : public CXmlLeafElementT<CXmlStreamToByte, XML_ELEMENT_STREAM_TO_BYTE, 3> {
public:
    static constexpr const char* kFailureTrace = "streamtobyte element exec error";
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlStreamFromByte
    : public CXmlLeafElementT<CXmlStreamFromByte, XML_ELEMENT_STREAM_FROM_BYTE, 3> {
public:
    static constexpr const char* kFailureTrace = "streamfrombyte element exec error";
    int Execute(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};
