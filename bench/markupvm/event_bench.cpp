// Events into a running application: a started engine (its own thread, one
// session on a page whose handler counts the event) against a bare
// Boost.Asio io_context on a thread of its own doing the same work per event
// (a copy of the event's name and parameters handed to a handler on the
// other thread that counts it).  Measured, for both sides alike:
//
//   - a batch of N posts (PostEvent; asio::post), timed until a final round
//     trip returns (events are handled in order, so then all N have run),
//     to the counting handler and, for the engine, also to a handler without
//     steps, which shows the engine's own cost apart from the counting script;
//   - M round trips one after another (SendEvent; post, then wait until the
//     handler has run).
//
// The rounds of the two sides alternate, so that both meet the same load,
// and every figure printed is the median of the rounds (after one round of
// warm-up that is not counted), with the spread beside it.  Each ratio is
// the median of the rounds' own ratios, each taken between figures measured
// a moment apart.  The threads run where the scheduler puts them, as they
// would in a program; VORN_BENCH_CPUS=a,b pins the posting thread to CPU a
// and the handling thread to CPU b, for both sides alike.  (Pinned to two
// CPUs, every Asio post that finds its idle thread asleep pays a cross-CPU
// wake-up, which makes the Asio figure several times larger and the ratios
// smaller: a pinned run flatters the engine and is for comparing runs of
// one machine only.)
//
// Targets: the engine's cost per posted event at most 3 times the Asio
// post's, the SendEvent round trip at most 2 times the Asio round trip.
//
//   markupvm_event_bench                 the comparison
//   markupvm_event_bench profile <name> [count]
//                                        only <count> (default 200000) posts
//                                        of "tick" or "nop" into the engine,
//                                        or with "send" as many SendEvent
//                                        round trips to "tick", for a
//                                        profiler (callgrind, perf, strace)
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/IMarkupvm.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlSession.h"
#include "values/DataTypeBase.h"

namespace {

const int kEvents = 50000;     // posts per batch
const int kRoundTrips = 5000;  // round trips per batch
const int kRounds = 9;         // counted rounds, after one of warm-up

const char* kPage = R"PAGE(<nimblang scope="application">
  <long name="n" value="0"/>
  <events>
  <onevent event="tick"><set name="n" value="context.n.toLong() + 1"/></onevent>
  <onevent event="nop"/>
  </events>
</nimblang>
)PAGE";

class CQuietSink : public IMarkupvmSink {
public:
    int OnLocalCall(int64_t, const CAWString&, XMLParams*, XMLParams*) override { return 0; }
    int OnRemoteCall(int64_t, uint64_t, const CAWString&, XMLParams*, CAWMessageBlock*) override {
        return 0;
    }
    int OnRemoteEventCall(int64_t, uint64_t, const CAWString&, XMLParams*,
                          CAWMessageBlock*) override {
        return 0;
    }
    int OnParseFailure(int64_t, const CAWString& text) override {
        fprintf(stderr, "the page did not start: %s\n", text.c_str());
        return 0;
    }
};

class CCall : public IAWEvent {
public:
    explicit CCall(std::function<void()> f) : m_f(std::move(f)) {}
    long OnEventFire() override {
        m_f();
        return 0;
    }

private:
    std::function<void()> m_f;
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The two CPUs the posting and the handling thread run on; -1 for none.
struct SCpus {
    int poster = -1;
    int handler = -1;
};

SCpus ChooseCpus() {
    SCpus cpus;
    const char* chosen = std::getenv("VORN_BENCH_CPUS");
    if (chosen == nullptr || std::sscanf(chosen, "%d,%d", &cpus.poster, &cpus.handler) != 2 ||
        cpus.poster < 0 || cpus.handler < 0) {
        return SCpus();
    }
    return cpus;
}

// Pins the calling thread to cpu (nothing for -1).
void PinSelf(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
        fprintf(stderr, "could not pin a thread to CPU %d\n", cpu);
    }
}

// The page in a temporary node root, removed again by the destructor.
class CBenchRoot {
public:
    CBenchRoot() {
        char pattern[] = "/tmp/vorn-event-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        m_root = pattern;
        std::filesystem::create_directories(m_root / "scripts");
        m_page = m_root / "scripts" / "bench.xml";
        std::ofstream(m_page) << kPage;
        setenv("VORN_ROOT", m_root.c_str(), 1);
    }
    ~CBenchRoot() {
        std::error_code ec;
        if (!m_root.empty()) {
            std::filesystem::remove_all(m_root, ec);
        }
    }
    bool IsMade() const { return !m_root.empty(); }
    const std::filesystem::path& Page() const { return m_page; }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_page;
};

