/*
 * Runs the if/then/elseif/else, while and for elements. At each element's begin or end, it picks
 * which element and which handler the context runs next, through SetNextStep. Conditions are
 * evaluated into a temporary boolean, and counting bounds into a temporary 32-bit integer. The for
 * loop keeps its data for the current run in an SState that the context stores under the element.
 * ExecBegin creates that state and picks the container, iterator or counting form. SetXIatBegin
 * and SetXIatEnd test whether to enter the body. ExecEnd advances the loop and tests again, and
 * the state is cleared whenever the loop ends or fails to start.
 */
#include "element/XmlControlElements.h"

#include <cstdint>
#include <limits>

#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"

namespace {

// Evaluates cond into a boolean: 0 and the truth, or the evaluation's failure.
int EvaluateCondition(CXmlContext* context, const std::string& cond, bool& value) {
    // The temporary is a stack value built on the context's engine, so each test starts from a
    // fresh boolean and nothing is left behind.
    CDataTypeBoolean temporary(context->GetContextEngine());
    const int result = context->Evaluate(cond, &temporary);
    // The value is read even when the evaluation fails; callers look at it only when result is
    // AW_OK.
    value = temporary.GetValue();
    return result;
}

// Evaluates text into a 32-bit integer.
int EvaluateLong(CXmlContext* context, const std::string& text, int32_t& value) {
    // Like EvaluateCondition, but the text is evaluated into a CDataTypeLong and read back with
    // GetLong.
    CDataTypeLong temporary(context->GetContextEngine());
    const int result = context->Evaluate(text, &temporary);
    value = temporary.GetLong();
    return result;
}

// Used by the elements that keep one string attribute: index 1 maps to it, and any other index to
// null.
std::string* FirstMember(unsigned index, std::string& member) {
    return index == 1 ? &member : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- if

std::string* CXmlIf::GetStringMember(unsigned index) {
    return FirstMember(index, m_strCond);
}

// When the condition holds, a leading THEN child starts. Otherwise a leading ELSE_IF or ELSE
// starts, or the first child is skipped and its next sibling starts. In every other case the if
// ends. Example: with a false condition and children then, else, control moves to the else.
int CXmlIf::SetXIatBegin(CXmlContext* context) {
    if (context == nullptr || context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (m_strCond.empty()) {
        MarkupvmTrace("if no cond");
        return AW_ERROR_FAILURE;
    }
    bool value = false;
    if (EvaluateCondition(context, m_strCond, value) != AW_OK) {
        MarkupvmTrace("Evaluate condition error");
        return AW_ERROR_FAILURE;
    }
    // An if with no children goes straight to its own end handler.
    if (m_children.empty()) {
        return context->SetNextStep(EndHandler(), this);
    }
    CXmlElement* first = m_children.front();
    const int type = first->GetElementType();
    // With a true condition but a first child that is not THEN, nothing runs and the if ends.
    if (value) {
        return type == XML_ELEMENT_THEN ? context->SetNextStep(BeginHandler(), first)
                                        : context->SetNextStep(EndHandler(), this);
    }
    if (type == XML_ELEMENT_ELSE_IF || type == XML_ELEMENT_ELSE) {
        return context->SetNextStep(BeginHandler(), first);
    }
    // A false condition with some other first child skips that child. If a next sibling exists, it
    // starts; otherwise the if ends.
    CXmlElement* next = nullptr;
    if (first->GetNextSibling(&next) == AW_OK && next != nullptr) {
        return context->SetNextStep(BeginHandler(), next);
    }
    return context->SetNextStep(EndHandler(), this);
}

// The if does its work while choosing the next step, so Run has nothing to do.
int CXmlIf::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

// Writes one indented line with the condition text, for debugging.
int CXmlIf::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlIf:  "
        << "(cond = " << m_strCond << ")\n";
    return AW_OK;
}

// ---------------------------------------------------------------- then, else

namespace {

// Leaving a branch body leaves the whole if.
int LeaveToParentEnd(CXmlContext* context, CXmlElement* parent) {
    // A null context cannot take a next step, so it is answered with AW_ERROR_INVALID_ARG rather
    // than a general failure.
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    return context->SetNextStep(CXmlElement::EndHandler(), parent);
}

}  // namespace

// Leaving the then body moves to the parent if's end handler, so the sibling branches are skipped.
int CXmlThen::SetXIatEnd(CXmlContext* context) {
    return LeaveToParentEnd(context, m_pParent);
}

int CXmlThen::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlThen:  \n";
    return AW_OK;
}

int CXmlElse::SetXIatEnd(CXmlContext* context) {
    return LeaveToParentEnd(context, m_pParent);
}

int CXmlElse::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlElse:  \n";
    return AW_OK;
}

