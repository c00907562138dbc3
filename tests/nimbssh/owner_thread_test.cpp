// A transport outlives the thread that served it: the thread is stopped,
// joined and destroyed while the application still holds the transport.
// Calls from other threads then fail instead of reaching the thread that is
// gone, and the last release frees the transport where it is (its timers
// went with the thread's timer queue).
#include <functional>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2ClientTransport.h"
#include "SSH2ServerTransport.h"
#include "SshdFixture.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

namespace {

class CFnEvent : public IAWEvent {
public:
    explicit CFnEvent(std::function<void()> aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override {
        m_Fn();
        return AW_OK;
    }

private:
    std::function<void()> m_Fn;
};

class COwner : public ISSH2TransportOwner {
public:
    void RemoveTransport(int32_t, CAWSSH2TransportBase*) override {}
};

// Serves a transport on a thread of its own with a keepalive running (and,
// for a server, its login grace timer), destroys that thread, then uses and
// releases the transport from this one.
void UseAfterTheServingThreadIsGone(CAWSSH2TransportBase* aTransport) {
    CAWThreadManager* mgr = CAWThreadManager::Instance();
    CAWThread* thread = nullptr;
    ASSERT_EQ(mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                       CAWThreadManager::CreateNetworkReactor(), thread),
              AW_OK);
    ASSERT_NE(thread, nullptr);

    CAWAutoPtr<CMemoryTransport> tcp(new CMemoryTransport);
    CAWAutoPtr<CAWSSH2TransportBase> transport(aTransport);
    IAWSSH2Transport* face = aTransport;
    AwResult keepAlive = AW_ERROR_FAILURE;
    thread->GetEventQueue()->SendEvent(new CFnEvent([&] {
        CAWAutoPtr<IAWTransport> t(tcp.Get());
        transport->SetTransportHandle(t);
        keepAlive = face->StartKeepAlive(60, false);
    }));
    ASSERT_EQ(keepAlive, AW_OK);
    const size_t sent = tcp->m_Outbox.size();
    ASSERT_GT(sent, 0u);

    thread->Stop();
    ASSERT_TRUE(sshtest::WaitFor([&] { return thread->Join() == AW_OK; }, 5000));
    thread->Destory();
    thread = nullptr;

    // Nothing runs any more where the connection was served.
    EXPECT_EQ(face->SetSink(nullptr), AW_ERROR_FAILURE);
    EXPECT_EQ(face->StopKeepAlive(), AW_ERROR_FAILURE);
    EXPECT_EQ(face->OpenChannel("session", nullptr), AW_ERROR_FAILURE);
    EXPECT_EQ(face->AuthFailure(), 0);
    EXPECT_EQ(face->Disconnect(AW_OK), AW_ERROR_FAILURE);
    EXPECT_EQ(tcp->m_Outbox.size(), sent);
    EXPECT_EQ(tcp->m_nDisconnects, 0);

    // The last reference goes here and the transport is freed here.
    transport = nullptr;
    EXPECT_EQ(tcp->m_nDisconnects, 1);
}

TEST(SSHTransportOwnerThread, ClientCallsAndLastReleaseAfterItsThreadIsGone) {
    COwner owner;
    UseAfterTheServingThreadIsGone(new CAWSSH2ClientTransport(1, nullptr, 0, &owner));
}

TEST(SSHTransportOwnerThread, ServerCallsAndLastReleaseAfterItsThreadIsGone) {
    COwner owner;
    UseAfterTheServingThreadIsGone(new CAWSSH2ServerTransport(2, nullptr, &owner));
}

}  // namespace