// The handler's count, read on the engine thread.
long long EngineCount(CMarkupvm& engine) {
    long long count = -1;
    IAWEventQueue* queue = engine.GetEventQueue();
    if (queue == nullptr) {
        return count;
    }
    queue->SendEvent(new CCall([&] {
        CXmlSession* session = engine.GetSessionContainer().FindSession(0);
        CValueObject* value = nullptr;
        if (session != nullptr && session->GetRootContext()->FindVariable("n", &value) == AW_OK) {
            count = std::atoll(static_cast<CDataTypeBase*>(value)->ToString().c_str());
        }
    }));
    return count;
}

// The engine side: a started engine on the bench page.
class CEngineSide {
public:
    bool Start(const std::filesystem::path& page, int handlerCpu) {
        if (m_engine.Start(page.c_str(), "", &m_sink) != 0) {
            return false;
        }
        bool started = false;
        for (int i = 0; i < 500; ++i) {
            if (EngineCount(m_engine) == 0) {
                started = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        IAWEventQueue* queue = m_engine.GetEventQueue();
        if (!started || queue == nullptr) {
            return false;
        }
        queue->SendEvent(new CCall([handlerCpu] { PinSelf(handlerCpu); }));
        m_params.AddParam("eventdata", "payload");
        return true;
    }
    // Seconds for count posts of name and the round trip after them.
    double Posts(const char* name, int count) {
        const CAWString event(name);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            m_engine.PostEvent(0, 0, event, &m_params, nullptr);
        }
        m_engine.SendEvent(0, 0, event, &m_params, nullptr);
        const double seconds = Seconds(start);
        if (std::strcmp(name, "tick") == 0) {
            m_nExpected += count + 1;
        }
        return seconds;
    }
    // Seconds for count round trips to the counting handler.
    double RoundTrips(int count) {
        const CAWString event("tick");
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            m_engine.SendEvent(0, 0, event, &m_params, nullptr);
        }
        m_nExpected += count;
        return Seconds(start);
    }
    // Whether the handler counted every event it was sent.
    bool Check() {
        const long long counted = EngineCount(m_engine);
        if (counted != m_nExpected) {
            fprintf(stderr, "the handler counted %lld events of %lld\n", counted, m_nExpected);
            return false;
        }
        return true;
    }

private:
    CQuietSink m_sink;
    CMarkupvm m_engine;
    XMLParams m_params;
    long long m_nExpected = 0;
};

// The same work without the engine: the event's name and parameters copied
// into the task, a handler on the other thread that counts it.
struct SEvent {
    std::string name;
    std::map<std::string, std::string> params;
};

class CAsioSide {
public:
    explicit CAsioSide(int handlerCpu)
        : m_guard(boost::asio::make_work_guard(m_io)), m_runner([this, handlerCpu] {
              PinSelf(handlerCpu);
              m_io.run();
          }) {}
    ~CAsioSide() {
        m_guard.reset();
        m_runner.join();
    }
    double Posts(int count) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            Post(false);
        }
        Post(true);
        m_nExpected += count + 1;
        return Seconds(start);
    }
    double RoundTrips(int count) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            Post(true);
        }
        m_nExpected += count;
        return Seconds(start);
    }
    bool Check() {
        Post(true);
        return m_nCount == m_nExpected + 1;
    }

private:
    void Post(bool wait) {
        SEvent event{"tick", m_params};
        if (!wait) {
            boost::asio::post(
                m_io, [this, event = std::move(event)] { m_nCount += event.name.empty() ? 0 : 1; });
            return;
        }
        bool handled = false;
        boost::asio::post(m_io, [this, &handled, event = std::move(event)] {
            m_nCount += event.name.empty() ? 0 : 1;
            std::lock_guard<std::mutex> g(m_lock);
            handled = true;
            m_done.notify_one();
        });
        std::unique_lock<std::mutex> g(m_lock);
        m_done.wait(g, [&] { return handled; });
    }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    const std::map<std::string, std::string> m_params = {{"eventdata", "payload"}};
    std::mutex m_lock;
    std::condition_variable m_done;
    long long m_nCount = 0;  // the io thread's
    long long m_nExpected = 0;
    std::thread m_runner;
};

