// A server of the tests over the HTTP layer: every connection gets a sink
// object; requests go to a handler that the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "httpweave/AWHttpManager.h"

namespace httptest {

class CTestServer;

// The layer holds a sink that is also reference counted for the length of
// each of its callbacks, and takes no new hold once the server is released
// or the connection disconnected by its owner.  The sinks of the tests count
// those holds, so that they are freed only once no callback of theirs runs
// any more (a callback may still be running long after the client went).
class CCallbackHolds : public IAWReferenceControl {
public:
    unsigned long AddReference() override { return ++m_nHolds; }
    unsigned long ReleaseReference() override { return --m_nHolds; }
    // True once no callback holds the sink; false after aMs.
    bool WaitNoCallback(int aMs = 60000) {
        return WaitFor([&] { return m_nHolds.load() == 0; }, aMs);
    }

protected:
    ~CCallbackHolds() override = default;

private:
    std::atomic<unsigned long> m_nHolds{0};
};

// A client sink that records the callbacks after the connect as lines of
// text: "receive:<status>:<body>", "disconnect", "open", "data:<text>" and
// "close".  Each test says what it does on connect (and may Push lines of its
// own there).
class CRecordingClientSink : public IAWChannelSink, public IAWWebSocketSink {
public:
    CAWAutoPtr<IAWHttpClientChannel> m_Channel;

    void OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) override {
        CAWString flat = aData.FlattenChained();
        long status = 0;
        m_Channel->GetResponseStatus(&status);
        Push("receive:" + std::to_string(status) + ":" + std::string(flat.data(), flat.size()));
    }
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override { Push("disconnect"); }
    void OnWebSocketOpen() override { Push("open"); }
    void OnWebSocketData(CAWMessageBlock& aData) override {
        CAWString flat = aData.FlattenChained();
        Push("data:" + std::string(flat.data(), flat.size()));
    }
    void OnWebSocketClose() override { Push("close"); }

    // The lines so far.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Events;
    }
    // True once aDone holds for the lines so far; false after aMs.
    bool WaitEvents(const std::function<bool(const std::vector<std::string>&)>& aDone, int aMs) {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Cond.wait_for(g, std::chrono::milliseconds(aMs), [&] { return aDone(m_Events); });
    }

protected:
    void Push(std::string aEvent) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Events.push_back(std::move(aEvent));
        m_Cond.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::vector<std::string> m_Events;
};

struct CConn : public IAWTransportSink, public IAWWebSocketSink, public CCallbackHolds {
    CAWAutoPtr<IAWHttpServerChannel> m_Channel;
    CTestServer* m_pServer = nullptr;
    std::atomic<int> m_nDisconnects{0};
    std::atomic<int> m_nWsOpen{0};
    std::atomic<int> m_nWsClose{0};
    std::atomic<int> m_nWsMessages{0};
    // Set when the test has let go of the sink: no callback may arrive then.
    std::atomic<bool> m_bGone{false};
    std::atomic<int> m_nLateCalls{0};

    void OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) override;
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    void OnDisconnect(long, IAWTransport*) override {
        if (m_bGone) {
            ++m_nLateCalls;
        }
        ++m_nDisconnects;
    }
    void OnWebSocketOpen() override;
    void OnWebSocketData(CAWMessageBlock& aData) override;
    void OnWebSocketClose() override {
        if (m_bGone) {
            ++m_nLateCalls;
        }
        ++m_nWsClose;
    }
};

class CTestServer : public IAWChannelServerSink, public CCallbackHolds {
public:
    std::function<void(CConn&, const std::string&)> m_OnRequest;
    std::function<void(CConn&)> m_OnWsOpen;
    std::function<void(CConn&, const std::string&)> m_OnWsMessage;
    // False: connections are not opened (refused).
    std::atomic<bool> m_bAccept{true};
    std::atomic<int> m_nRequests{0};

