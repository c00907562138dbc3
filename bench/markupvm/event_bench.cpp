// Events into a running application: a started engine (its own thread, one
// session on a page whose handler counts the event) takes
//
//   - N events through PostEvent, timed until a final SendEvent returns
//     (events are handled in order, so then all N have run), and
//   - N SendEvent round trips, one after another,
//
// against a bare Boost.Asio io_context on a thread of its own doing the same
// work per event (a copy of the event's name and parameters handed to a
// handler that counts it): N posts until a final round trip, and N round
// trips (post, then wait until the handler has run).  All in one run; prints
// the rates, the costs per event and the ratios to the Asio figures.  The
// posts are also timed to a handler without steps, which shows the engine's
// own cost apart from the counting script.
//
// Targets: each PostEvent rate at most 3 times the Asio post's cost per
// event, the SendEvent round trip at most 2 times the Asio round trip.
//
//   markupvm_event_bench                 the comparison
//   markupvm_event_bench profile <name> [count]
//                                        only <count> (default 200000) posts
//                                        of "tick" or "nop" into the engine,
//                                        for a profiler (callgrind, perf)
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/IMarkupvm.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlSession.h"
#include "values/DataTypeBase.h"

namespace {

const int kEvents = 100000;
const int kRoundTrips = 20000;
const int kRounds = 3;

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

struct SFigures {
    double postSeconds = 1e9;  // best of the rounds, for kEvents posts
    double sendSeconds = 1e9;  // best of the rounds, for kRoundTrips sends
    double nopSeconds = 1e9;   // as postSeconds, to a handler without steps
};

bool RunEngine(SFigures& figures) {
    char pattern[] = "/tmp/vorn-event-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return false;
    }
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "scripts");
    const std::filesystem::path page = root / "scripts" / "bench.xml";
    std::ofstream(page) << kPage;
    setenv("VORN_ROOT", root.c_str(), 1);

    bool ok = true;
    {
        CQuietSink sink;
        CMarkupvm engine;
        if (engine.Start(page.c_str(), "", &sink) != 0) {
            ok = false;
        }
        for (int i = 0; ok && i < 500 && EngineCount(engine) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XMLParams params;
        params.AddParam("eventdata", "payload");
        long long expected = 0;
        for (int round = 0; ok && round < kRounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kEvents; ++i) {
                engine.PostEvent(0, 0, "tick", &params, nullptr);
            }
            engine.SendEvent(0, 0, "tick", &params, nullptr);
            figures.postSeconds = std::min(figures.postSeconds, Seconds(start));
            expected += kEvents + 1;

            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kEvents; ++i) {
                engine.PostEvent(0, 0, "nop", &params, nullptr);
            }
            engine.SendEvent(0, 0, "nop", &params, nullptr);
            figures.nopSeconds = std::min(figures.nopSeconds, Seconds(start));

            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRoundTrips; ++i) {
                engine.SendEvent(0, 0, "tick", &params, nullptr);
            }
            figures.sendSeconds = std::min(figures.sendSeconds, Seconds(start));
            expected += kRoundTrips;
        }
        const long long counted = EngineCount(engine);
        if (ok && counted != expected) {
            fprintf(stderr, "the handler counted %lld events of %lld\n", counted, expected);
            ok = false;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return ok;
}

// The same work without the engine: the event's name and parameters copied
// into the task, a handler on the other thread that counts it.
struct SEvent {
    std::string name;
    std::map<std::string, std::string> params;
};

