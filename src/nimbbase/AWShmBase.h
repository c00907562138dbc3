// A named shared-memory segment that several processes map, guarded by a
// named lock that serialises access to it across processes and threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>

#include "nimbbase/AWDefines.h"

class AW_OS_EXPORT CAWShmBase {
public:
    enum { NAME_MAX_LEN = 1024 };

    CAWShmBase();
    virtual ~CAWShmBase();

    CAWShmBase(const CAWShmBase&) = delete;
    CAWShmBase& operator=(const CAWShmBase&) = delete;

    // Creates the segment (or opens it when it exists), maps it and opens
    // its lock.  0 on success, -1 on failure.
    int Create(const char* name, unsigned size, unsigned short id);
    // Opens an existing segment; a size of 0 maps the whole segment.
    int Open(const char* name, unsigned size, unsigned short id);
    // Waits for the lock and returns the mapped memory; null when the
    // segment is not mapped or the lock cannot be had.
    void* MemLock();
    void MemUnlock();
    void Close(int reserved = 0);

    // The names recorded by the last Create or Open (backslashes removed).
    const char* GetSegmentName() const { return m_szName; }
    const char* GetLockName() const { return m_szLockName; }
    unsigned short GetId() const { return m_wId; }
    size_t GetViewSize() const { return m_nViewSize; }

    // The system object name derived from a recorded name: a leading '/'
    // and the name with every '/' removed; empty when it does not fit.
    static bool MakeSystemName(const char* recorded, char* out, size_t outSize);

private:
    bool RecordNames(const char* name);
    bool OpenLock();
    void MapView(unsigned size);

    int m_hMutex;    // fd of the lock object, held with flock; -1 when none
    int m_hMapping;  // fd of the segment; -1 when none
    void* m_pView;
    char m_szName[NAME_MAX_LEN + 1];
    char m_szLockName[NAME_MAX_LEN + 1];
    unsigned short m_wId;

    size_t m_nViewSize;
    bool m_bCreator;  // this object made the segment and removes it on Close
    // flock does not exclude threads of one process that share the fd, so
    // the object serialises its own lockers and locks the file once.
    std::recursive_mutex m_ThreadLock;
    int m_nLockDepth;
    std::thread::id m_LockOwner;
};
