// How long a node takes from the start of vornservice until nimblang's
// default page writes its first script-log line, against the same node
// starting the bare demo application until that one says it runs.  Each
// case runs in a fresh node root several times; the medians and their ratio
// are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "node_root.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from the service's start until aLine shows in its output, or
// a negative number when it did not within 60 s.
double StartUntil(const std::string& aApp, const std::string& aProgram, const std::string& aLine) {
    vorntest::NodeRoot node({vorntest::NodeApp{aApp, aProgram}});
    vorntest::WriteFile(node.Path("conf/nimblang.cfg"), "[General]\nDefaultPage=first.xml\n");
    vorntest::WriteFile(node.Path("scripts/first.xml"),
                        "<nimblang scope=\"application\"><events><onevent "
                        "event=\"bundleapp.startup\"><log>first page line</log></onevent>"
                        "</events></nimblang>\n");
    const auto t0 = Clock::now();
    const bool seen = node.Start() && vorntest::WaitFor([&] { return node.Saw(aLine); }, 60000);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return seen ? ms : -1;
}

double Median(std::vector<double> aValues) {
    std::sort(aValues.begin(), aValues.end());
    return aValues.empty() ? -1 : aValues[aValues.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    std::vector<double> host;
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(StartUntil("vorndemo", VORNDEMO_BIN, "running as vorndemo"));
        host.push_back(StartUntil("nimblang", NIMBLANG_BIN, "first page line"));
        if (bare.back() < 0 || host.back() < 0) {
            printf("run %d: a node did not come up within 60 s\n", i);
            return 1;
        }
    }
    const double h = Median(host);
    const double b = Median(bare);
    printf("node start until nimblang's first page line: median %.1f ms over %d runs\n", h, runs);
    printf("node start until the bare demo application runs: median %.1f ms over %d runs\n", b,
           runs);
    printf("ratio nimblang / bare demo application: %.2f\n", h / b);
    return 0;
}
