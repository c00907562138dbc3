// The process-wide owner of the framework's threads: it adopts the calling
// thread as the main thread, creates reactor and task threads, finds them by
// type and stops, joins and destroys them at shutdown.
#pragma once

#include <list>
#include <vector>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"

class CAWThread;
class IAWReactor;
class IAWEventQueue;
class IAWTimerQueue;
class CAWTimeValue;

class AW_OS_EXPORT CAWThreadManager {
public:
    enum TType {
        TT_UNKNOWN = -1,
        AW_THREAD_MAIN = 0,
        AW_THREAD_NETWORK = 1,
        AW_THREAD_CURRENT = 4,  // lookup only: the calling thread
        AW_THREAD_PRECISE_TIMER = 5,
        AW_THREAD_USER_BASE = 4096  // user types are handed out from 4097
    };

    // Bit 0 set: the thread object is deleted only by Destory.  Bit 0
    // clear: it deletes itself once its loop has ended and Destory was
    // called, whichever comes second.
    enum TFlag { TF_NONE = 0, TF_JOINABLE = 1, TF_DETACHED = 2 };

    enum TModule { TM_SINGLE_MAIN = 0, TM_MULTI_THREAD = 1 };

    static CAWThreadManager* Instance();

    // A new asynchronous-select reactor, not opened; null without memory.
    static IAWReactor* CreateNetworkReactor();

    static AwResult SocketStartup();
    static AwResult SocketCleanup();

    static unsigned long GetThreadSelfId();
    static int IsEqualCurrentThread(unsigned long aId);
    static int IsThreadEqual(unsigned long aId1, unsigned long aId2);
    static int IsEqualCurrentThread(int aType);
    static void SleepMs(unsigned long aMsec);
    static TModule GetNetworkThreadModule() { return TM_MULTI_THREAD; }

    virtual ~CAWThreadManager();

    virtual long InitMainThread(int aArgc, char** aArgv) = 0;
    virtual long MainThreadDetachRun(CAWThread* aThread) = 0;
    virtual CAWThread* GetThread(int aType) = 0;
    virtual IAWReactor* GetThreadReactor(int aType) = 0;
    virtual IAWEventQueue* GetThreadEventQueue(int aType) = 0;
    virtual IAWTimerQueue* GetThreadTimerQueue(int aType) = 0;
    virtual long CreateUserTaskThread(CAWThread*& aThread, int aFlag = TF_JOINABLE,
                                      int aWithTimerQueue = 1) = 0;
    virtual int GetAndIncreamUserType() = 0;
    virtual long DisableSignal(int aSig) = 0;
    virtual long CreateNetworkThread(int aType, IAWReactor* aReactor, CAWThread*& aThread) = 0;
    virtual long CreateReactorThread(int aType, IAWReactor* aReactor, CAWThread*& aThread) = 0;
    virtual long StopAllThreads(CAWTimeValue* aTimeout) = 0;
    virtual long JoinAllThreads() = 0;
    virtual long RegisterThread(CAWThread* aThread) = 0;
    virtual long UnregisterThread(CAWThread* aThread) = 0;
    virtual void GetSingletonMutex(CAWMutexThreadRecursive*& aMutex) = 0;
    virtual void GetReferenceControlMutex(CAWMutexThread*& aMutex) = 0;

protected:
    CAWThreadManager();
};

class AW_OS_EXPORT CAWThreadManagerImp : public CAWThreadManager {
public:
    CAWThreadManagerImp();
    // Stops and joins every thread but the main one, cleans up the
    // registered singletons and destroys every thread object.
    ~CAWThreadManagerImp() override;

    long InitMainThread(int aArgc, char** aArgv) override;
    long MainThreadDetachRun(CAWThread* aThread) override;
    CAWThread* GetThread(int aType) override;
    IAWReactor* GetThreadReactor(int aType) override;
    IAWEventQueue* GetThreadEventQueue(int aType) override;
    IAWTimerQueue* GetThreadTimerQueue(int aType) override;
    long CreateUserTaskThread(CAWThread*& aThread, int aFlag = TF_JOINABLE,
                              int aWithTimerQueue = 1) override;
    int GetAndIncreamUserType() override;
    long DisableSignal(int aSig) override;
    long CreateNetworkThread(int aType, IAWReactor* aReactor, CAWThread*& aThread) override;
    long CreateReactorThread(int aType, IAWReactor* aReactor, CAWThread*& aThread) override;
    long StopAllThreads(CAWTimeValue* aTimeout) override;
    long JoinAllThreads() override;
    long RegisterThread(CAWThread* aThread) override;
    long UnregisterThread(CAWThread* aThread) override;
    void GetSingletonMutex(CAWMutexThreadRecursive*& aMutex) override;
    void GetReferenceControlMutex(CAWMutexThread*& aMutex) override;

    // The process-exit hook; the manager is kept, so nothing is stopped.
    static void CleanupOnlyOne();
    static long BlockSignal() { return 0; }

private:
    std::vector<CAWThread*> CopyRegistry();
    bool MainThreadMissingOrCaller();

    CAWMutexThread m_ReferenceControlMutex;
    std::list<CAWThread*> m_Threads;
    CAWMutexThread m_RegistryLock;
    int m_nUserType;
};

// The thread types under their plain names, for code outside the manager.
enum {
    AW_THREAD_MAIN = CAWThreadManager::AW_THREAD_MAIN,
    AW_THREAD_NETWORK = CAWThreadManager::AW_THREAD_NETWORK,
    AW_THREAD_CURRENT = CAWThreadManager::AW_THREAD_CURRENT,
    AW_THREAD_PRECISE_TIMER = CAWThreadManager::AW_THREAD_PRECISE_TIMER,
    AW_THREAD_USER_BASE = CAWThreadManager::AW_THREAD_USER_BASE
};
