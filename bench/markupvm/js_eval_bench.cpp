// The cost of a JavaScript-evaluated step: a loop of 1e6 passes whose
// condition and assignment are each a script run through a context and the
// engine's script manager, as the elements of a page evaluate them:
//
//   while condition "context.i.toLong() < 1000000"
//     set i to "context.i.toLong() + 1"
//
// both as direct evaluations and as the page loop
//
//   <while cond="context.i.toLong() &lt; 1000000">
//     <set name="i" value="context.i.toLong() + 1"/>
//   </while>
//
// stepped by the interpreter, against the same loop as one plain
// SpiderMonkey script, and as a Python 3.11 loop (/usr/bin/python3), all
// timed in the same run.  Prints the cost per evaluated step and the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include "element/XmlControlElements.h"
#include "element/XmlEventElements.h"
#include "element/XmlRoot.h"
#include "element/XmlSet.h"
#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"

namespace {

const int32_t kPasses = 1000000;
// Each measurement takes the best of three rounds.
const int kRounds = 3;

// Seconds for the loop through the manager; steps counts the evaluations.
double RunThroughManager(CJSEngineMgr& manager, CMarkupvm& engine, uint64_t& steps,
                         int32_t& final) {
    // The session's root context is set up with no element tree. The variable i lives in it, and
    // the scripts reach it as context.i.
    double seconds = -1;
    CXmlSession session(&engine, 0);
    session.InitRootContext(nullptr);
    CXmlContext* context = session.GetRootContext();
    CValueObject* i = engine.CreateDataType(VALUE_TYPE_LONG);
    context->AddVariable("i", i);
    CDataTypeBoolean condition(&engine);
    // The manager is pointed at this context for the evaluations and reset to null before the
    // normal return.
    manager.SetCurrentContext(context);
    const std::string test = "context.i.toLong() < " + std::to_string(kPasses);
    const std::string step = "context.i.toLong() + 1";
    steps = 0;
    // The clock starts after setup, so only the evaluations and the counters are timed.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The condition's result goes into the stack boolean; each evaluation counts one step.
        if (context->Evaluate(test, &condition) != AW_OK) {
            fprintf(stderr, "the condition failed\n");
            return -1;
        }
        ++steps;
        if (!condition.GetValue()) {
            break;
        }
        // The assignment evaluates straight into i, so the next condition sees the incremented
        // value. If i starts at 0, steps ends at 2 × 1000000 + 1 = 2000001.
        if (context->Evaluate(step, static_cast<CDataTypeLong*>(i)) != AW_OK) {
            fprintf(stderr, "the assignment failed\n");
            return -1;
        }
        ++steps;
    }
    const auto end = std::chrono::steady_clock::now();
    seconds = std::chrono::duration<double>(end - start).count();
    final = static_cast<CDataTypeLong*>(i)->GetLong();
    manager.SetCurrentContext(nullptr);
    return seconds;
}

// Seconds for the page loop stepped by the interpreter.
double RunPage(CMarkupvm& engine, uint64_t& steps, int32_t& final) {
    // Builds the page in code: the root holds an event handler for "bench", which holds the while
    // loop, which holds the set of i. The while's first attribute is the condition, and the set's
    // first and third attributes are the name and the value script.
    CXmlRoot* root = new CXmlRoot();
    CXmlOnEvent* handler = new CXmlOnEvent();
    handler->SetEvent("bench");
    handler->SetParent(root);
    root->AddEventHandler("bench", handler);
    CXmlWhile* loop = new CXmlWhile();
    loop->SetStringAttr1("context.i.toLong() < " + std::to_string(kPasses));
    loop->SetParent(handler);
    CXmlSet* set = new CXmlSet();
    set->SetStringAttr1("i");
    set->SetStringAttr3("context.i.toLong() + 1");
    set->SetParent(loop);
    double seconds = -1;
    {
        CXmlSession session(&engine, 0);
        session.InitRootContext(root);
        CXmlContext* context = session.GetRootContext();
        CValueObject* i = engine.CreateDataType(VALUE_TYPE_LONG);
        context->AddVariable("i", i);
        CXmlVM* vm = nullptr;
        // NewVM hands the VM back through the out-pointer; it is given back with ReleaseVM before
        // the block ends.
        session.GetRouter().NewVM(&vm);
        vm->SetEntry(handler);
        CXmlEvent* event = static_cast<CXmlEvent*>(engine.CreateDataType(VALUE_TYPE_EVENT));
        event->SetName("bench");
        const auto start = std::chrono::steady_clock::now();
        // Only the handler run is timed; building the elements and the session is not.
        vm->RunHandler(event, nullptr);
        const auto end = std::chrono::steady_clock::now();
        seconds = std::chrono::duration<double>(end - start).count();
        // This is the interpreter's step count, not the number of scripts evaluated; main works
        // out the evaluations on its own.
        steps = vm->GetStepCount();
        final = static_cast<CDataTypeLong*>(i)->GetLong();
        // The timing is thrown away as -1 unless the VM terminated with i at kPasses; Best then
        // ignores the round.
        if (vm->GetState() != CXmlVM::STATE_TERMINATED || final != kPasses) {
            fprintf(stderr, "the page loop did not end as it should (i = %d)\n", final);
            seconds = -1;
        }
        session.GetRouter().ReleaseVM(vm);
    }
    delete root;
    return seconds;
}

