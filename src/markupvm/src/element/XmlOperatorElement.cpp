/*
 * Dispatches on the operator attribute. "assignment" copies one named variable into another, and
 * "equal" stores whether two named variables are equal into a boolean variable. Any other text is
 * looked up among the integer operations: their operands are evaluated as expressions into
 * temporary uint64 values, and the result goes into a uint64 variable. Each failure is answered
 * with a failure code, which the leaf base's begin step turns into the end of the run.
 */
#include "element/XmlOperatorElement.h"

#include <cstdint>

#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"

namespace {

void Trace(const std::string& text) {
    MarkupvmTrace(text.c_str());
}

// Members: name, operator, left, right, value.
enum { kName = 1, kOperator = 2, kLeft = 3, kRight = 4, kValue = 5 };

// An empty name finds nothing without asking the context, so a missing attribute reads as "not
// found".
CValueObject* Find(CXmlContext* context, const std::string& name) {
    CValueObject* value = nullptr;
    if (!name.empty()) {
        context->FindVariable(name, &value);
    }
    return value;
}

}  // namespace

int CXmlOperator::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlOperator:  \n";
    return AW_OK;
}

int CXmlOperator::Execute(CXmlContext* context) {
    if (context == nullptr || context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    const std::string& op = Attr(kOperator);
    if (op.empty()) {
        Trace("no operator");
        return AW_ERROR_FAILURE;
    }
    if (op == "assignment") {
        return Assignment(context);
    }
    if (op == "equal") {
        return Equal(context);
    }
    // Unrecognised operators also land here and are refused after the table lookup.
    return Integer(context);
}

int CXmlOperator::Assignment(CXmlContext* context) {
    const std::string& name = Attr(kName);
    if (name.empty()) {
        Trace("can not find the datatype " + name);
        return AW_ERROR_FAILURE;
    }
    CValueObject* target = nullptr;
    // Unlike the other paths, a lookup error here fails without a trace.
    if (context->FindVariable(name, &target) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    if (target == nullptr) {
        Trace("can not find the datatype " + name);
        return AW_ERROR_FAILURE;
    }
    CValueObject* source = Find(context, Attr(kValue));
    if (source == nullptr) {
        Trace("can not find left value");
        return AW_ERROR_FAILURE;
    }
    // The value attribute names a variable, not an expression; the target does the copying through
    // its own Assign.
    target->Assign(source);
    return AW_OK;
}

int CXmlOperator::Equal(CXmlContext* context) {
    CValueObject* target = Find(context, Attr(kName));
    if (target == nullptr) {
        Trace("can not find the datatype " + Attr(kName));
        return AW_ERROR_FAILURE;
    }
    // The result must go into a boolean variable; a variable of any other type fails without a
    // trace.
    if (target->GetTypeId() != VALUE_TYPE_BOOLEAN) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* right = Find(context, Attr(kRight));
    CValueObject* left = Find(context, Attr(kLeft));
    if (left == nullptr || right == nullptr) {
        Trace("can not find left value");
        return AW_ERROR_FAILURE;
    }
    // Equality is decided by the left value's Equal.
    static_cast<CDataTypeBoolean*>(target)->SetValue(left->Equal(right));
    return AW_OK;
}

int CXmlOperator::Integer(CXmlContext* context) {
    const std::string& op = Attr(kOperator);
    CValueObject* target = Find(context, Attr(kName));
    if (target == nullptr) {
        Trace("can not find the datatype " + Attr(kName));
        return AW_ERROR_FAILURE;
    }
    // Only a uint64 variable takes the result; any other type fails without a trace.
    if (target->GetTypeId() != VALUE_TYPE_UINT64) {
        return AW_ERROR_FAILURE;
    }
    static const char* const kOperations[] = {
        "shiftleft", "shiftright", "and", "or", "xor", "compl", "add", "sub", "mult", "div", "mod"};
    int which = -1;
    // The index found here picks the case below, from 0 for shiftleft to 10 for mod.
    for (int i = 0; i < static_cast<int>(sizeof(kOperations) / sizeof(kOperations[0])); ++i) {
        if (op == kOperations[i]) {
            which = i;
            break;
        }
    }
    if (which < 0) {
        Trace("Don't support operator " + op);
        return AW_ERROR_FAILURE;
    }
    // The operands are the element's own values, made for this step only.
    CDataTypeUInt64 right(context->GetContextEngine());
    CDataTypeUInt64 left(context->GetContextEngine());
    // compl is unary and reads only the value attribute, into right; the other operations read
    // left and right. An empty attribute leaves that operand as it was constructed.
    if (op == "compl") {
        if (!Attr(kValue).empty()) {
            context->Evaluate(Attr(kValue), &right);
        }
    } else {
        if (!Attr(kRight).empty()) {
            context->Evaluate(Attr(kRight), &right);
        }
        if (!Attr(kLeft).empty()) {
            context->Evaluate(Attr(kLeft), &left);
        }
    }
    const uint64_t l = left.GetUInt64();
    const uint64_t r = right.GetUInt64();
    uint64_t result = 0;
    switch (which) {
        case 0:
        case 1:
            // The count is taken mod 64, so a shift by 64 leaves the value as
            // it is and one by 65 shifts by 1 (and C++ never sees a count of
            // the width or more, which it leaves undefined).
            result = which == 0 ? l << (r & 63) : l >> (r & 63);
            break;
        case 2:
            result = l & r;
            break;
        case 3:
            result = l | r;
            break;
        case 4:
            result = l ^ r;
            break;
        case 5:
            result = ~r;
            break;
        case 6:
            // Unsigned arithmetic wraps mod 2^64, so add, sub and mult never fail; for example, 0
            // sub 1 gives 18446744073709551615.
            result = l + r;
            break;
        case 7:
            result = l - r;
            break;
        case 8:
            result = l * r;
            break;
        default:
            // div (9) and mod (10) share this case; a zero divisor is refused before any division
            // takes place.
            if (r == 0) {
                Trace("operator " + op + " by zero refused, name=" + Attr(kName));
                return AW_ERROR_FAILURE;
            }
            result = which == 9 ? l / r : l % r;
            break;
    }
    static_cast<CDataTypeInteger*>(target)->SetUInt64(result);
    return AW_OK;
}