// ---------------------------------------------------------------- elseif

std::string* CXmlElseIf::GetStringMember(unsigned index) {
    return FirstMember(index, m_strCond);
}

// There is no empty-condition check here. A true condition enters this branch's body, while a
// false one passes to the next branch or, when this is the last branch, to the parent if's end.
int CXmlElseIf::SetXIatBegin(CXmlContext* context) {
    if (context == nullptr || context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    bool value = false;
    if (EvaluateCondition(context, m_strCond, value) != AW_OK) {
        // A failing condition clears the context's next step before the failure is returned.
        context->SetNextStep(nullptr, nullptr);
        return AW_ERROR_FAILURE;
    }
    if (value) {
        return m_children.empty() ? context->SetNextStep(EndHandler(), this)
                                  : context->SetNextStep(BeginHandler(), m_children.front());
    }
    // Falling through to the next sibling lets a following elseif or else take its turn.
    if (m_pNextSibling != nullptr) {
        return context->SetNextStep(BeginHandler(), m_pNextSibling);
    }
    return context->SetNextStep(EndHandler(), m_pParent);
}

// As with then and else, finishing this branch's body leaves the whole if.
int CXmlElseIf::SetXIatEnd(CXmlContext* context) {
    return LeaveToParentEnd(context, m_pParent);
}

int CXmlElseIf::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlElseIf::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlElseIf:  "
        << "(cond = " << m_strCond << ")\n";
    return AW_OK;
}

// ---------------------------------------------------------------- while

std::string* CXmlWhile::GetStringMember(unsigned index) {
    return FirstMember(index, m_strCond);
}

// The condition is tested before the first pass, so a loop whose condition starts false never runs
// its body.
int CXmlWhile::SetXIatBegin(CXmlContext* context) {
    if (context == nullptr || context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (m_strCond.empty()) {
        MarkupvmTrace("no cond");
        return AW_ERROR_FAILURE;
    }
    bool value = false;
    if (EvaluateCondition(context, m_strCond, value) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    // A true condition with no children ends the loop at once, so an empty body cannot spin.
    if (value && !m_children.empty()) {
        return context->SetNextStep(BeginHandler(), m_children.front());
    }
    return context->SetNextStep(EndHandler(), this);
}

// Each time the body ends, the condition is evaluated again.
int CXmlWhile::SetXIatEnd(CXmlContext* context) {
    if (context == nullptr || context->GetContextEngine() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (m_strCond.empty()) {
        MarkupvmTrace("no cond");
        return AW_ERROR_FAILURE;
    }
    bool value = false;
    if (EvaluateCondition(context, m_strCond, value) != AW_OK) {
        MarkupvmTrace("Evaluate cond failure");
        return AW_ERROR_FAILURE;
    }
    // A true condition hands over to the base element's begin step and a false one to its end
    // step; the loop itself keeps no state.
    return value ? CXmlElement::SetXIatBegin(context) : CXmlElement::SetXIatEnd(context);
}

int CXmlWhile::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlWhile::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlWhile:  \n";
    return AW_OK;
}

// ---------------------------------------------------------------- for

// The values a loop walks are named by their ids between its steps: the body
// may destroy any of them (a set by reference that rebinds the container's or
// the loop variable's name disposes of the old value; a clear or remove drops
// a container element that was aliased), and a loop whose container, loop
// variable or iterator is gone ends there, with a trace line, and the run
// goes on after it.
struct CXmlFor::SState : public CXmlRunState {
    // Chosen by ExecBegin. FORM_CONTAINER walks the elements of m_strIn, FORM_ITERATOR steps from
    // one iterator variable to another, and FORM_COUNTING counts an integer variable.
    EForm form = FORM_COUNTING;
    // Both counting bounds are evaluated once, when the loop starts, so changes to the bound
    // expressions during the body have no effect.
    int32_t from = 0;
    int32_t to = 0;
    // The loop variable: it is assigned each container element, or steps as an iterator, or holds
    // the count.
    CValueRef variable;
    // The counting variable as an integer, found once when the loop starts;
    // the same object as variable, used only while variable lives.
    CDataTypeInteger* integer = nullptr;
    // The start and end iterator variables of the iterator form; the loop ends when the variable
    // equals toIterator.
    CValueRef fromIterator;
    CValueRef toIterator;
    // Set only in the container form, and walked through GetFirst, HasNext and GetNext.
    CValueRef container;
    // The counting variable could not take the next value (its type is
    // narrower than the bounds): the loop is over.
    bool exhausted = false;

    // True when any value the loop holds has been destroyed, which ends the loop in EndIfGone.
    bool AnyGone() const {
        return variable.IsGone() || fromIterator.IsGone() || toIterator.IsGone() ||
               container.IsGone();
    }
};

// Indices 1 to 4 map to the from, to, var and in attributes; any other index gives null.
std::string* CXmlFor::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strFrom;
        case 2:
            return &m_strTo;
        case 3:
            return &m_strVar;
        case 4:
            return &m_strIn;
        default:
            return nullptr;
    }
}

