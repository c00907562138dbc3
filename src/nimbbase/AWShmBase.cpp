/*
 * Gives processes a named POSIX shared-memory segment plus a second named object used only as a
 * flock target for mutual exclusion. Create or Open first records the segment and lock names, then
 * gets a descriptor for the segment, maps it through MapView and opens the lock descriptor;
 * MemLock and MemUnlock then bracket each access to the mapped view. A per-object recursive mutex
 * and a depth count make nested MemLock calls on one thread take the file lock only once, while
 * other threads of the process wait on the mutex. Close undoes all of this and, only in the object
 * that created the segment, unlinks both names.
 */
#include "nimbbase/AWShmBase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest name of a shared-memory object: one file name under /dev/shm.
const size_t kSystemNameMax = 255;

// Turns a recorded name into its system form and opens it, repeating shm_open while a signal
// interrupts it; a name that does not fit reports ENAMETOOLONG. Objects created here get mode
// 0600.
int OpenSystemObject(const char* recorded, int flags) {
    char sysName[kSystemNameMax + 2];
    if (!CAWShmBase::MakeSystemName(recorded, sysName, sizeof(sysName))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd;
    do {
        fd = ::shm_open(sysName, flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void UnlinkSystemObject(const char* recorded) {
    char sysName[kSystemNameMax + 2];
    if (CAWShmBase::MakeSystemName(recorded, sysName, sizeof(sysName))) {
        ::shm_unlink(sysName);
    }
}

}  // namespace

CAWShmBase::CAWShmBase()
    : m_hMutex(-1),
      m_hMapping(-1),
      m_pView(nullptr),
      m_wId(0),
      m_nViewSize(0),
      m_bCreator(false),
      m_nLockDepth(0) {
    m_szName[0] = '\0';
    m_szLockName[0] = '\0';
}

CAWShmBase::~CAWShmBase() {
    Close(0);
}

// Example: "app/seg" becomes "/appseg". Before each kept character, n counts the slash plus the
// characters already written, so the check allows at most kSystemNameMax characters after the
// slash and always leaves room for the terminator; with the 257-byte buffers used in this file
// that is 255 characters.
bool CAWShmBase::MakeSystemName(const char* recorded, char* out, size_t outSize) {
    if (!recorded || !out || outSize < 2) {
        return false;
    }
    size_t n = 0;
    out[n++] = '/';
    for (const char* p = recorded; *p; ++p) {
        if (*p == '/') {
            continue;
        }
        if (n - 1 >= kSystemNameMax || n + 1 >= outSize) {
            out[0] = '\0';
            return false;
        }
        out[n++] = *p;
    }
    out[n] = '\0';
    // n == 1 means only the slash was written: the name was empty or held nothing but slashes.
    if (n == 1) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// Example: "a\\b" records "ab" and the lock name "ablock". The limit reserves four bytes for the
// suffix, so a segment name keeps at most NAME_MAX_LEN minus 4 characters. When false is returned,
// neither name buffer has been changed.
bool CAWShmBase::RecordNames(const char* name) {
    if (!name) {
        return false;
    }
    char seg[NAME_MAX_LEN + 1];
    size_t n = 0;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\') {
            continue;
        }
        if (n >= NAME_MAX_LEN) {
            return false;
        }
        seg[n++] = *p;
    }
    seg[n] = '\0';
    static const char kLockSuffix[] = "lock";
    if (n == 0 || n + sizeof(kLockSuffix) - 1 > NAME_MAX_LEN) {
        return false;
    }
    std::memcpy(m_szName, seg, n + 1);
    std::memcpy(m_szLockName, seg, n);
    std::memcpy(m_szLockName + n, kLockSuffix, sizeof(kLockSuffix));
    return true;
}

// Returns at once when the lock descriptor is already open. The lock object is opened with O_CREAT
// but not O_EXCL, so whichever process gets here first creates it and the others share it.
bool CAWShmBase::OpenLock() {
    if (m_hMutex >= 0) {
        return true;
    }
    m_hMutex = OpenSystemObject(m_szLockName, O_RDWR | O_CREAT);
    return m_hMutex >= 0;
}

// Maps size bytes, or the whole object when size is 0. MapView reports nothing; when fstat, the
// size check or mmap fails, no view is set.
void CAWShmBase::MapView(unsigned size) {
    struct stat st;
    if (::fstat(m_hMapping, &st) != 0) {
        return;
    }
    size_t len = size ? size : static_cast<size_t>(st.st_size);
    // Touching a page beyond the object's end raises SIGBUS, so a view
    // larger than the segment is refused here instead.
    if (len == 0 || static_cast<off_t>(len) > st.st_size) {
        return;
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, m_hMapping, 0);
    if (p != MAP_FAILED) {
        m_pView = p;
        m_nViewSize = len;
    }
}

int CAWShmBase::Create(const char* name, unsigned size, unsigned short id) {
    if (size == 0) {
        return -1;
    }
    // Close runs first, so reusing an object that created an earlier segment unlinks that
    // segment's names before the new one is made.
    Close(0);
    m_wId = id;
    if (!RecordNames(name)) {
        return -1;
    }

    // Create the object, or open the one that exists; an object removed
    // between the two calls is simply created on the next round.
    for (int attempt = 0; attempt < 8 && m_hMapping < 0; ++attempt) {
        // O_EXCL decides who creates the segment: only the process whose exclusive open succeeds
        // sets m_bCreator and will later unlink the names. A process that meets EEXIST opens the
        // existing object instead; ENOENT there means the object vanished in between, and the loop
        // tries again, at most 8 times.
        int fd = OpenSystemObject(m_szName, O_RDWR | O_CREAT | O_EXCL);
        if (fd >= 0) {
            m_bCreator = true;
            m_hMapping = fd;
            break;
        }
        if (errno != EEXIST) {
            break;
        }
        fd = OpenSystemObject(m_szName, O_RDWR);
        if (fd >= 0) {
            m_hMapping = fd;
        } else if (errno != ENOENT) {
            break;
        }
    }
    if (m_hMapping < 0) {
        Close(0);
        return -1;
    }

    struct stat st;
    if (::fstat(m_hMapping, &st) != 0) {
        Close(0);
        return -1;
    }
    // Grow only: a segment that another process made larger keeps its size.
    if (st.st_size < static_cast<off_t>(size) && ::ftruncate(m_hMapping, size) != 0) {
        Close(0);
        return -1;
    }
    // After the grow step the object is at least size bytes long, so MapView maps exactly size
    // bytes.
    MapView(size);

    if (!OpenLock()) {
        Close(0);
        return -1;
    }
    return 0;
}

// Unlike Create, a missing segment is an error and nothing is created; id is ignored, so m_wId
// keeps its previous value.
int CAWShmBase::Open(const char* name, unsigned size, unsigned short id) {
    (void)id;
    Close(0);
    if (!RecordNames(name)) {
        return -1;
    }
    m_hMapping = OpenSystemObject(m_szName, O_RDWR);
    if (m_hMapping < 0) {
        return -1;
    }
    MapView(size);
    if (!OpenLock()) {
        return -1;
    }
    return 0;
}

// Each successful call is paired with one MemUnlock on the same thread. The recursive mutex is
// locked on every call but the file lock only at depth 0, so a second call on the holding thread
// returns at once with depth 2, and the file lock is dropped only when MemUnlock brings the depth
// back to 0.
void* CAWShmBase::MemLock() {
    if (!m_pView) {
        return nullptr;
    }
    if (!OpenLock()) {
        return nullptr;
    }
    m_ThreadLock.lock();
    if (m_nLockDepth == 0) {
        int rc;
        do {
            rc = ::flock(m_hMutex, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        // On failure the mutex level just taken is released and the depth stays unchanged.
        if (rc != 0) {
            m_ThreadLock.unlock();
            return nullptr;
        }
        m_LockOwner = std::this_thread::get_id();
    }
    ++m_nLockDepth;
    return m_pView;
}

void CAWShmBase::MemUnlock() {
    if (!m_pView) {
        return;
    }
    // Only the thread that holds the lock may give it back.
    if (m_nLockDepth == 0 || m_LockOwner != std::this_thread::get_id()) {
        return;
    }
    // The mutex is released once per call, matching the one lock taken by each MemLock.
    if (--m_nLockDepth == 0) {
        if (m_hMutex >= 0) {
            ::flock(m_hMutex, LOCK_UN);
        }
        m_LockOwner = std::thread::id();
    }
    m_ThreadLock.unlock();
}

// Each step checks its own handle first, so Close can run again on a closed object; Create, Open
// and the destructor all rely on this.
void CAWShmBase::Close(int reserved) {
    (void)reserved;
    // A lock still held by the closing thread is given back; closing the
    // descriptor releases the file lock with it.
    if (m_nLockDepth > 0 && m_LockOwner == std::this_thread::get_id()) {
        // The recursive mutex was locked once per nesting level, so it is unlocked as many times
        // as the depth counts.
        while (m_nLockDepth > 0) {
            --m_nLockDepth;
            m_ThreadLock.unlock();
        }
        m_LockOwner = std::thread::id();
    }
    if (m_pView) {
        ::munmap(m_pView, m_nViewSize);
        m_pView = nullptr;
        m_nViewSize = 0;
    }
    if (m_hMapping >= 0) {
        ::close(m_hMapping);
        m_hMapping = -1;
    }
    if (m_hMutex >= 0) {
        ::close(m_hMutex);
        m_hMutex = -1;
    }
    // shm_unlink removes only the names; processes that still have the segment mapped keep it
    // until they unmap it.
    if (m_bCreator) {
        UnlinkSystemObject(m_szName);
        UnlinkSystemObject(m_szLockName);
        m_bCreator = false;
    }
}
