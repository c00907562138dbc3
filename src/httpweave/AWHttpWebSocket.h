// Inside the HTTP layer: what client and server connections share once they
// speak WebSocket, and the counted hold on a host's sink.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "httpweave/AWHttpIo.h"

namespace awhttp {

// A counted reference on a sink that is reference counted itself (it also
// derives from IAWReferenceControl): a connection holds one while it may call
// the sink, and every callback holds one while it runs, so that the owner can
// release its sink at any time, also while a callback is under way.  Sinks
// without a count are called by plain pointer.
class CAWSinkRef {
public:
    CAWSinkRef() = default;
    template <class Sink>
    explicit CAWSinkRef(Sink* aSink) : m_pRef(dynamic_cast<IAWReferenceControl*>(aSink)) {
        if (m_pRef != nullptr) {
            m_pRef->AddReference();
        }
    }
    CAWSinkRef(CAWSinkRef&& aOther) noexcept : m_pRef(aOther.m_pRef) { aOther.m_pRef = nullptr; }
    CAWSinkRef& operator=(CAWSinkRef&& aOther) noexcept {
        std::swap(m_pRef, aOther.m_pRef);
        return *this;
    }
    ~CAWSinkRef() {
        if (m_pRef != nullptr) {
            m_pRef->ReleaseReference();
        }
    }
    CAWSinkRef(const CAWSinkRef&) = delete;
    CAWSinkRef& operator=(const CAWSinkRef&) = delete;

private:
    IAWReferenceControl* m_pRef = nullptr;
};

// The WebSocket side of a connection, client or server: the stream once the
// handshake is under way, the queue of texts to write (at most kWsQueueLimit
// bytes), and reading that pauses while more than kWsQueueLimit received
// bytes wait for their callback and resumes at half of that.
//
// Conn derives from it, befriends it and provides: m_Lock, guarding m_State
// (with WS_OPENING, WS_OPEN and CLOSED), m_bOwnerClosed and m_pWsSink; the
// callback strand m_CbStrand; m_bSocketClosed; PostIo(), Me() and
// NotifyDisconnect().  WsSend runs on the owner's thread, the Notify
// functions post to the callback strand, everything else runs on the I/O
// strand.
template <class Conn, class Stream>
class CAWWebSocketT {
protected:
    // Queues a text message; it is written once the WebSocket is open.
    AwResult WsSend(CAWMessageBlock& aData) {
        size_t len = aData.GetChainedLength();
        {
            std::lock_guard<std::mutex> g(C().m_Lock);
            if ((C().m_State != Conn::WS_OPEN && C().m_State != Conn::WS_OPENING) ||
                C().m_bOwnerClosed) {
                return AW_ERROR_NOT_AVAILABLE;
            }
            if (m_nWsQueued + len > kWsQueueLimit) {
                return AW_ERROR_WOULD_BLOCK;
            }
            CAWString flat = aData.FlattenChained();
            m_WsQueue.emplace_back(flat.data(), flat.size());
            m_nWsQueued += len;
        }
        aData.AdvanceChainedReadPtr(len);
        auto self = C().Me();
        C().PostIo([self, this] { WsWrite(); });
        return AW_OK;
    }

    void WsRead() {
        auto self = C().Me();
        m_Ws->async_read(m_WsBuffer, [self, this](beast::error_code ec, size_t) { OnWsRead(ec); });
    }

    // Writes the next queued text; with none left, closes the WebSocket once
    // the owner has closed the connection.
    void WsWrite() {
        if (m_bWsWriting || m_bWsClosing) {
            return;
        }
        std::shared_ptr<std::string> msg;
        bool close = false;
        {
            std::lock_guard<std::mutex> g(C().m_Lock);
            if (C().m_State != Conn::WS_OPEN) {
                return;
            }
            if (m_WsQueue.empty()) {
                close = C().m_bOwnerClosed;
            } else {
                msg = std::make_shared<std::string>(std::move(m_WsQueue.front()));
                m_WsQueue.pop_front();
                m_nWsQueued -= msg->size();
            }
        }
        auto self = C().Me();
        if (msg) {
            m_bWsWriting = true;
            m_Ws->text(true);
            m_Ws->async_write(net::buffer(*msg), [self, this, msg](beast::error_code wec, size_t) {
                m_bWsWriting = false;
                if (!wec) {
                    // A peer that still reads gets the rest of what the owner
                    // queued before it closed.
                    WsRestartCloseTimer();
                    WsWrite();
                }
            });
        } else if (close) {
            m_bWsClosing = true;
            WsArmCloseTimer();
            // The owner is done with the connection (its server destroyed,
            // its client disconnected): a peer that never answers the close
            // frame gets a short wait, not the handshake's 30 s, before the
            // socket is closed.
            websocket::stream_base::timeout opt;
            m_Ws->get_option(opt);
            opt.handshake_timeout = kWsOwnerCloseTimeout;
            m_Ws->set_option(opt);
            m_Ws->async_close(websocket::close_code::normal, [self](beast::error_code) {});
        }
    }

    void NotifyWsOpen() {
        PostToWsSink([](IAWWebSocketSink* aSink) { aSink->OnWebSocketOpen(); });
    }