// The state is stored in the context under this element, so separate contexts running the same
// loop each keep their own counters.
CXmlFor::SState* CXmlFor::GetState(CXmlContext* context) {
    return static_cast<SState*>(context->FindRunState(this));
}

// Drops the loop variable, the cached integer and both iterators, but keeps the container
// reference and the bounds.
void CXmlFor::ResetLoop(CXmlContext* context) {
    if (context == nullptr) {
        return;
    }
    SState* state = GetState(context);
    if (state != nullptr) {
        state->variable.Clear();
        state->integer = nullptr;
        state->fromIterator.Clear();
        state->toIterator.Clear();
    }
}

namespace {

// Returns value as an integer when it is a data type that reports IsInteger; otherwise returns
// null.
CDataTypeInteger* AsInteger(CValueObject* value) {
    if (value == nullptr || !value->IsDataType()) {
        return nullptr;
    }
    CDataTypeBase* data = static_cast<CDataTypeBase*>(value);
    return data->IsInteger() ? static_cast<CDataTypeInteger*>(data) : nullptr;
}

// The counting variable of a loop as an integer; null when it is none or gone.
template <class State>
CDataTypeInteger* CountingInteger(const State& state) {
    CValueObject* variable = state.variable.Get();
    if (variable == nullptr) {
        return nullptr;
    }
    // The integer found at start is reused; otherwise the live variable is checked again, and a
    // value that is no longer an integer gives null.
    return state.integer != nullptr ? state.integer : AsInteger(variable);
}

bool IsIteratorValue(CValueObject* value) {
    return value != nullptr && value->IsDataType() &&
           static_cast<CDataTypeBase*>(value)->IsIterator();
}

}  // namespace