    CTestServer() {
        // Echo of the request unless a test says otherwise.
        m_OnRequest = [](CConn& c, const std::string& body) {
            CAWString method, path, cookie;
            c.m_Channel->GetMethod(method);
            c.m_Channel->GetRequestPath(path);
            if (c.m_Channel->GetRequestHeader("cookie", cookie) == AW_OK) {
                c.m_Channel->SetResponseHeader("X-Cookie", cookie);
            }
            c.m_Channel->SetResponseHeader("X-Method", method);
            c.m_Channel->SetResponseHeader("X-Path", path);
            c.m_Channel->SetResponseHeader("Content-Type", "text/plain");
            c.m_Channel->SetResponseStatus(200, "OK");
            std::string text = "echo:" + body;
            CAWMessageBlock mb(text.size(), text.data(), 0, text.size());
            c.m_Channel->SendData(mb);
        };
        m_OnWsMessage = [](CConn& c, const std::string& msg) {
            CAWMessageBlock mb(msg.size(), msg.empty() ? "" : msg.data(), 0, msg.size());
            c.m_Channel->SendWebSocketData(mb);
        };
    }

    ~CTestServer() override { Stop(); }

    // Listens on 127.0.0.1 with a kernel-chosen port; the port, or 0.
    unsigned short Start(bool aTls = false, const std::string& aCert = "",
                         const std::string& aKey = "") {
        AwResult rv = aTls ? IAWHttpManager::Instance()->CreateHttpsServer(m_Server, aCert.c_str(),
                                                                           aKey.c_str())
                           : IAWHttpManager::Instance()->CreateHttpServer(m_Server);
        if (rv != AW_OK || m_Server.Get() == nullptr) {
            return 0;
        }
        if (m_Server->StartListen(this, CAWInetAddr("127.0.0.1", 0)) != AW_OK) {
            return 0;
        }
        CAWInetAddr local;
        m_Server->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local);
        return local.GetPort();
    }

    // Stops listening and ends every connection; returns once no callback
    // runs on this server or its connections any more.
    void Stop() {
        // Once released the server hands over no more connections; one that
        // is being handed over is waited for, so that it is ended below.
        m_Server = nullptr;
        if (!WaitNoCallback()) {
            ADD_FAILURE() << "OnServerCreation still runs a minute after the server was released";
        }
        std::vector<std::unique_ptr<CConn>> conns;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            conns.swap(m_Conns);
        }
        for (auto& c : conns) {
            c->m_Channel->Disconnect(AW_OK);
            c->m_bGone = true;
        }
        for (auto& c : conns) {
            if (!c->WaitNoCallback()) {
                // Never freed under a running callback: kept, and reported.
                ADD_FAILURE() << "a connection callback still runs a minute after Disconnect";
                (void)c.release();
                continue;
            }
            c->m_Channel = nullptr;
        }
    }

    void OnServerCreation(IAWHttpServerChannel* aChannel) override {
        if (!m_bAccept) {
            return;
        }
        auto c = std::make_unique<CConn>();
        c->m_Channel = aChannel;
        c->m_pServer = this;
        aChannel->OpenWithSink(c.get());
        std::lock_guard<std::mutex> g(m_Lock);
        m_Conns.push_back(std::move(c));
    }

    std::vector<CConn*> Conns() {
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<CConn*> out;
        for (auto& c : m_Conns) {
            out.push_back(c.get());
        }
        return out;
    }

private:
    CAWAutoPtr<IAWHttpServer> m_Server;
    std::mutex m_Lock;
    std::vector<std::unique_ptr<CConn>> m_Conns;
};

inline void CConn::OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) {
    if (m_bGone) {
        ++m_nLateCalls;
    }
    ++m_pServer->m_nRequests;
    CAWString flat = aData.FlattenChained();
    m_pServer->m_OnRequest(*this, std::string(flat.data(), flat.size()));
}

inline void CConn::OnWebSocketOpen() {
    if (m_bGone) {
        ++m_nLateCalls;
    }
    ++m_nWsOpen;
    if (m_pServer->m_OnWsOpen) {
        m_pServer->m_OnWsOpen(*this);
    }
}

inline void CConn::OnWebSocketData(CAWMessageBlock& aData) {
    if (m_bGone) {
        ++m_nLateCalls;
    }
    ++m_nWsMessages;
    CAWString flat = aData.FlattenChained();
    m_pServer->m_OnWsMessage(*this, std::string(flat.data(), flat.size()));
}

}  // namespace httptest
