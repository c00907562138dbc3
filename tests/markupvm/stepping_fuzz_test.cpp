// Seeded random handler bodies of branches, counting loops, switches,
// assignments, break, continue and plain elements: every run ends, leaves no
// run in the pool and no value behind, and a deep clone of a handler steps
// exactly as its source does.
#include "EngineHarness.h"

#include <random>

#include "element/XmlControlElements.h"
#include "element/XmlJumpElements.h"
#include "element/XmlSet.h"
#include "element/XmlSwitchElements.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"

namespace {

// These are the long variables the generated handlers use. i0 to i4 are loop counters, one per
// nesting depth, and sum receives every assignment.
const char* const kLongs[] = {"i0", "i1", "i2", "i3", "i4", "sum"};

class SteppingFuzzTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Every generated condition, assignment and loop reads or writes only variables added here
        // in the root context. t is set to true; f is left as it was created.
        CXmlContext* root = m_pSession->GetRootContext();
        for (const char* name : kLongs) {
            root->AddVariable(name, m_pEngine->CreateDataType(VALUE_TYPE_LONG));
        }
        CValueObject* yes = m_pEngine->CreateDataType(VALUE_TYPE_BOOLEAN);
        static_cast<CDataTypeBoolean*>(yes)->SetValue(true);
        root->AddVariable("t", yes);
        root->AddVariable("f", m_pEngine->CreateDataType(VALUE_TYPE_BOOLEAN));
        // RecordSteps turns on the step trace that each round compares between a handler and its
        // clone.
        RecordSteps();
    }

    // Returns a uniform integer from 0 to n-1 drawn from the seeded generator. n must be at least
    // 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    const char* Cond() {
        static const char* const kConds[] = {"t", "f", "context.sum.toLong() % 2 == 0", "("};
        // The fourth condition, "(", cannot be parsed. It is only drawn in broken rounds, so that
        // failing conditions are exercised too.
        return kConds[Pick(m_bBroken ? 4 : 3)];
    }

    // Appends a random element with a random subtree below parent.
    void Grow(CXmlElement* parent, int depth) {
        // At depth 0 or below only kinds 0 to 2 are drawn, and none of them has children, which is
        // what stops the recursion. Above depth 0 all 11 kinds are possible, including branches,
        // loops, switches and nested plain elements.
        const int kinds = depth <= 0 ? 3 : 11;
        switch (Pick(kinds)) {
            case 0: {
                CXmlSet* set = Add(parent, new CXmlSet());
                set->SetStringAttr1("sum");
                // The new value of sum is either i4 or sum plus one. Either way the value depends
                // on earlier steps, so the traces of source and clone only match if their order
                // matches.
                set->SetStringAttr3(Pick(2) == 0 ? "i4" : "context.sum.toLong() + 1");
                return;
            }
            case 1:
                Add(parent, new CXmlElement())->SetTag("plain");
                return;
            case 2:
                // One leaf in four becomes a break or a continue, placed wherever the tree happens
                // to be, inside a loop or not.
                if (Pick(4) == 0) {
                    Add(parent, Pick(2) == 0 ? static_cast<CXmlElement*>(new CXmlBreak())
                                             : new CXmlContinue());
                } else {
                    Add(parent, new CXmlElement())->SetTag("leaf");
                }
                return;
            case 3:
            case 4: {
                CXmlIf* branch = Add(parent, new CXmlIf());
                branch->SetStringAttr1(Cond());
                Body(Add(branch, new CXmlThen()), depth);
                for (int n = Pick(3); n > 0; --n) {
                    CXmlElseIf* other = Add(branch, new CXmlElseIf());
                    other->SetStringAttr1(Cond());
                    Body(other, depth);
                }
                if (Pick(2) == 0) {
                    Body(Add(branch, new CXmlElse()), depth);
                }
                return;
            }
            case 5:
            case 6: {
                CXmlFor* loop = Add(parent, new CXmlFor());
                // Each nesting depth counts with its own variable: a loop that
                // set an outer loop's variable back could run for ever, as it
                // would in any language.
                loop->SetVar("i" + std::to_string(depth));
                // The bounds stay small, from 0 to 2 and to 0 to 3, which keeps every loop short.
                loop->SetFrom(std::to_string(Pick(3)));
                loop->SetTo(std::to_string(Pick(4)));
                Body(loop, depth);
                return;
            }
            case 7: {
                CXmlSwitch* choice = Add(parent, new CXmlSwitch());
                // The switch tests either sum or the constant 2. Its cases carry values 0 to 3,
                // and default branches may appear several times or not at all.
                choice->SetStringAttr1(Pick(2) == 0 ? "sum" : "2");
                for (int n = Pick(4); n > 0; --n) {
                    if (Pick(4) == 0) {
                        Body(Add(choice, new CXmlDefault()), depth);
                    } else {
                        CXmlCase* one = Add(choice, new CXmlCase());
                        one->SetValue(Pick(4));
                        Body(one, depth);
                    }
                }
                return;
            }
            default:
                Body(Add(parent, new CXmlElement()), depth);
                return;
        }
    }
    // Adds 0 to 3 children, each one level shallower. Body(handler, 4) calls Grow with depth 3,
    // then 2, 1 and 0, so at most four levels of elements lie below a handler.
    void Body(CXmlElement* parent, int depth) {
        for (int n = Pick(4); n > 0; --n) {
            Grow(parent, depth - 1);
        }
    }

    // Every long is set back to 0 before each run, so the source and the clone start from the same
    // values and their step traces can be compared.
    void ResetVariables() {
        for (const char* name : kLongs) {
            CValueObject* value = nullptr;
            m_pSession->GetRootContext()->FindVariable(name, &value);
            static_cast<CDataTypeLong*>(value)->SetLong(0);
        }
    }

    // With this fixed seed the 1000 rounds generate the same trees on every test run.
    std::mt19937 m_random{20261217};
    bool m_bBroken = false;
};

TEST_F(SteppingFuzzTest, RandomHandlersEndCleanlyAndClonesStepAlike) {
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        // In rounds 4, 9, 14 and so on, the unparsable condition can be drawn.
        m_bBroken = round % 5 == 4;
        const std::string event = "h" + std::to_string(round);
        CXmlOnEvent* handler = Handler(event);
        Body(handler, 4);

        ResetVariables();
        Steps().clear();
        EXPECT_EQ(AW_OK, Post(event));
        // The step trace of the source run is the reference that the clone's trace must match.
        const std::vector<std::string> original = Steps();
        ASSERT_FALSE(original.empty());
        // An empty pool after the post shows that no run is left pending once the handler ends.
        EXPECT_EQ(0u, Router().GetPoolSize());

        // A deep copy under the same root, registered under its own name.
        CXmlElement* copy = handler->Clone(true);
        ASSERT_NE(nullptr, copy);
        CXmlOnEvent* clone = static_cast<CXmlOnEvent*>(copy);
        // The clone gets its own event name, event plus "c", so that the source and the clone can
        // both be registered under the same root.
        clone->SetEvent(event + "c");
        ASSERT_EQ(AW_OK, clone->SetParent(m_pRoot));
        m_pRoot->AddEventHandler(event + "c", clone);
        ResetVariables();
        Steps().clear();
        EXPECT_EQ(AW_OK, Post(event + "c"));
        EXPECT_EQ(original, Steps());
        EXPECT_EQ(0u, Router().GetPoolSize());

        // The synchronous run of a body never steps and never fails here.
        EXPECT_EQ(AW_OK, handler->Run(m_pSession->GetRootContext()));
    }
}

}  // namespace
