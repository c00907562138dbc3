// operator: computes into an existing variable without a script: a copy of
// another variable, the equality of two variables into a boolean, or a 64-bit
// unsigned integer operation of two operands into a uint64.
#pragma once

#include "element/XmlLeafElement.h"

class CXmlOperator : public CXmlLeafElementT<CXmlOperator, XML_ELEMENT_OPERATOR, 5> {
public:
    static constexpr const char* kFailureTrace = "operator element exec error";
    int Execute(CXmlContext* context) override;
    // The operation only; children are not run.
    int Run(CXmlContext* context) override { return Execute(context); }
    int Dump(unsigned level, std::ostream& out) override;

private:
    int Assignment(CXmlContext* context);
    int Equal(CXmlContext* context);
    int Integer(CXmlContext* context);
};