// The figures of one measure over the rounds.
class CSeries {
public:
    void Add(double value) { m_values.push_back(value); }
    double Median() const {
        std::vector<double> sorted = m_values;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) {
            return 0;
        }
        const size_t mid = sorted.size() / 2;
        return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    }
    double Min() const { return *std::min_element(m_values.begin(), m_values.end()); }
    double Max() const { return *std::max_element(m_values.begin(), m_values.end()); }

private:
    std::vector<double> m_values;
};

void PrintCost(const char* what, const CSeries& us, const char* unit) {
    printf("%-34s: %8.3f us/%s  (rounds %.3f .. %.3f)\n", what, us.Median(), unit, us.Min(),
           us.Max());
}

void PrintRatio(const char* what, const CSeries& ratios, double target) {
    printf("ratio %-30s: %6.2f  (rounds %.2f .. %.2f; target: at most %g)\n", what, ratios.Median(),
           ratios.Min(), ratios.Max(), target);
}

int Compare() {
    CBenchRoot root;
    if (!root.IsMade()) {
        fprintf(stderr, "no temporary root\n");
        return 1;
    }
    const SCpus cpus = ChooseCpus();
    PinSelf(cpus.poster);
    CSeries tickUs;
    CSeries nopUs;
    CSeries asioUs;
    CSeries sendUs;
    CSeries asioTripUs;
    CSeries tickRatio;
    CSeries nopRatio;
    CSeries sendRatio;
    bool ok = true;
    {
        CAsioSide asio(cpus.handler);
        CEngineSide engine;
        if (!engine.Start(root.Page(), cpus.handler)) {
            fprintf(stderr, "the engine did not start\n");
            return 1;
        }
        for (int round = 0; round <= kRounds; ++round) {
            const double asioPost = asio.Posts(kEvents) * 1e6 / kEvents;
            const double tick = engine.Posts("tick", kEvents) * 1e6 / kEvents;
            const double nop = engine.Posts("nop", kEvents) * 1e6 / kEvents;
            const double asioTrip = asio.RoundTrips(kRoundTrips) * 1e6 / kRoundTrips;
            const double send = engine.RoundTrips(kRoundTrips) * 1e6 / kRoundTrips;
            if (round == 0) {
                continue;  // warm-up
            }
            asioUs.Add(asioPost);
            tickUs.Add(tick);
            nopUs.Add(nop);
            asioTripUs.Add(asioTrip);
            sendUs.Add(send);
            tickRatio.Add(tick / asioPost);
            nopRatio.Add(nop / asioPost);
            sendRatio.Add(send / asioTrip);
        }
        ok = engine.Check() && asio.Check();
    }
    UnInitMarkupvm();
    if (!ok) {
        fprintf(stderr, "an event was lost\n");
        return 1;
    }
    if (cpus.poster >= 0) {
        printf("posting thread on CPU %d, handling threads on CPU %d\n", cpus.poster, cpus.handler);
    } else {
        printf("threads not pinned\n");
    }
    printf("median of %d rounds (%d posts, %d round trips each)\n", kRounds, kEvents, kRoundTrips);
    PrintCost("PostEvent to a counting handler", tickUs, "event");
    PrintCost("PostEvent to an empty handler", nopUs, "event");
    PrintCost("asio post of the same work", asioUs, "event");
    PrintCost("SendEvent round trip", sendUs, "trip");
    PrintCost("asio post round trip", asioTripUs, "trip");
    PrintRatio("PostEvent (counting) / asio post", tickRatio, 3);
    PrintRatio("PostEvent (empty) / asio post", nopRatio, 3);
    PrintRatio("SendEvent / asio round trip", sendRatio, 2);
    return 0;
}

// Posts count events of the name into a running engine and waits for them
// (or, for "send", makes count round trips): nothing else, so that a profile
// shows the engine's cost per event alone.
int Profile(const char* name, int count) {
    CBenchRoot root;
    if (!root.IsMade()) {
        return 1;
    }
    int status = 0;
    {
        CEngineSide engine;
        if (!engine.Start(root.Page(), -1)) {
            status = 1;
        } else if (std::strcmp(name, "send") == 0) {
            const double seconds = engine.RoundTrips(count);
            printf("%d round trips of \"tick\": %.2f us/trip\n", count, seconds * 1e6 / count);
        } else {
            const double seconds = engine.Posts(name, count);
            printf("%d events \"%s\": %.2f us/event\n", count + 1, name,
                   seconds * 1e6 / (count + 1));
        }
    }
    UnInitMarkupvm();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "profile") {
        const int count = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 200000;
        return Profile(argv[2], count);
    }
    return Compare();
}
