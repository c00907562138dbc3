// The branch elements (if, then, elseif, else) and the loops (while, for).
// None acts on its own: each chooses the interpreter's next step.
#pragma once

#include <cstdint>
#include <string>

#include "element/XmlElement.h"

class CValueObject;

class CXmlIf : public CXmlElementT<CXmlIf, XML_ELEMENT_IF> {
public:
    // cond true: the then child when it comes first, else nothing; false: the
    // first elseif or else child, else the first child's next sibling.
    int SetXIatBegin(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    const std::string& GetCond() const { return m_strCond; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strCond;
};

// The body of a true if; leaving it leaves the if.
class CXmlThen : public CXmlElementT<CXmlThen, XML_ELEMENT_THEN> {
public:
    int SetXIatEnd(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlElseIf : public CXmlElementT<CXmlElseIf, XML_ELEMENT_ELSE_IF> {
public:
    int SetXIatBegin(CXmlContext* context) override;
    int SetXIatEnd(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strCond;
};

class CXmlElse : public CXmlElementT<CXmlElse, XML_ELEMENT_ELSE> {
public:
    int SetXIatEnd(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlWhile : public CXmlElementT<CXmlWhile, XML_ELEMENT_WHILE> {
public:
    // The test on entry.
    int SetXIatBegin(CXmlContext* context) override;
    // The test after every pass.
    int SetXIatEnd(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strCond;
};

// The for loop over a container (in), between two iterators (from, to) or
// counting (from, to).  Its position belongs to the run, kept in the running
// context, so runs that pass the same loop do not disturb each other.
class CXmlFor : public CXmlElementT<CXmlFor, XML_ELEMENT_FOR> {
public:
    enum EForm { FORM_CONTAINER, FORM_ITERATOR, FORM_COUNTING };

    // Sets the loop up afresh for this run, then the begin test.
    int ExecBegin(CXmlContext* context) override;
    // Advances the loop variable, then the end test.
    int ExecEnd(CXmlContext* context) override;
    // The begin test: enter the body or leave the loop.
    int SetXIatBegin(CXmlContext* context) override;
    // The end test after a pass.
    int SetXIatEnd(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
    // Forgets the run's loop variable and iterators (a jump into the body
    // leaves the loop unable to go on).
    void ResetLoop(CXmlContext* context);

    void SetVar(const std::string& text) { m_strVar = text.c_str(); }
    void SetFrom(const std::string& text) { m_strFrom = text.c_str(); }
    void SetTo(const std::string& text) { m_strTo = text.c_str(); }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    struct SState;
    SState* GetState(CXmlContext* context);
    // state: the run's state of this loop (null when it has none).
    int Test(CXmlContext* context, bool atBegin, SState* state);
    // When a value the loop walks has been destroyed since the last step:
    // traces, forgets the run's state of the loop and answers true (the
    // caller then leaves the loop).
    bool EndIfGone(CXmlContext* context, SState* state);
    int StartContainer(CXmlContext* context, SState& state);
    int StartIterator(CXmlContext* context, SState& state, CValueObject* variable);
    int StartCounting(CXmlContext* context, SState& state, CValueObject* variable);

    std::string m_strFrom;
    std::string m_strTo;
    std::string m_strVar;
    std::string m_strIn;
};
