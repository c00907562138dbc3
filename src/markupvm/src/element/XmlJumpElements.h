// The elements that change the course of a run other than by branching:
// goto and its label, exit, break and continue (which leave or restart the
// loop, function or handler around them), end (which ends the session) and
// assert (which stops the process with a report).
//
// A jump that leaves the body of a resumed wait also drops the context that
// body runs in, so that a handler looping through a wait keeps one context
// per wait it is in, not one per pass.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlGoto : public CXmlElementT<CXmlGoto, XML_ELEMENT_GOTO> {
public:
    // Goes on at the label of that name in the running handler or scope
    // function, else after the goto.  A for loop the jump leaves is reset.
    // 10008 without a context, 10005 without a session.
    int ExecBegin(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    const std::string& GetLabel() const { return m_strLabel; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strLabel;
};

class CXmlLabel : public CXmlElementT<CXmlLabel, XML_ELEMENT_LABEL> {
public:
    // Enters itself in the label table of scope (not its children).
    int RegisterLabels(CXmlElement* scope) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    const std::string& GetName() const { return m_strName; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strName;
};

class CXmlExit : public CXmlElementT<CXmlExit, XML_ELEMENT_EXIT> {
public:
    // With the onevent flag the run ends at once (40009).  Otherwise the
    // nearest loop is left, or the nearest scope function or handler goes to
    // its end; waits passed on the way give up their bodies' contexts.
    // 10005 when none of them is above.
    int ExecBegin(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    // On only for the text "true" exactly.
    void SetOnEvent(const std::string& text) { m_bOnEvent = text == "true"; }
    bool IsOnEvent() const { return m_bOnEvent; }

private:
    bool m_bOnEvent = false;
};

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

class CXmlEnd : public CXmlElementT<CXmlEnd, XML_ELEMENT_END> {
public:
    // Delivers "~bundleapp.shutdown" to the session at once (not again when
    // the session is already shutting down), then answers 40005: the
    // session ends.
    int ExecBegin(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strRecordFile;
    std::string m_strReason;
};

class CXmlAssert : public CXmlElementT<CXmlAssert, XML_ELEMENT_ASSERT> {
public:
    // Stops the process with the assertion report; does not return.
    int ExecBegin(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};