bool RunAsio(SFigures& figures) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    long long count = 0;  // the io thread's
    const std::map<std::string, std::string> params = {{"eventdata", "payload"}};
    std::mutex lock;
    std::condition_variable done;

    auto post = [&](bool wait) {
        SEvent event{"tick", params};
        if (!wait) {
            boost::asio::post(
                io, [&count, event = std::move(event)] { count += event.name.empty() ? 0 : 1; });
            return;
        }
        bool handled = false;
        boost::asio::post(io, [&, event = std::move(event)] {
            count += event.name.empty() ? 0 : 1;
            std::lock_guard<std::mutex> g(lock);
            handled = true;
            done.notify_one();
        });
        std::unique_lock<std::mutex> g(lock);
        done.wait(g, [&] { return handled; });
    };

    long long expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i) {
            post(false);
        }
        post(true);
        figures.postSeconds = std::min(figures.postSeconds, Seconds(start));
        expected += kEvents + 1;

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRoundTrips; ++i) {
            post(true);
        }
        figures.sendSeconds = std::min(figures.sendSeconds, Seconds(start));
        expected += kRoundTrips;
    }
    guard.reset();
    runner.join();
    return count == expected;
}

// Posts count events of the name into a running engine and waits for them:
// nothing else, so that a profile shows the engine's cost per event alone.
int Profile(const char* name, int count) {
    char pattern[] = "/tmp/vorn-event-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "scripts");
    const std::filesystem::path page = root / "scripts" / "bench.xml";
    std::ofstream(page) << kPage;
    setenv("VORN_ROOT", root.c_str(), 1);
    int status = 0;
    {
        CQuietSink sink;
        CMarkupvm engine;
        if (engine.Start(page.c_str(), "", &sink) != 0) {
            status = 1;
        }
        for (int i = 0; status == 0 && i < 500 && EngineCount(engine) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XMLParams params;
        params.AddParam("eventdata", "payload");
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; status == 0 && i < count; ++i) {
            engine.PostEvent(0, 0, name, &params, nullptr);
        }
        engine.SendEvent(0, 0, name, &params, nullptr);
        printf("%d events \"%s\": %.2f us/event\n", count + 1, name,
               Seconds(start) * 1e6 / (count + 1));
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    UnInitMarkupvm();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "profile") {
        const int count = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 200000;
        return Profile(argv[2], count);
    }
    SFigures engine;
    SFigures asio;
    if (!RunEngine(engine)) {
        fprintf(stderr, "engine run failed\n");
        return 1;
    }
    if (!RunAsio(asio)) {
        fprintf(stderr, "asio run failed\n");
        return 1;
    }
    UnInitMarkupvm();
    const double enginePostUs = engine.postSeconds * 1e6 / kEvents;
    const double engineNopUs = engine.nopSeconds * 1e6 / kEvents;
    const double asioPostUs = asio.postSeconds * 1e6 / kEvents;
    const double engineSendUs = engine.sendSeconds * 1e6 / kRoundTrips;
    const double asioSendUs = asio.sendSeconds * 1e6 / kRoundTrips;
    printf("best of %d rounds\n", kRounds);
    printf("PostEvent to a counting handler : %10.0f events/s  %8.2f us/event\n",
           kEvents / engine.postSeconds, enginePostUs);
    printf("PostEvent to an empty handler   : %10.0f events/s  %8.2f us/event\n",
           kEvents / engine.nopSeconds, engineNopUs);
    printf("asio post of the same work      : %10.0f events/s  %8.2f us/event\n",
           kEvents / asio.postSeconds, asioPostUs);
    printf("SendEvent round trip            : %10.0f trips/s   %8.2f us/trip\n",
           kRoundTrips / engine.sendSeconds, engineSendUs);
    printf("asio post round trip            : %10.0f trips/s   %8.2f us/trip\n",
           kRoundTrips / asio.sendSeconds, asioSendUs);
    printf("ratio PostEvent (counting) / asio post: %6.2f  (target: at most 3)\n",
           enginePostUs / asioPostUs);
    printf("ratio PostEvent (empty) / asio post   : %6.2f  (target: at most 3)\n",
           engineNopUs / asioPostUs);
    printf("ratio SendEvent / asio round trip     : %6.2f  (target: at most 2)\n",
           engineSendUs / asioSendUs);
    return 0;
}