// Finds the container named by "in" and the loop variable named by "var", then assigns the
// container's first element to the variable. An empty container, where GetFirst fails, means the
// loop does not start.
int CXmlFor::StartContainer(CXmlContext* context, SState& state) {
    CValueObject* container = nullptr;
    if (context->FindVariable(m_strIn, &container) != AW_OK || container == nullptr ||
        !container->IsDataType() || !static_cast<CDataTypeBase*>(container)->IsContainer()) {
        return AW_ERROR_FAILURE;
    }
    state.container.Set(container);
    if (m_strVar.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* variable = nullptr;
    if (context->FindVariable(m_strVar, &variable) != AW_OK) {
        MarkupvmTrace("for element can not find var");
        state.container.Clear();
        return AW_ERROR_FAILURE;
    }
    if (variable == nullptr) {
        state.container.Clear();
        return AW_ERROR_FAILURE;
    }
    state.variable.Set(variable);
    CValueObject* element = nullptr;
    // GetFirst also positions the container for the HasNext and GetNext calls made later in the
    // loop.
    if (static_cast<CDataTypeContainer*>(container)->GetFirst(element) != AW_OK) {
        state.container.Clear();
        return AW_ERROR_FAILURE;
    }
    if (element == nullptr) {
        return AW_ERROR_FAILURE;
    }
    variable->Assign(element);
    state.form = FORM_CONTAINER;
    return AW_OK;
}

// The loop variable is assigned the from iterator and then moved forward in place. The loop runs
// until the variable equals the to iterator.
int CXmlFor::StartIterator(CXmlContext* context, SState& state, CValueObject* variable) {
    if (m_strFrom.empty()) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* from = nullptr;
    if (context->FindVariable(m_strFrom, &from) != AW_OK || !IsIteratorValue(from)) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* to = nullptr;
    if (m_strTo.empty() || context->FindVariable(m_strTo, &to) != AW_OK || !IsIteratorValue(to)) {
        return AW_ERROR_FAILURE;
    }
    // Assign copies the start position into the loop variable, so from itself is not moved while
    // the loop runs.
    if (variable->Assign(from) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    state.form = FORM_ITERATOR;
    state.variable.Set(variable);
    state.fromIterator.Set(from);
    state.toIterator.Set(to);
    return AW_OK;
}

// The variable must be an integer. It is set to from, and the body runs while it stays below to.
// Example: from 0 and to 3 run the body with 0, 1 and 2, and stop at 3.
int CXmlFor::StartCounting(CXmlContext* context, SState& state, CValueObject* variable) {
    if (!variable->IsDataType()) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeInteger* integer = AsInteger(variable);
    if (integer == nullptr) {
        MarkupvmTrace("for not interger");
        return AW_ERROR_FAILURE;
    }
    // Both bounds are evaluated before the variable is changed, so a bad bound leaves the variable
    // as it was.
    if (m_strFrom.empty() || EvaluateLong(context, m_strFrom, state.from) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    if (m_strTo.empty() || EvaluateLong(context, m_strTo, state.to) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    integer->SetLong(state.from);
    state.form = FORM_COUNTING;
    state.variable.Set(variable);
    state.integer = integer;
    // A start value the variable's type cannot hold ends the loop at once.
    state.exhausted = integer->GetLong() != state.from;
    return AW_OK;
}

// Creates the state, then picks the form. A non-empty "in" selects the container form, a var
// holding an iterator selects the iterator form, and any other var selects counting. After that,
// the first entry test runs through SetXIatBegin.
int CXmlFor::ExecBegin(CXmlContext* context) {
    if (context == nullptr || context->GetContextEngine() == nullptr) {
        MarkupvmTrace("CXmlFor::ExecBegin pengine is NULL");
        return AW_ERROR_FAILURE;
    }
    // The state is stored in the context before the form is chosen, so every failure path below
    // can drop it with ClearRunState.
    SState* state = new SState();
    context->SetRunState(this, state);
    int result = AW_OK;
    if (!m_strIn.empty()) {
        result = StartContainer(context, *state);
    } else if (m_strVar.empty()) {
        MarkupvmTrace("no  var");
        result = AW_ERROR_FAILURE;
    } else {
        CValueObject* variable = nullptr;
        result = context->FindVariable(m_strVar, &variable);
        // A lookup that succeeds but gives no value is treated as not found, so it gets the trace
        // below.
        if (result == AW_OK && variable == nullptr) {
            result = AW_ERROR_NOT_FOUND;
        }
        // AW_ERROR_FAILURE from FindVariable is passed on without a trace; any other failure code
        // is traced and then turned into AW_ERROR_FAILURE.
        if (result == AW_ERROR_FAILURE) {
            // nothing more to say: the name itself is unusable
        } else if (result != AW_OK) {
            MarkupvmTrace(("can not find the var=" + m_strVar).c_str());
            result = AW_ERROR_FAILURE;
        } else if (IsIteratorValue(variable)) {
            result = StartIterator(context, *state, variable);
        } else {
            result = StartCounting(context, *state, variable);
        }
    }
    // A loop that could not start leaves no state behind, and the caller sees a plain failure.
    if (result != AW_OK) {
        context->ClearRunState(this);
        return AW_ERROR_FAILURE;
    }
    return SetXIatBegin(context);
}

// When any walked value has been destroyed, this logs the loop's var and in names, clears the
// state and returns true. The caller then leaves the loop through the base end step.
bool CXmlFor::EndIfGone(CXmlContext* context, SState* state) {
    if (state == nullptr || !state->AnyGone()) {
        return false;
    }
    MarkupvmTrace(("for loop ended, a value it walks is gone (its container, loop variable or "
                   "iterator was removed or rebound), var=" +
                   m_strVar + ",in=" + m_strIn)
                      .c_str());
    context->ClearRunState(this);
    return true;
}

// Shared by the begin and end tests: it decides whether to enter the body, and clears the state
// whenever it does not. atBegin only silences the non-integer trace on the first test.
int CXmlFor::Test(CXmlContext* context, bool atBegin, SState* state) {
    if (EndIfGone(context, state)) {
        return CXmlElement::SetXIatEnd(context);
    }
    bool enter = false;
    // A missing state falls to the counting case, which then fails on the null state.
    const EForm form = state != nullptr ? state->form : FORM_COUNTING;
    switch (form) {
        case FORM_CONTAINER: {
            CValueObject* container = state != nullptr ? state->container.Get() : nullptr;
            if (container == nullptr) {
                return AW_ERROR_FAILURE;
            }
            bool hasNext = false;
            // Whether the body is entered depends on HasNext's answer; a failing HasNext counts as
            // no next element.
            enter =
                static_cast<CDataTypeContainer*>(container)->HasNext(hasNext) == AW_OK && hasNext;
            break;
        }
        case FORM_ITERATOR: {
            CValueObject* variable = state != nullptr ? state->variable.Get() : nullptr;
            if (variable == nullptr) {
                MarkupvmTrace("CXmlFor::SetXIatEnd m_pVar null");
                return AW_ERROR_FAILURE;
            }
            // The iterator loop enters while the variable differs from the end iterator, so the
            // end position itself is never visited.
            enter = !state->exhausted && !variable->Equal(state->toIterator.Get());
            break;
        }
        case FORM_COUNTING: {
            if (state == nullptr || state->variable.IsEmpty()) {
                MarkupvmTrace("CXmlFor::SetXIatEnd m_pVar null");
                return AW_ERROR_FAILURE;
            }
            CDataTypeInteger* integer = CountingInteger(*state);
            if (integer == nullptr) {
                if (!atBegin) {
                    MarkupvmTrace("CXmlFor::SetXIatEnd var not Integer");
                }
                return AW_ERROR_FAILURE;
            }
            // Counting runs upwards to the bound: a loop that starts past it,
            // or whose variable cannot reach it, is over (never wraps round).
            enter = !state->exhausted && integer->GetLong() < state->to;
            break;
        }
    }
    // Clearing here means a later ExecEnd or SetXIatEnd for this element finds no state.
    if (!enter) {
        context->ClearRunState(this);
    }
    return enter ? CXmlElement::SetXIatBegin(context) : CXmlElement::SetXIatEnd(context);
}

int CXmlFor::SetXIatBegin(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    return Test(context, true, GetState(context));
}

int CXmlFor::SetXIatEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    return Test(context, false, GetState(context));
}

// Advances the loop one step in the form chosen at start, then runs the same entry test as
// SetXIatEnd, using the state already in hand.
int CXmlFor::ExecEnd(CXmlContext* context) {
    if (context == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    SState* state = GetState(context);
    if (EndIfGone(context, state)) {
        return CXmlElement::SetXIatEnd(context);
    }
    if (state != nullptr) {
        switch (state->form) {
            case FORM_CONTAINER: {
                CValueObject* variable = state->variable.Get();
                if (variable == nullptr) {
                    MarkupvmTrace("CXmlFor::ExecEndIn no in container");
                    return AW_ERROR_FAILURE;
                }
                CValueObject* container = state->container.Get();
                if (container == nullptr) {
                    return AW_ERROR_FAILURE;
                }
                CValueObject* element = nullptr;
                // GetNext moves the container's own position; the loop variable changes only when
                // an element comes back.
                if (static_cast<CDataTypeContainer*>(container)->GetNext(element) == AW_OK &&
                    element != nullptr) {
                    variable->Assign(element);
                }
                break;
            }
            case FORM_ITERATOR: {
                // An iterator that cannot step any further never meets its end.
                CValueObject* variable = state->variable.Get();
                // The iterator form was chosen only for a variable that reports IsIterator, so
                // this cast matches what StartIterator checked.
                if (variable != nullptr &&
                    static_cast<CDataTypeIterator*>(variable)->Forward() != AW_OK) {
                    state->exhausted = true;
                }
                break;
            }
            case FORM_COUNTING:
                if (!state->variable.IsEmpty()) {
                    CDataTypeInteger* integer = CountingInteger(*state);
                    if (integer == nullptr) {
                        return AW_ERROR_FAILURE;
                    }
                    // The next count is computed in 64 bits to catch overflow. Example: at
                    // 2147483647, next is 2147483648, which is above the int32_t maximum, so the
                    // loop is marked exhausted and the variable is left unchanged.
                    const int64_t next = static_cast<int64_t>(integer->GetLong()) + 1;
                    if (next > std::numeric_limits<int32_t>::max()) {
                        state->exhausted = true;
                        break;
                    }
                    integer->SetLong(static_cast<int32_t>(next));
                    // A variable whose type cannot hold the next count reads back a different
                    // value, and that also ends the loop.
                    if (integer->GetLong() != next) {
                        state->exhausted = true;
                    }
                }
                break;
        }
    }
    // The end test with the state in hand (CXmlFor::SetXIatEnd looks it up).
    return Test(context, false, state);
}

// All the loop's work happens in ExecBegin, ExecEnd and the entry tests, so Run has nothing to do.
int CXmlFor::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

// Writes the var, from and to attributes on one indented line; the in attribute is not written.
int CXmlFor::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlFor:  "
        << "(var = " << m_strVar << "  from = " << m_strFrom << "  to = " << m_strTo << "\n";
    return AW_OK;
}
