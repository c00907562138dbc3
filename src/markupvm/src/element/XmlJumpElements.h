// break and continue: leave or restart the loop (or, for break, the switch)
// around them.
#pragma once

#include "element/XmlElement.h"

class CXmlBreak : public CXmlElementT<CXmlBreak, XML_ELEMENT_BREAK> {
public:
    // Leaves the nearest for, while or switch above: its next sibling, else
    // its parent's end.  10005 when there is none.
    int ExecBegin(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlContinue : public CXmlElementT<CXmlContinue, XML_ELEMENT_CONTINUE> {
public:
    // Starts the next pass of the nearest for or while above: a while tests
    // its condition again; a for moves on to its next value or element and
    // runs its end test.  10005 when there is none.
    int ExecBegin(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};
