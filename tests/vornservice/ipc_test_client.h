// A raw client of the service's local IPC protocol for the tests: it dials
// the service's address over ipcweave, sends frames byte for byte and keeps
// every frame it receives for the test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "libvorn/VornWire.h"

namespace vorntest {

class CIpcTestClient final : public CAWIPCStreamBase {
protected:
    // The object deletes itself when its last reference goes, so it must be created with new and
    // never placed on the stack.
    void OnReferenceDestory() override { delete this; }

public:
public:
    // Reads the 16-bit length field at offset 2 and keeps whole frames only. It returns 0 while
    // fewer than a header's bytes, or fewer than that length, have arrived. Otherwise it returns
    // the bytes it took: with 40 bytes buffered and a length of 24, it keeps 24 and returns 24.
    size_t HandleMessage(const char* aData, size_t aLength) override {
        if (aLength < VORN_FRAME_HEAD) {
            return 0;
        }
        size_t total = VornGet16(aData + 2);
        // A length smaller than a header can't be framed. The flag is raised and the whole buffer
        // is reported as consumed, so it is dropped.
        if (total < VORN_FRAME_HEAD) {
            std::lock_guard<std::mutex> g(m_lock);
            m_badFrame = true;
            m_cv.notify_all();
            return aLength;
        }
        if (total > aLength) {
            return 0;
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.emplace_back(aData, total);
        m_cv.notify_all();
        return total;
    }
    void OnPeerDisconnect(long) override { SetState(m_disconnected); }
    // Only a result of 0 counts as connected; any other value marks the attempt failed.
    void OnConnected(long aResult) override {
        if (aResult == 0) {
            SetState(m_connected);
        } else {
            SetState(m_failed);
        }
    }
    void OnConnectFailure(long) override { SetState(m_failed); }
    void OnRcvBufferOverFlow(unsigned int) override {}

    // Dials the service, naming this end aLocal when given.
    bool Dial(const CAWShmIPCAddr* aLocal = nullptr, int aMs = 3000) {
        CAWIPCAddr local;
        if (aLocal) {
            local = aLocal->ConvertToIPCAddr();
        }
        // The peer is always the fixed address built here; only the local end varies.
        if (Connect(CAWShmIPCAddr(1, 0).ConvertToIPCAddr(), aLocal ? &local : nullptr) != AW_OK) {
            return false;
        }
        std::unique_lock<std::mutex> g(m_lock);
        // The wait ends on connect, failure or timeout. Flags are never reset, so a second Dial
        // returns at once with the first outcome.
        m_cv.wait_for(g, std::chrono::milliseconds(aMs), [&] { return m_connected || m_failed; });
        return m_connected;
    }

    void Send(const std::string& aFrame) { SendMessage(aFrame.data(), aFrame.size()); }

    // Waits for the first kept frame of that type and takes it (and nothing
    // else) out of the queue.
    bool WaitFrame(uint16_t aType, std::string* aOut = nullptr, int aMs = 3000) {
        std::unique_lock<std::mutex> g(m_lock);
        // The predicate runs under the lock on each wake-up. It returns right after erase, so the
        // invalidated iterator is never advanced. Frames of other types stay queued in order.
        bool found = m_cv.wait_for(g, std::chrono::milliseconds(aMs), [&] {
            for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
                if (VornGet16(it->data()) == aType) {
                    if (aOut) {
                        *aOut = *it;
                    }
                    m_frames.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // True when a frame of that type is kept (after waiting aMs).
    bool HasFrame(uint16_t aType, int aMs = 0) {
        // Sleeps without holding the lock so frames can still arrive, then checks once without
        // removing anything.
        if (aMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
        }
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& f : m_frames) {
            if (VornGet16(f.data()) == aType) {
                return true;
            }
        }
        return false;
    }
    size_t CountFrames(uint16_t aType) {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (auto& f : m_frames) {
            n += VornGet16(f.data()) == aType ? 1 : 0;
        }
        return n;
    }
    void ClearFrames() {
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.clear();
    }
    bool WaitDisconnected(int aMs = 3000) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(aMs), [&] { return m_disconnected; });
    }
    bool IsDisconnected() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_disconnected;
    }
    bool SawBadFrame() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_badFrame;
    }

private:
    // Takes one of the member flags by reference and sets it under the lock, so waiters in Dial
    // and WaitDisconnected see the change on wake-up.
    void SetState(bool& aFlag) {
        std::lock_guard<std::mutex> g(m_lock);
        aFlag = true;
        m_cv.notify_all();
    }

