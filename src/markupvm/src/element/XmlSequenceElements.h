// The sequence operations on container variables: pushback, popfront, back,
// front, pop, top, push, size, empty and erase.
#pragma once

#include "element/XmlContainerElements.h"

// pushback and popfront: no container kind implements PushBack or PopFront
// (they answer 10004), so pushback changes nothing (the value it built is
// released) and popfront fails.
class CXmlPushBack : public CXmlLeafElementT<CXmlPushBack, XML_ELEMENT_PUSH_BACK, 2> {
public:
    // The failure text is a compile-time class constant, so it can be named through the class type
    // without an instance; each class in this file follows this same shape of one text and one
    // Execute override.
    static constexpr const char* kFailureTrace = "pushback element exec error";
    int Execute(CXmlContext* context) override;
};

// popfront is declared exactly as pushback is, with 2 as the last template argument.
class CXmlPopFront : public CXmlLeafElementT<CXmlPopFront, XML_ELEMENT_POP_FRONT, 2> {
public:
    static constexpr const char* kFailureTrace = "popfront element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlBack : public CXmlLeafElementT<CXmlBack, XML_ELEMENT_BACK, 2> {
public:
    static constexpr const char* kFailureTrace = "back element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlFront : public CXmlLeafElementT<CXmlFront, XML_ELEMENT_FRONT, 2> {
public:
    static constexpr const char* kFailureTrace = "front element exec error";
    int Execute(CXmlContext* context) override;
};

// pop is the one class here declared with 1 as the last template argument; every other class in
// this file has 2.
class CXmlPop : public CXmlLeafElementT<CXmlPop, XML_ELEMENT_POP, 1> {
public:
    static constexpr const char* kFailureTrace = "pop element exec error";
    int Execute(CXmlContext* context) override;
};

// top, push, size, empty and erase each pair their own failure text with an Execute override and
// nothing else, so what they do rests entirely on their Execute bodies.
class CXmlTop : public CXmlLeafElementT<CXmlTop, XML_ELEMENT_TOP, 2> {
public:
    static constexpr const char* kFailureTrace = "top element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlPush : public CXmlLeafElementT<CXmlPush, XML_ELEMENT_PUSH, 2> {
public:
    static constexpr const char* kFailureTrace = "push element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlSize : public CXmlLeafElementT<CXmlSize, XML_ELEMENT_SIZE, 2> {
public:
    static constexpr const char* kFailureTrace = "size element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlEmpty : public CXmlLeafElementT<CXmlEmpty, XML_ELEMENT_EMPTY, 2> {
public:
    static constexpr const char* kFailureTrace = "empty element exec error";
    int Execute(CXmlContext* context) override;
};

class CXmlErase : public CXmlLeafElementT<CXmlErase, XML_ELEMENT_ERASE, 2> {
public:
    static constexpr const char* kFailureTrace = "erase element exec error";
    int Execute(CXmlContext* context) override;
};
