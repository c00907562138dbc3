// Interpreter steps per second on a loop of 1e6 passes whose attributes name
// variables only (no script runs):
//
//   <onevent event="bench">
//     <for var="i" from="zero" to="limit"> <set name="x" value="i"/> </for>
//   </onevent>
//
// against the same loop in Python 3.11 (/usr/bin/python3, names looked up in
// the module's globals as the page looks its variables up by name), timed in
// the same run.  Prints both rates and the time ratio per pass.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "element/XmlControlElements.h"
#include "element/XmlEventElements.h"
#include "element/XmlRoot.h"
#include "element/XmlSet.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"
#include "values/DataTypeInteger.h"

namespace {

// Bound of the loop in both runs: the engine's "limit" variable and Python's limit are both set
// from it, and ns per pass divides the best time by it.
const int32_t kPasses = 1000000;
// Each side runs this many times and only its lowest time is kept.
const int kRounds = 5;

// One engine run: the wall time of RunHandler alone, the VM's step count and the final x, printed
// as a check that the loop ran.
struct SResult {
    double seconds;
    uint64_t steps;
    int32_t x;
};

// Builds the element tree by hand: root, an onevent handler registered under "bench", a for inside
// it and a set inside that, each linked to its parent with SetParent.
SResult RunEngine() {
    CMarkupvm engine;
    CXmlRoot* root = new CXmlRoot();
    CXmlOnEvent* handler = new CXmlOnEvent();
    handler->SetEvent("bench");
    handler->SetParent(root);
    root->AddEventHandler("bench", handler);
    CXmlFor* loop = new CXmlFor();
    loop->SetVar("i");
    loop->SetFrom("zero");
    loop->SetTo("limit");
    loop->SetParent(handler);
    CXmlSet* set = new CXmlSet();
    set->SetStringAttr1("x");
    set->SetStringAttr3("i");
    set->SetParent(loop);

    SResult result{0, 0, 0};
    {
        // The session and what it holds are destroyed at this block's end, before the tree it was
        // given is deleted below.
        CXmlSession session(&engine, 0);
        session.InitRootContext(root);
        CXmlContext* context = session.GetRootContext();
        // Every name the for and set elements refer to is added to the root context; zero keeps
        // the value CreateDataType gives it, and limit is set to kPasses.
        context->AddVariable("zero", engine.CreateDataType(VALUE_TYPE_LONG));
        CValueObject* limit = engine.CreateDataType(VALUE_TYPE_LONG);
        static_cast<CDataTypeLong*>(limit)->SetLong(kPasses);
        context->AddVariable("limit", limit);
        context->AddVariable("i", engine.CreateDataType(VALUE_TYPE_LONG));
        // x is kept so its value can be read once the run is over.
        CValueObject* x = engine.CreateDataType(VALUE_TYPE_LONG);
        context->AddVariable("x", x);

        CXmlVM* vm = nullptr;
        // NewVM hands the VM back through its out parameter, and SetEntry makes the handler its
        // starting point.
        session.GetRouter().NewVM(&vm);
        vm->SetEntry(handler);
        CXmlEvent* event = static_cast<CXmlEvent*>(engine.CreateDataType(VALUE_TYPE_EVENT));
        event->SetName("bench");
        // Only RunHandler is timed; building the tree, the session and the variables stays outside
        // the measure.
        const auto start = std::chrono::steady_clock::now();
        vm->RunHandler(event, nullptr);
        const auto end = std::chrono::steady_clock::now();
        result.seconds = std::chrono::duration<double>(end - start).count();
        // Steps and x are read before ReleaseVM hands the VM back.
        result.steps = vm->GetStepCount();
        result.x = static_cast<CDataTypeLong*>(x)->GetLong();
        // A run that did not reach STATE_TERMINATED still returns its figures; it only adds a note
        // on stderr.
        if (vm->GetState() != CXmlVM::STATE_TERMINATED) {
            fprintf(stderr, "the run did not end\n");
        }
        session.GetRouter().ReleaseVM(vm);
    }
    delete root;
    return result;
}

// Python's own time for the loop, measured inside the interpreter.
double RunPython() {
    // Python times the loop itself with perf_counter, so interpreter start-up is not counted; its
    // names live at module level, as globals.
    const std::string script =
        "import time\n"
        "zero = 0\n"
        "limit = " +
        std::to_string(kPasses) +
        "\n"
        "x = 0\n"
        "start = time.perf_counter()\n"
        "for i in range(zero, limit):\n"
        "    x = i\n"
        "print(time.perf_counter() - start)\n";
    // The script goes to the shell inside single quotes, which works because it holds none of its
    // own.
    const std::string command = "/usr/bin/python3 -c '" + script + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char line[128] = {};
    double seconds = -1;
    // Only the first line of output is read; an unreadable line gives 0 from strtod, and main
    // drops it because it keeps only times above 0.
    if (fgets(line, sizeof(line), pipe) != nullptr) {
        seconds = strtod(line, nullptr);
    }
    pclose(pipe);
    return seconds;
}

}  // namespace

int main() {
    double best = 1e30;
    SResult last{};
    for (int round = 0; round < kRounds; ++round) {
        SResult result = RunEngine();
        if (result.seconds < best) {
            best = result.seconds;
        }
        // The printed steps and x come from the last round, the time from the best one: for
        // example 0.25 s for 1e6 passes gives 250 ns per pass.
        last = result;
    }
    double python = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds = RunPython();
        if (seconds > 0 && seconds < python) {
            python = seconds;
        }
    }
    printf("engine: %d passes, %" PRIu64
           " steps in %.3f s: %.1f M steps/s, %.1f ns per pass "
           "(x = %d)\n",
           kPasses, last.steps, best, last.steps / best / 1e6, best / kPasses * 1e9, last.x);
    // Still 1e30 means no Python round gave a positive time.
    if (python >= 1e30) {
        printf("python: /usr/bin/python3 could not be run\n");
        return 1;
    }
    printf("python 3.11: %d passes in %.3f s: %.1f ns per pass\n", kPasses, python,
           python / kPasses * 1e9);
    // Ratio of best times; above 1 means the engine takes longer per pass.
    printf("ratio engine/python per pass: %.2f (target at most 10)\n", best / python);
    return 0;
}