    // One mutex guards the queue and every flag; each change notifies all waiters.
    std::mutex m_lock;
    std::condition_variable m_cv;
    // Each entry is exactly one frame's bytes, with its type in the first 16 bits, kept in arrival
    // order.
    std::deque<std::string> m_frames;
    bool m_connected = false;
    bool m_failed = false;
    bool m_disconnected = false;
    bool m_badFrame = false;
};

// Frames a process sends.
inline std::string RegisterFrame(uint16_t aNumber, uint32_t aPid, const std::string& aName,
                                 uint32_t aValue = 0, uint16_t aMarker = kVornRegisterMarker) {
    // The name length is a u32 at offset 20 and the name bytes start at 24. A 3-byte name gives a
    // length of VORN_REGISTER_HEAD + 3.
    CVornFrame f(VORN_MSG_REGISTER, VORN_REGISTER_HEAD + aName.size());
    f.Put16(8, aNumber);
    f.Put32(12, aPid);
    f.Put16(16, aMarker);
    f.Put32(20, static_cast<uint32_t>(aName.size()));
    f.PutBytes(24, aName.data(), aName.size());
    f.Finish(aValue);
    return std::string(f.Data(), f.Length());
}

// 22, 23, 25: a u32 length and a name; 27: an unused u32 first.
inline std::string NamedFrame(uint16_t aType, const std::string& aName) {
    // at is where the name starts, and its u32 length sits just before it. Name "ab" with at 12
    // gives a length of 14, a count at 8 and the name at 12; with at 16, bytes 8 to 11 are left
    // unwritten.
    const size_t at = aType == VORN_MSG_PROCESS_REPORT ? 16 : 12;
    CVornFrame f(aType, at + aName.size());
    f.Put32(at - 4, static_cast<uint32_t>(aName.size()));
    f.PutBytes(at, aName.data(), aName.size());
    f.Finish();
    return std::string(f.Data(), f.Length());
}

// 62, 63: the name fills the payload.
inline std::string TextFrame(uint16_t aType, const std::string& aText) {
    CVornFrame f(aType, VORN_FRAME_HEAD + aText.size());
    f.PutBytes(8, aText.data(), aText.size());
    f.Finish();
    return std::string(f.Data(), f.Length());
}

inline std::string ForwardFrame(uint16_t aTarget, const std::string& aBody) {
    // A 16-bit target sits at offset 8 and the body follows at 10, so a 5-byte body gives a length
    // of 15.
    CVornFrame f(VORN_MSG_LOCAL_FORWARD, 10 + aBody.size());
    f.Put16(8, aTarget);
    f.PutBytes(10, aBody.data(), aBody.size());
    f.Finish();
    return std::string(f.Data(), f.Length());
}

inline std::string AnnounceFrame(uint32_t aGroup, uint32_t aIp, uint16_t aPort) {
    // Offsets 8 and 12 get fixed filler values and 16 to 19 are left unwritten; group, IP and port
    // follow at 20, 24 and 28.
    CVornFrame f(VORN_MSG_ADDR_ANNOUNCE, VORN_ANNOUNCE_LENGTH);
    f.Put32(8, 0xAAAAAAAA);
    f.Put32(12, 0xBBBBBBBB);
    f.Put32(20, aGroup);
    f.Put32(24, aIp);
    f.Put16(28, aPort);
    f.Finish();
    return std::string(f.Data(), f.Length());
}

}  // namespace vorntest
