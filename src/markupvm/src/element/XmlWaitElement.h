// The wait element: suspends the running handler until an event with one of
// the awaited names and the same correlation values arrives, or its time-out
// expires.  Its children are the body that runs with the event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "element/XmlElement.h"

class CXmlWait : public CXmlElementT<CXmlWait, XML_ELEMENT_WAIT> {
public:
    // A wait cannot be run synchronously: 40001.
    int Execute(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    // Registers the wait keys and the time-out with the run and answers
    // 40001; the step stays on the wait, from which the run is resumed.
    // 10001 without an engine; the time-out's evaluation failure.
    int ExecBegin(CXmlContext* context) override;
    // After the body: the step after the wait, and the body's context goes.
    int ExecEnd(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

    // The keys the wait registers for these texts (target may be null):
    // per event name "name;transportid;xid[;target]", the transportid "0"
    // when empty.
    static std::vector<std::string> MakeKeys(const std::string& events,
                                             const std::string& transportId, int32_t xid,
                                             const void* target);

    CXmlWait() = default;
    CXmlWait(const CXmlWait& other) = default;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strTransportId;
    std::string m_strEvent;
    std::string m_strXid;
    std::string m_strDialog;
    std::string m_strTimeout = "3000";
    std::string m_strTimeoutGoto;
    std::string m_strDetachClass;
};