// Seconds for the same loop as one script in the same script context.
double RunPlainScript(CJSEngineMgr& manager) {
    JSContext* cx = manager.GetJSContext();
    // The whole loop runs inside one function expression with a local i, so no call back into C++
    // happens while it runs.
    const std::string text = "(function () { var i = 0; while (i < " + std::to_string(kPasses) +
                             ") { i = i + 1; } return i; })()";
    JS::SourceText<mozilla::Utf8Unit> source;
    JS::CompileOptions options(cx);
    JS::RootedValue result(cx);
    // The timed span covers both compiling the source and running it.
    const auto start = std::chrono::steady_clock::now();
    bool ok = source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed) &&
              JS::Evaluate(cx, options, source, &result);
    const auto end = std::chrono::steady_clock::now();
    // A failed or wrong result clears any pending exception, so later rounds on the same context
    // start clean.
    if (!ok || !result.isNumber() || result.toNumber() != kPasses) {
        JS_ClearPendingException(cx);
        return -1;
    }
    return std::chrono::duration<double>(end - start).count();
}

// Python's own time for the loop, measured inside the interpreter.
double RunPython() {
    // Python times the loop itself with perf_counter, so starting the interpreter and compiling
    // the script are not counted. Only the printed seconds come back.
    const std::string script =
        "import time\n"
        "limit = " +
        std::to_string(kPasses) +
        "\n"
        "i = 0\n"
        "start = time.perf_counter()\n"
        "while i < limit:\n"
        "    i = i + 1\n"
        "print(time.perf_counter() - start)\n";
    // The script holds no single quote, so it passes unchanged inside the shell's single quotes,
    // newlines included.
    const std::string command = "/usr/bin/python3 -c '" + script + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char line[128] = {};
    double seconds = -1;
    // Only the first output line is read. Empty output leaves -1, and text that is not a number
    // parses as 0, which Best also ignores.
    if (fgets(line, sizeof(line), pipe) != nullptr) {
        seconds = strtod(line, nullptr);
    }
    pclose(pipe);
    return seconds;
}

// Keeps the smallest positive time and treats a non-positive one as a failed round. For example,
// Best(-1, 0.8) = 0.8, Best(0.8, 0.9) = 0.8 and Best(0.8, -1) = 0.8.
double Best(double current, double candidate) {
    return candidate > 0 && (current <= 0 || candidate < current) ? candidate : current;
}

}  // namespace

int main() {
    // The process-wide initialisation comes before any engine or manager exists. It is undone only
    // after the block below has destroyed them.
    if (!CJSEngineMgr::InitProcess()) {
        fprintf(stderr, "the script library cannot be initialised\n");
        return 1;
    }
    double managed = -1;
    double page = -1;
    uint64_t pageSteps = 0;
    int32_t pageFinal = 0;
    double plain = -1;
    double python = -1;
    uint64_t steps = 0;
    int32_t final = 0;
    {
        CMarkupvm engine;
        CJSEngineMgr manager(&engine);
        if (manager.Init() != AW_OK) {
            fprintf(stderr, "the script context cannot be made\n");
            return 1;
        }
        // RunPage takes no manager, so the engine is given this one for its elements to evaluate
        // with. It is cleared again before ShutDown.
        engine.SetJSEngineMgr(&manager);
        // Each round runs all three loops in turn, so drift over time affects them alike.
        for (int round = 0; round < kRounds; ++round) {
            managed = Best(managed, RunThroughManager(manager, engine, steps, final));
            page = Best(page, RunPage(engine, pageSteps, pageFinal));
            plain = Best(plain, RunPlainScript(manager));
        }
        engine.SetJSEngineMgr(nullptr);
        manager.ShutDown();
    }
    CJSEngineMgr::ShutDownProcess();
    // Python runs in its own process, so it is measured after the script library is shut down.
    for (int round = 0; round < kRounds; ++round) {
        python = Best(python, RunPython());
    }
    if (managed <= 0 || plain <= 0 || page <= 0) {
        fprintf(stderr, "a script loop failed\n");
        return 1;
    }
    // Microseconds per evaluation; e.g. 3.0 s over 2000001 steps is about 1.5 us.
    const double perStep = managed / static_cast<double>(steps) * 1e6;
    printf(
        "through the manager: %d passes, %llu evaluated steps in %.3f s: %.3f us per step "
        "(target at most 2 us; i = %d)\n",
        kPasses, static_cast<unsigned long long>(steps), managed, perStep, final);
    // The page evaluates 2 scripts per pass and one last condition.
    const double pageEvaluations = 2.0 * kPasses + 1;
    const double perPageStep = page / pageEvaluations * 1e6;
    printf(
        "page loop (while + set): %llu interpreter steps, %.0f evaluated scripts in %.3f s: "
        "%.3f us per evaluated script, interpreter included (i = %d)\n",
        static_cast<unsigned long long>(pageSteps), pageEvaluations, page, perPageStep, pageFinal);
    // The plain script's time is given per pass in nanoseconds, and the managed loop is given as a
    // multiple of it.
    printf(
        "one plain SpiderMonkey script: %.3f s: %.2f ns per pass; manager/plain per pass: %.0f\n",
        plain, plain / kPasses * 1e9, managed / plain);
    if (python <= 0) {
        printf("python: /usr/bin/python3 could not be run\n");
        return 1;
    }
    printf(
        "python 3.11 loop: %.3f s: %.1f ns per pass; manager/python per pass: %.1f, "
        "page/python per pass: %.1f\n",
        python, python / kPasses * 1e9, managed / python, page / python);
    // The exit code is 0 when both per-evaluation costs are within 2 us and 2 when either is over.
    // A failed run has already returned 1.
    return perStep <= 2.0 && perPageStep <= 2.0 ? 0 : 2;
}