    // Once the WebSocket is open: a close frame from the peer starts the
    // close timer as well, so that a peer that answers the close but never
    // ends the TCP connection is not waited for.
    void WsOpened() {
        m_Ws->control_callback([this](websocket::frame_type aKind, beast::string_view) {
            if (aKind == websocket::frame_type::close) {
                WsArmCloseTimer();
            }
        });
    }

    // The owner closed the open WebSocket: what is queued is written, then
    // the close frame.  A peer that reads nothing (no write completes for
    // kWsOwnerCloseTimeout) or never ends the close has its socket closed.
    void WsOwnerClose() {
        WsArmCloseTimer();
        WsWrite();
    }

    std::optional<websocket::stream<Stream>> m_Ws;

private:
    Conn& C() { return static_cast<Conn&>(*this); }

    // A close handshake under way (begun by either side) ends the socket
    // after kWsOwnerCloseTimeout at the latest: Beast bounds neither the
    // wait for the peer's end of the TCP connection after a close it
    // answered, nor a close queued behind a write that the peer never reads.
    // Closing the socket ends the pending read, which reports the end.
    void WsArmCloseTimer() {
        if (m_WsCloseTimer || C().m_bSocketClosed) {
            return;
        }
        m_WsCloseTimer.emplace(m_Ws->get_executor());
        WsRestartCloseTimer();
    }

    // Counts kWsOwnerCloseTimeout afresh, if the close timer runs.
    void WsRestartCloseTimer() {
        if (!m_WsCloseTimer || C().m_bSocketClosed) {
            return;
        }
        m_WsCloseTimer->expires_after(kWsOwnerCloseTimeout);
        auto self = C().Me();
        m_WsCloseTimer->async_wait([self, this](beast::error_code ec) {
            if (ec) {
                return;
            }
            beast::error_code ignored;
            beast::get_lowest_layer(*m_Ws).socket().close(ignored);
        });
    }

    // Runs aCall with the WebSocket sink on the callback strand, unless the
    // owner has closed the connection by then.
    template <class Call>
    void PostToWsSink(Call aCall) {
        auto self = C().Me();
        net::post(C().m_CbStrand, [self, this, aCall] {
            IAWWebSocketSink* sink;
            CAWSinkRef hold;
            {
                std::lock_guard<std::mutex> g(C().m_Lock);
                sink = C().m_bOwnerClosed ? nullptr : C().m_pWsSink;
                hold = CAWSinkRef(sink);
            }
            if (sink != nullptr) {
                aCall(sink);
            }
        });
    }

    void OnWsRead(beast::error_code ec) {
        if (ec) {
            bool ownerClosed;
            {
                std::lock_guard<std::mutex> g(C().m_Lock);
                ownerClosed = C().m_bOwnerClosed;
                C().m_State = Conn::CLOSED;
            }
            C().m_bSocketClosed = true;
            if (m_WsCloseTimer) {
                m_WsCloseTimer->cancel();
            }
            if (!ownerClosed) {
                PostToWsSink([](IAWWebSocketSink* aSink) { aSink->OnWebSocketClose(); });
            }
            beast::error_code ignored;
            beast::get_lowest_layer(*m_Ws).socket().close(ignored);
            C().NotifyDisconnect(AW_OK);
            return;
        }
        std::string data = beast::buffers_to_string(m_WsBuffer.data());
        m_WsBuffer.consume(m_WsBuffer.size());
        bool pause;
        {
            std::lock_guard<std::mutex> g(C().m_Lock);
            m_nWsPending += data.size();
            pause = m_nWsPending > kWsQueueLimit;
            m_bWsReadPaused = pause;
        }
        NotifyWsData(std::move(data));
        if (!pause) {
            WsRead();
        }
    }

    void NotifyWsData(std::string aData) {
        auto self = C().Me();
        auto data = std::make_shared<std::string>(std::move(aData));
        net::post(C().m_CbStrand, [self, this, data] {
            IAWWebSocketSink* sink;
            bool resume;
            CAWSinkRef hold;
            {
                std::lock_guard<std::mutex> g(C().m_Lock);
                sink = C().m_bOwnerClosed ? nullptr : C().m_pWsSink;
                hold = CAWSinkRef(sink);
                m_nWsPending -= data->size();
                resume = m_bWsReadPaused && m_nWsPending <= kWsQueueLimit / 2;
            }
            if (sink != nullptr) {
                CAWMessageBlock block(data->size(), data->empty() ? "" : data->data(), 0,
                                      data->size());
                sink->OnWebSocketData(block);
            }
            if (resume) {
                C().PostIo([self, this] { ResumeRead(); });
            }
        });
    }

    void ResumeRead() {
        {
            std::lock_guard<std::mutex> g(C().m_Lock);
            if (!m_bWsReadPaused || C().m_State != Conn::WS_OPEN) {
                return;
            }
            m_bWsReadPaused = false;
        }
        WsRead();
    }

    beast::flat_buffer m_WsBuffer;
    std::optional<net::steady_timer> m_WsCloseTimer;
    bool m_bWsWriting = false;
    bool m_bWsClosing = false;
    // Guarded by Conn's m_Lock.
    std::deque<std::string> m_WsQueue;
    size_t m_nWsQueued = 0;
    // Received bytes whose callback has not run yet.
    size_t m_nWsPending = 0;
    bool m_bWsReadPaused = false;
};

}  // namespace awhttp
