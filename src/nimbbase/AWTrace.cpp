/*
 * Trace lines are written to per-process log files. The CAWT120Trace singleton filters each line
 * by its level table and by admit_locked's per-second repeat limit, formats it with time, pid and
 * tid, and passes it to CAWT120TraceFileMgr. That manager keeps one reference-counted
 * CAWT120TraceFile per path and guards all file access with its own lock. An unshared file buffers
 * lines and appends them after a 32-byte header holding the next write offset; a shared file reads
 * that header on every write and wraps to the start at its maximum size. load_locked builds dated
 * names for the info, warning, error and fatal files and reopens a file under a new name when it
 * fills or the day changes, and RememberFile deletes old files beyond MaxFiles. Settings come from
 * the "Trace" config section, and a static object flushes and closes every file at process exit.
 */
#include "nimbbase/AWTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "nimbbase/AWConfig.h"
#include "nimbbase/AWFile.h"
#include "nimbbase/AWProcess.h"
#include "nimbbase/AWTimeValue.h"

// Indexed by trace level. Each entry's name forms the config key "<process>.<name>", and its flag
// is the default that read_config replaces from config.
CAWT120TraceMapEntry g_AWT120TraceMap[AW_TRACE_TABLE_SIZE] = {
    {0, "Fatal", {1}},    {1, "Error", {1}},    {2, "Server", {1}},  {3, "NA", {0}},
    {4, "NA", {0}},       {5, "NA", {0}},       {6, "NA", {0}},      {7, "NA", {0}},
    {8, "NA", {0}},       {8, "NA", {0}},       {10, "NA", {0}},     {11, "Warning", {1}},
    {12, "Meeting", {1}}, {13, "Session", {1}}, {14, "User", {1}},   {15, "Statistic", {1}},
    {16, "NA", {0}},      {17, "NA", {0}},      {18, "NA", {0}},     {19, "NA", {0}},
    {20, "NA", {0}},      {21, "Info", {1}},    {22, "State", {1}},  {23, "PDU", {0}},
    {24, "Func", {0}},    {25, "Tick", {0}},    {26, "Detail", {0}},
};

namespace {

// Written right after the newest data, so a reader of a wrapped circular file can find where
// writing stopped. The next write starts where the marker starts and overwrites it.
const char kMarker[] =
    "************************* Current Trace Point *************************\n\n";
const size_t kMarkerLen = sizeof(kMarker) - 1;
// The first 32 bytes of each file hold the decimal offset of the next write, padded with spaces
// and ending in a newline.
const int64_t kHeaderSize = 32;
// The longest formatted line, and the buffer space reserved per buffered line.
const size_t kLineSize = 2048;
const int32_t kDefaultMaxSize = 0x1400000;
// FlushPerLines beyond this would make a buffer of many megabytes per file.
const int32_t kMaxLinesPerFlush = 1024;
const char kTraceSection[] = "Trace";
// Used as the process name when the executable name is empty.
char s_szDefaultTraceName[] = "attrace";

// Indexed by file kind: the names go into file names, the keys into config keys.
const char* const kFileKindName[] = {"info", "warning", "error", "fatal"};
const char* const kFileKindKey[] = {"Info", "Warning", "Error", "Fatal"};

// Set only by CAWT120TraceFileMgr::Instance. The exit flush does nothing while it is null.
std::atomic<CAWT120TraceFileMgr*> s_pFileMgr{nullptr};

// At process exit every trace file is flushed and closed.  The file objects
// and the trace objects are kept, so that a thread still tracing meanwhile
// meets closed files rather than freed memory.
struct CAWTraceExitFlush {
    ~CAWTraceExitFlush() {
        CAWT120TraceFileMgr* mgr = s_pFileMgr.load();
        if (mgr) {
            mgr->shut_all();
        }
    }
} s_ExitFlush;

// The copy is released with free; null stays null.
char* DupString(const char* aText) {
    return aText ? strdup(aText) : nullptr;
}

// The tm is zeroed first, so a failing localtime_r leaves zeros rather than garbage.
void LocalNow(struct tm& aTm, int& aMsec) {
    CAWTimeValue now = CAWTimeValue::GetTimeOfDay();
    time_t secs = static_cast<time_t>(now.GetSec());
    memset(&aTm, 0, sizeof(aTm));
    localtime_r(&secs, &aTm);
    aMsec = static_cast<int>(now.GetUsec() / 1000);
}

// Appends the decimal form of aValue (as %d prints it) at aOut; answers the
// end of what it wrote.
char* AppendInt(char* aOut, int aValue) {
    char digits[12];
    int n = 0;
    // The magnitude is computed unsigned so that INT_MIN does not overflow: 0u - 0x80000000u gives
    // 2147483648. For example, -45 gives digits "54", which are emitted reversed after the sign as
    // "-45".
    unsigned int magnitude =
        aValue < 0 ? 0u - static_cast<unsigned int>(aValue) : static_cast<unsigned int>(aValue);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (aValue < 0) {
        *aOut++ = '-';
    }
    while (n > 0) {
        *aOut++ = digits[--n];
    }
    return aOut;
}

// Appends aValue as exactly aWidth digits (zero-padded, as %02d / %03d /
// %04d print values that fit their width).
char* AppendFixed(char* aOut, int aValue, int aWidth) {
    // Negative values print in full with their sign and no padding.
    if (aValue < 0) {
        return AppendInt(aOut, aValue);
    }
    // Fills from the right: 7 at width 3 gives "007".
    for (int i = aWidth - 1; i >= 0; --i) {
        aOut[i] = static_cast<char>('0' + aValue % 10);
        aValue /= 10;
    }
    // For 12345 at width 4 the field holds "2345" and 1 is left over. The field is shifted right
    // by one and "1" is put in front, giving "12345".
    if (aValue != 0) {
        // Wider than its field: printed in full, as printf would.
        char wide[12];
        char* end = AppendInt(wide, aValue);
        size_t extra = static_cast<size_t>(end - wide);
        memmove(aOut + extra, aOut, static_cast<size_t>(aWidth));
        memcpy(aOut, wide, extra);
        return aOut + extra + aWidth;
    }
    return aOut + aWidth;
}

// The local time of a trace line, with its "[MM/DD/YYYY HH:MM:SS." text.
// A thread formats the date and time once per second and keeps them, since
// most lines of a busy thread fall into the second of the line before.
struct CLineClock {
    // -1 forces formatting on the first call of each thread.
    time_t secs = -1;
    struct tm tm {};
    // "[MM/DD/YYYY HH:MM:SS." takes 21 bytes, which leaves room for a wider year.
    char text[32];
    size_t len = 0;
};
thread_local CLineClock t_LineClock;

const CLineClock& LineClockNow(int& aMsec) {
    CAWTimeValue now = CAWTimeValue::GetTimeOfDay();
    time_t secs = static_cast<time_t>(now.GetSec());
    aMsec = static_cast<int>(now.GetUsec() / 1000);
    CLineClock& clock = t_LineClock;
    // Per-thread, so no lock is needed. The text is rebuilt only when the second changes.
    if (secs != clock.secs) {
        memset(&clock.tm, 0, sizeof(clock.tm));
        localtime_r(&secs, &clock.tm);
        char* out = clock.text;
        *out++ = '[';
        out = AppendFixed(out, clock.tm.tm_mon + 1, 2);
        *out++ = '/';
        out = AppendFixed(out, clock.tm.tm_mday, 2);
        *out++ = '/';
        out = AppendFixed(out, clock.tm.tm_year + 1900, 4);
        *out++ = ' ';
        out = AppendFixed(out, clock.tm.tm_hour, 2);
        *out++ = ':';
        out = AppendFixed(out, clock.tm.tm_min, 2);
        *out++ = ':';
        out = AppendFixed(out, clock.tm.tm_sec, 2);
        *out++ = '.';
        clock.len = static_cast<size_t>(out - clock.text);
        clock.secs = secs;
    }
    return clock;
}

}  // namespace

// ---------------------------------------------------------------------------
// CAWT120TraceFile

CAWT120TraceFile::CAWT120TraceFile(const char* aPath, int32_t aMaxSize, uint8_t aShared,
                                   uint8_t aEnabled)
    : m_pNext(nullptr),
      m_nUsers(0),
      m_bFull(0),
      m_nFd(-1),
      m_pPath(DupString(aPath)),
      m_nMaxSize(aMaxSize),
      m_nLinesPerFlush(1),
      m_bShared(aShared),
      m_pBuffer(new (std::nothrow) char[kLineSize + 1]),
      m_nBufferSize(m_pBuffer ? kLineSize + 1 : 0),
      m_nBufferedBytes(0),
      m_nBufferedLines(0),
      m_nOffset(kHeaderSize),
      m_bEnabled(aEnabled),
      m_bShutDown(false),
      m_nNextOpenTick(0) {
    // Opened at once. On failure m_nNextOpenTick is set and a later write tries again. The buffer
    // starts at one line until refresh_settings resizes it.
    TryOpen();
}

void CAWT120TraceFile::TryOpen() {
    // Does nothing when tracing is disabled, there is no path, the file was shut, or it is already
    // open.
    if (!m_bEnabled || !m_pPath || m_bShutDown || m_nFd >= 0) {
        return;
    }
    // A shared file is one circular file that several writers may use, so
    // it keeps what it holds; every other file starts anew.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (m_bShared ? 0 : O_TRUNC);
    // Traces name peers, paths and processes: other local users do not read
    // them.
    m_nFd = ::open(m_pPath, flags, 0640);
    // On ENOENT only the immediate parent folder is made (mkdir is not recursive) and the open is
    // retried once. A path like "/x" has its slash at position 0 and is skipped.
    if (m_nFd < 0 && errno == ENOENT) {
        // The logs folder went missing (or could not be made at first).
        const char* slash = strrchr(m_pPath, '/');
        if (slash && slash != m_pPath) {
            std::string dir(m_pPath, static_cast<size_t>(slash - m_pPath));
            ::mkdir(dir.c_str(), 0755);
            m_nFd = ::open(m_pPath, flags, 0640);
        }
    }
    if (m_nFd < 0) {
        // Out of descriptors, a full disk, a folder in the way: tried again
        // by a later write instead of losing the trace for good.
        m_nNextOpenTick = get_tick_count() + 1000;
        return;
    }
    if (!m_bShared) {
        // open's mode applies only to a newly created file and is reduced by the umask, so an
        // existing file of our own is set explicitly.
        fchmod(m_nFd, 0640);
    }
    m_nOffset = kHeaderSize;
    struct stat st;
    // The header is written only into an empty file. A reopened shared file that already has
    // content keeps its stored offset.
    if (fstat(m_nFd, &st) == 0 && st.st_size == 0) {
        WriteHeader(kHeaderSize);
    }
}

CAWT120TraceFile::~CAWT120TraceFile() {
    shut();
    free(m_pPath);
    delete[] m_pBuffer;
}

void CAWT120TraceFile::shut() {
    m_bShutDown = true;
    flush_buffer();
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

// Answers the offset stored in the header. It answers kHeaderSize when the header cannot be read,
// is not a number or is below 32; a header "1234" followed by spaces gives 1234.
int64_t CAWT120TraceFile::ReadHeader() {
    char header[kHeaderSize + 1];
    ssize_t n = pread(m_nFd, header, kHeaderSize, 0);
    if (n <= 0) {
        return kHeaderSize;
    }
    header[n] = '\0';
    char* end = nullptr;
    long long offset = strtoll(header, &end, 10);
    if (end == header || offset < kHeaderSize) {
        return kHeaderSize;
    }
    return offset;
}

void CAWT120TraceFile::WriteHeader(int64_t aOffset) {
    char header[kHeaderSize + 1];
    // Left-justified in 31 characters plus a newline, exactly 32 bytes: 32 is written as "32", 29
    // spaces and '\n'.
    snprintf(header, sizeof(header), "%-31lld\n", static_cast<long long>(aOffset));
    if (pwrite(m_nFd, header, kHeaderSize, 0) < 0) {
        // A full disk loses the trace; nothing reports it.
        return;
    }
}

// A single pwritev puts the data and the marker behind it at aOffset.
void CAWT120TraceFile::WriteAt(int64_t aOffset, const char* aData, size_t aLen) {
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char*>(aData);
    iov[0].iov_len = aLen;
    iov[1].iov_base = const_cast<char*>(kMarker);
    iov[1].iov_len = kMarkerLen;
    if (pwritev(m_nFd, iov, 2, static_cast<off_t>(aOffset)) < 0) {
        return;
    }
}

void CAWT120TraceFile::write(const char* aLine, size_t aLen) {
    if (m_bShared) {
        write_shared(aLine, aLen);
        return;
    }
    // The signed 32-bit difference survives tick wraparound: with a retry tick of 10 and a current
    // tick of 5 it is -5, so no retry yet.
    if (m_nFd < 0 && static_cast<int32_t>(get_tick_count() - m_nNextOpenTick) >= 0) {
        TryOpen();
    }
    if (!m_pBuffer || m_nFd < 0 || aLen == 0) {
        return;
    }
    // Keep one byte for the terminating NUL of the buffer.
    size_t capacity = m_nBufferSize - 1;
    // The buffer is flushed first when the line would not fit behind what it already holds.
    if (aLen > capacity - m_nBufferedBytes) {
        flush_buffer();
    }
    // A single line longer than the whole buffer is cut to the buffer's capacity.
    if (aLen > capacity) {
        aLen = capacity;
    }
    memcpy(m_pBuffer + m_nBufferedBytes, aLine, aLen);
    m_nBufferedBytes += static_cast<uint32_t>(aLen);
    m_pBuffer[m_nBufferedBytes] = '\0';
    ++m_nBufferedLines;
    // With the default of one line per flush, every line reaches the file at once.
    if (m_nBufferedLines >= static_cast<uint32_t>(m_nLinesPerFlush)) {
        flush_buffer();
    }
}

// Unbuffered. Each line re-reads the header, since another writer may have moved it, then writes
// and stores the new end offset.
void CAWT120TraceFile::write_shared(const char* aLine, size_t aLen) {
    if (m_nFd < 0 && static_cast<int32_t>(get_tick_count() - m_nNextOpenTick) >= 0) {
        TryOpen();
    }
    if (m_nFd < 0 || aLen == 0) {
        return;
    }
    int64_t offset = ReadHeader();
    // A max size of 0 means no limit. Otherwise, with a limit of 1000 and a stored offset of 1010,
    // the line goes to offset 32.
    if (m_nMaxSize != 0 && offset >= m_nMaxSize) {
        offset = kHeaderSize;
    }
    WriteAt(offset, aLine, aLen);
    WriteHeader(offset + static_cast<int64_t>(aLen));
}

// The buffer is still written even past the limit. m_bFull only marks the file, so the trace can
// replace it through load_locked.
void CAWT120TraceFile::flush_buffer() {
    if (m_nFd < 0 || m_nBufferedBytes == 0) {
        return;
    }
    // A shared file may have been written by another writer since; a file of
    // our own was truncated when opened and holds only what we wrote.
    int64_t offset = m_bShared ? ReadHeader() : m_nOffset;
    if (m_nMaxSize != 0 && offset >= m_nMaxSize) {
        m_bFull = 1;
    }
    WriteAt(offset, m_pBuffer, m_nBufferedBytes);
    m_nOffset = offset + m_nBufferedBytes;
    WriteHeader(m_nOffset);
    m_nBufferedBytes = 0;
    m_nBufferedLines = 0;
    m_pBuffer[0] = '\0';
}

// Flushes first so buffered lines are not lost when the buffer is replaced. Lines are clamped to 1
// through 1024; 4 lines give 4 * 2048 + 1 = 8193 bytes. If allocation fails, the old buffer and
// line count stay. The size limit is updated either way.
int CAWT120TraceFile::refresh_settings(int32_t aMaxSize, int32_t aLines) {
    flush_buffer();
    m_nMaxSize = aMaxSize;
    if (aLines < 1) {
        aLines = 1;
    }
    if (aLines > kMaxLinesPerFlush) {
        aLines = kMaxLinesPerFlush;
    }
    if (aLines != m_nLinesPerFlush) {
        size_t size = static_cast<size_t>(aLines) * kLineSize + 1;
        char* buffer = new (std::nothrow) char[size];
        if (buffer) {
            delete[] m_pBuffer;
            m_pBuffer = buffer;
            m_nBufferSize = static_cast<uint32_t>(size);
            m_nLinesPerFlush = aLines;
            m_pBuffer[0] = '\0';
        }
    }
    return 1;
}

// Exact string match: two spellings of the same file count as different files.
int CAWT120TraceFile::is_same_file(const char* aPath) const {
    if (!aPath || !m_pPath) {
        return 0;
    }
    return strcmp(aPath, m_pPath) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// CAWT120TraceFileMgr

CAWT120TraceFileMgr* CAWT120TraceFileMgr::Instance() {
    // Never destroyed: threads may trace while the process exits.
    static CAWT120TraceFileMgr* s_pMgr = [] {
        // Also published for the exit flush.
        CAWT120TraceFileMgr* mgr = new CAWT120TraceFileMgr;
        s_pFileMgr.store(mgr);
        return mgr;
    }();
    return s_pMgr;
}

CAWT120TraceFile* CAWT120TraceFileMgr::open(const char* aPath, int32_t aMaxSize, uint8_t aShared,
                                            uint8_t aEnabled) {
    // After shut_all no file is opened again.
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    if (m_bShut || !aPath) {
        return nullptr;
    }
    // A second open of the same path shares the existing object and raises its user count.
    for (CAWT120TraceFile* file = m_pHead; file; file = file->m_pNext) {
        if (file->is_same_file(aPath)) {
            ++file->m_nUsers;
            return file;
        }
    }
    CAWT120TraceFile* file =
        new (std::nothrow) CAWT120TraceFile(aPath, aMaxSize, aShared, aEnabled);
    if (!file) {
        return nullptr;
    }
    file->m_nUsers = 1;
    file->m_pNext = m_pHead;
    m_pHead = file;
    ++m_nCount;
    return file;
}

void CAWT120TraceFileMgr::close(CAWT120TraceFile* aFile) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    if (!aFile) {
        return;
    }
    // While other users remain, the file is only flushed. The last user unlinks it from the list
    // and deletes it, which flushes and closes it.
    if (--aFile->m_nUsers > 0) {
        aFile->flush_buffer();
        return;
    }
    for (CAWT120TraceFile** link = &m_pHead; *link; link = &(*link)->m_pNext) {
        if (*link == aFile) {
            *link = aFile->m_pNext;
            --m_nCount;
            break;
        }
    }
    delete aFile;
}

// Every file call goes through the manager lock, so several trace objects can share one file.
void CAWT120TraceFileMgr::write(CAWT120TraceFile* aFile, const char* aLine, size_t aLen) {
    if (!aFile) {
        return;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    aFile->write(aLine, aLen);
}

bool CAWT120TraceFileMgr::is_full(CAWT120TraceFile* aFile) {
    if (!aFile) {
        return false;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return aFile->is_full();
}

// Applied to every open file, whichever trace opened it.
void CAWT120TraceFileMgr::refresh_settings(int32_t aMaxSize, int32_t aLines) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    for (CAWT120TraceFile* file = m_pHead; file; file = file->m_pNext) {
        file->refresh_settings(aMaxSize, aLines);
    }
}

// Files stay in the list and stay allocated. Later writes reach TryOpen, which returns at once
// because m_bShutDown is set, and drop the line.
void CAWT120TraceFileMgr::shut_all() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    m_bShut = true;
    for (CAWT120TraceFile* file = m_pHead; file; file = file->m_pNext) {
        file->shut();
    }
}

// ---------------------------------------------------------------------------
// CAWT120Trace

CAWT120Trace* CAWT120Trace::instance() {
    // Made once, also when two threads trace for the first time together,
    // and never destroyed.
    static CAWT120Trace* s_pTrace = [] {
        // Process paths are set up before the constructor reads config and builds file names.
        InitProcessPaths();
        // Named "Log", so its lines carry a category prefix. It has no file name, so it uses dated
        // per-kind files.
        return new CAWT120Trace("Log", g_AWT120TraceMap, nullptr, 0);
    }();
    return s_pTrace;
}

CAWT120Trace::CAWT120Trace(const char* aName, CAWT120TraceMapEntry* aTable, const char* aFileName,
                           unsigned char aShared)
    : m_pName(DupString(aName)),
      m_nCategoryCount(AW_TRACE_CATEGORY_COUNT),
      m_pTable(aTable ? aTable : g_AWT120TraceMap),
      m_pFileName(DupString(aFileName)),
      m_bShared(aShared),
      m_bEnabled(0),
      m_pFiles{nullptr, nullptr, nullptr, nullptr},
      m_nSequence{0, 0, 0, 0},
      m_nDay(0),
      m_nMonth(0),
      m_nPid(static_cast<int32_t>(VOS_GetCurProcessID())) {
    struct tm now;
    int msec = 0;
    // The day and month are recorded so write_line can notice a date change.
    LocalNow(now, msec);
    m_nDay = now.tm_mday;
    m_nMonth = now.tm_mon + 1;
    // read_config defaults Enable to 1, but the read just after uses a default of 0, so with no
    // config entry the trace stays disabled and no file is loaded.
    read_config();
    m_bEnabled = get_bool_param(kTraceSection, "Enable", 0);
    if (m_bEnabled) {
        load(nullptr);
    }
}

CAWT120Trace::~CAWT120Trace() {
    {
        // Each file is released through the manager, which deletes it once no other trace uses it.
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        for (int kind = 0; kind < FILE_KINDS; ++kind) {
            if (m_pFiles[kind]) {
                CAWT120TraceFileMgr::Instance()->close(m_pFiles[kind]);
                m_pFiles[kind] = nullptr;
            }
        }
    }
    free(m_pName);
    free(m_pFileName);
}

// The basename of the executable, or "attrace" when that is empty.
const char* CAWT120Trace::get_process_name() {
    const char* name = get_exec_name();
    const char* slash = strrchr(name, '/');
    if (slash) {
        name = slash + 1;
    }
    return *name ? name : s_szDefaultTraceName;
}

// The root's "logs" folder, or /tmp when no root is set.
CAWString CAWT120Trace::get_trace_dir() {
    CAWString root = GetVornRoot();
    if (root.empty()) {
        return CAWString("/tmp");
    }
    root += "/logs";
    return root;
}

// Values up to 1024, including a missing key, give kDefaultMaxSize.
int32_t CAWT120Trace::ReadMaxSize(const char* aKey) {
    int size = get_int_param(kTraceSection, aKey);
    return size <= 1024 ? kDefaultMaxSize : size;
}

int CAWT120Trace::load(void* aFile) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return load_locked(static_cast<CAWT120TraceFile*>(aFile));
}

int CAWT120Trace::load_locked(CAWT120TraceFile* aFile) {
    // With no file given, it loads only while there is no info file, so repeated calls do nothing
    // once files are open.
    if (!aFile && m_pFiles[INFO_FILE]) {
        return 1;
    }
    int given = -1;
    // A given file must belong to this trace; otherwise nothing changes.
    if (aFile) {
        for (int kind = 0; kind < FILE_KINDS; ++kind) {
            if (m_pFiles[kind] == aFile) {
                given = kind;
            }
        }
        if (given < 0) {
            return 1;
        }
    }

    const char* logs = get_logs_path();
    const char* process = get_process_name();
    char names[FILE_KINDS][2048];
    bool built[FILE_KINDS] = {false, false, false, false};
    int32_t maxSize = 0;
    // With an empty logs path nothing is built. A given file is still closed below and is not
    // replaced.
    if (*logs) {
        CAWFile::mkdir(CAWString(logs));
        struct tm now;
        int msec = 0;
        LocalNow(now, msec);
        if (m_pFileName) {
            // A shared named trace uses one name for every process; an unshared one adds ".<pid>".
            if (m_bShared) {
                snprintf(names[INFO_FILE], sizeof(names[INFO_FILE]), "%s/%s", logs, m_pFileName);
            } else {
                snprintf(names[INFO_FILE], sizeof(names[INFO_FILE]), "%s/%s.%d", logs, m_pFileName,
                         m_nPid);
            }
            built[INFO_FILE] = true;
            maxSize = ReadMaxSize(m_pFileName);
        } else {
            // On a new day the sequences restart at 0.
            if (now.tm_mday != m_nDay || now.tm_mon + 1 != m_nMonth) {
                m_nDay = now.tm_mday;
                m_nMonth = now.tm_mon + 1;
                memset(m_nSequence, 0, sizeof(m_nSequence));
            }
            for (int kind = 0; kind < FILE_KINDS; ++kind) {
                // Replacing a file rebuilds only its own kind. The first load builds only the
                // kinds that have no file yet.
                if (aFile ? kind != given : m_pFiles[kind] != nullptr) {
                    continue;
                }
                // For process srv, kind error, sequence 2 and pid 4711 this gives
                // "<logs>/srv_error_MMDDYYYY_2.4711.log". Raising the sequence gives a full file's
                // replacement a new name on the same day.
                snprintf(names[kind], sizeof(names[kind]), "%s/%s_%s_%02d%02d%04d_%d.%d.log", logs,
                         process, kFileKindName[kind], now.tm_mon + 1, now.tm_mday,
                         now.tm_year + 1900, m_nSequence[kind], m_nPid);
                ++m_nSequence[kind];
                built[kind] = true;
            }
            maxSize = ReadMaxSize(process);
        }
    }

    m_bEnabled = get_bool_param(kTraceSection, "Enable", 0);

    CAWT120TraceFileMgr* mgr = CAWT120TraceFileMgr::Instance();
    // The old file is closed before the opens. A named trace reopens the same path, and closing
    // first stops open from matching and reusing the old object.
    if (aFile) {
        mgr->close(aFile);
        m_pFiles[given] = nullptr;
    }
    for (int kind = 0; kind < FILE_KINDS; ++kind) {
        if (!built[kind]) {
            continue;
        }
        char key[1100];
        snprintf(key, sizeof(key), "%s.%s", process, kFileKindKey[kind]);
        // A kind gets a file only when "<process>.<Kind>" is true in config; the default is off.
        if (get_bool_param(kTraceSection, key, 0)) {
            m_pFiles[kind] = mgr->open(names[kind], maxSize, m_bShared, m_bEnabled);
            // Only the dated series are recorded for deletion.
            if (m_pFiles[kind] && !m_pFileName) {
                RememberFile(kind, names[kind]);
            }
        }
    }
    // Re-applies flush and size settings, so newly opened files (which start with a one-line
    // buffer) match the rest.
    read_config();
    return 1;
}

void CAWT120Trace::RememberFile(int aKind, const char* aPath) {
    std::deque<std::string>& history = m_History[aKind];
    // A path already at the end of the history is not recorded twice.
    if (!history.empty() && history.back() == aPath) {
        return;
    }
    history.emplace_back(aPath);
    // The oldest files of the series go; the one in use never does.
    while (history.size() > m_nMaxFiles && history.size() > 1) {
        ::unlink(history.front().c_str());
        history.pop_front();
    }
}

void CAWT120Trace::read_config() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    const char* process = get_process_name();
    // A missing or non-positive FlushPerLines becomes 1.
    int lines = get_int_param(kTraceSection, "FlushPerLines");
    int32_t maxSize = ReadMaxSize(m_pFileName ? m_pFileName : process);
    CAWT120TraceFileMgr::Instance()->refresh_settings(maxSize, lines < 1 ? 1 : lines);
    m_bEnabled = get_bool_param(kTraceSection, "Enable", 1);
    int maxFiles = get_int_param(kTraceSection, "MaxFiles");
    // MaxFiles and RepeatLimit below 1 fall back to their defaults.
    m_nMaxFiles =
        maxFiles < 1 ? static_cast<uint32_t>(DEFAULT_MAX_FILES) : static_cast<uint32_t>(maxFiles);
    int repeat = get_int_param(kTraceSection, "RepeatLimit");
    m_nRepeatLimit =
        repeat < 1 ? static_cast<uint32_t>(DEFAULT_REPEAT_LIMIT) : static_cast<uint32_t>(repeat);
    for (uint32_t i = 0; i < m_nCategoryCount; ++i) {
        char key[1100];
        snprintf(key, sizeof(key), "%s.%s", process, m_pTable[i].name);
        // Each category's flag is read from "<process>.<name>", with its current value as the
        // default.
        m_pTable[i].enabled = get_bool_param(kTraceSection, key, m_pTable[i].enabled.load());
    }
}

void CAWT120Trace::WriteLevelFile(int aKind, const char* aLine, size_t aLen) {
    // Kinds not opened, because config left them off, are skipped silently. A file that fills is
    // switched to the next name.
    CAWT120TraceFile* file = m_pFiles[aKind];
    if (!file) {
        return;
    }
    CAWT120TraceFileMgr* mgr = CAWT120TraceFileMgr::Instance();
    mgr->write(file, aLine, aLen);
    if (mgr->is_full(file)) {
        load_locked(file);
    }
}

void CAWT120Trace::trace_string(unsigned long aLevel, const char* aText, bool aEcho) {
    // These checks run without the lock. The bound check keeps aLevel a valid table index.
    if (!m_bEnabled || aLevel >= AW_TRACE_TABLE_SIZE || !m_pTable[aLevel].enabled) {
        return;
    }
    std::string summary;
    bool admitted;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // Only the decision is made under m_Lock. write_line takes the lock itself, so writing
        // happens after it is released.
        admitted = admit_locked(aLevel, aText ? aText : "", summary);
    }
    // The summary for an evicted slot or an expired window is written before the current line.
    if (!summary.empty()) {
        write_line(aLevel, summary.c_str(), false);
    }
    if (admitted) {
        write_line(aLevel, aText, aEcho);
    }
}

bool CAWT120Trace::admit_locked(unsigned long aLevel, const char* aText, std::string& aSummary) {
    // A hash over the text, eight bytes a step: identical lines of a level
    // share a slot.
    const size_t length = strlen(aText);
    // The length is mixed in, then the text is folded eight bytes at a time, then the remaining
    // bytes one by one.
    uint64_t hash = 1469598103934665603ull ^ length;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, aText + at, 8);
        hash = (hash ^ word) * 1099511628211ull;
        hash ^= hash >> 29;
    }
    for (; at < length; ++at) {
        hash = (hash ^ static_cast<unsigned char>(aText[at])) * 1099511628211ull;
    }
    // The coarse clock (a few milliseconds fine) is enough for one-second
    // windows and costs no clock read.
    struct timespec coarse;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
    // Milliseconds are cut to 32 bits. The unsigned difference "now - start" stays correct across
    // the wrap.
    const uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(coarse.tv_sec) * 1000u +
                                               static_cast<uint64_t>(coarse.tv_nsec) / 1000000u);
    auto summarize = [&aSummary](const RepeatSlot& aSlot) {
        if (aSlot.suppressed > 0) {
            aSummary = "the line \"" + aSlot.text + "\" was repeated " +
                       std::to_string(aSlot.suppressed) + " more times in one second, not written";
        }
    };
    // The level is mixed in so the same text at two levels uses separate slots. The low bit is
    // forced on so a key is never 0, which marks a free slot.
    uint64_t key = (hash ^ (static_cast<uint64_t>(aLevel) * 0x9E3779B97F4A7C15ull)) | 1u;
    int found = -1;
    for (int i = 0; i < REPEAT_SLOTS; ++i) {
        if (m_RepeatKey[i] == key) {
            found = i;
            break;
        }
    }
    RepeatSlot* slot;
    if (found < 0) {
        // A new line takes a free slot, or else the one whose second began
        // longest ago.
        int oldest = 0;
        uint32_t oldestStart = m_RepeatStart[0];
        // The first free slot wins. Otherwise the slot whose window started earliest is taken,
        // compared by signed difference so wraparound does not mislead.
        for (int i = 0; i < REPEAT_SLOTS; ++i) {
            if (m_RepeatKey[i] == 0) {
                oldest = i;
                break;
            }
            const uint32_t start = m_RepeatStart[i];
            if (static_cast<int32_t>(start - oldestStart) < 0) {
                oldest = i;
                oldestStart = start;
            }
        }
        slot = &m_Repeats[oldest];
        // Evicting a used slot reports any lines it suppressed.
        if (m_RepeatKey[oldest] != 0) {
            summarize(*slot);
        }
        m_RepeatKey[oldest] = key;
        m_RepeatStart[oldest] = now;
        slot->count = 0;
        slot->suppressed = 0;
        // Up to 160 characters are kept for the summary text.
        slot->text.assign(aText, strnlen(aText, 160));
    } else if (now - m_RepeatStart[found] >= 1000) {
        slot = &m_Repeats[found];
        summarize(*slot);
        m_RepeatStart[found] = now;
        slot->count = 0;
        slot->suppressed = 0;
    } else {
        slot = &m_Repeats[found];
    }
    // With a limit of 5, the first 5 copies within a second are written and the rest are counted.
    // When the window ends, a line saying the text was repeated, say, 3 more times is written
    // before the next copy.
    if (slot->count < m_nRepeatLimit) {
        ++slot->count;
        return true;
    }
    ++slot->suppressed;
    return false;
}

void CAWT120Trace::write_line(unsigned long aLevel, const char* aText, bool aEcho) {
    int msec = 0;
    const CLineClock& clock = LineClockNow(msec);
    const struct tm& now = clock.tm;
    if (m_bShared) {
        // Lines of a shared trace carry 000 milliseconds.
        msec = 0;
    }
    const char* category = m_pTable[aLevel].name;
    // "[%02d/%02d/%04d %02d:%02d:%02d.%03d pid=%d tid=%d] %s:%s" (the
    // category and its colon only for a named trace), composed by hand: this
    // runs for every line, and printf's parsing of the format cost more than
    // the rest of the trace together.  The line is cut to fit 2048 bytes but
    // always ends with its line end.
    char line[kLineSize];
    // Two bytes are kept back for the line end and the terminating NUL.
    const size_t limit = sizeof(line) - 2;
    char* out = line;
    memcpy(out, clock.text, clock.len);
    out += clock.len;
    out = AppendFixed(out, msec, 3);
    memcpy(out, " pid=", 5);
    out = AppendInt(out + 5, m_nPid);
    memcpy(out, " tid=", 5);
    // The prefix so far looks like "[MM/DD/YYYY HH:MM:SS.042 pid=4711 tid=12] ".
    out = AppendInt(out + 5, static_cast<int>(AWGetThreadSelfId()));
    *out++ = ']';
    *out++ = ' ';
    size_t len = static_cast<size_t>(out - line);
    // Copies only what fits below the limit; the rest of the part is dropped.
    auto append = [&line, &len, limit](const char* aPart, size_t aLength) {
        size_t room = limit - len;
        size_t take = aLength < room ? aLength : room;
        memcpy(line + len, aPart, take);
        len += take;
    };
    // The category prefix, such as "Error:", appears only for a trace with a name; the singleton's
    // name is "Log".
    if (m_pName && category) {
        append(category, strlen(category));
        append(":", 1);
    }
    if (aText) {
        append(aText, strnlen(aText, limit));
    }
    line[len++] = '\n';
    line[len] = '\0';

    if (aEcho) {
        // printf adds its own newline after a line that already ends in one.
        printf("%s\n", line);
    }

    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    CAWT120TraceFileMgr* mgr = CAWT120TraceFileMgr::Instance();
    // Every admitted line goes to the info file; some levels are also copied to their own file
    // below.
    if (m_pFiles[INFO_FILE]) {
        mgr->write(m_pFiles[INFO_FILE], line, len);
    }
    // A named trace has no date in its file name: it keeps its file.
    if (!m_pFileName && (now.tm_mday != m_nDay || now.tm_mon + 1 != m_nMonth)) {
        m_nDay = now.tm_mday;
        m_nMonth = now.tm_mon + 1;
        memset(m_nSequence, 0, sizeof(m_nSequence));
        for (int kind = 0; kind < FILE_KINDS; ++kind) {
            if (m_pFiles[kind]) {
                load_locked(m_pFiles[kind]);
            }
        }
    }
    // A full info file is replaced by the next one in its series.
    if (m_pFiles[INFO_FILE] && mgr->is_full(m_pFiles[INFO_FILE])) {
        load_locked(m_pFiles[INFO_FILE]);
    }
    // Lines at these three levels are also copied to the matching level file, when that file is
    // open.
    if (aLevel == AW_TRACE_LEVEL_WARNING) {
        WriteLevelFile(WARNING_FILE, line, len);
    } else if (aLevel == AW_TRACE_LEVEL_FATAL) {
        WriteLevelFile(FATAL_FILE, line, len);
    } else if (aLevel == AW_TRACE_LEVEL_ERROR) {
        WriteLevelFile(ERROR_FILE, line, len);
    }
}

// ---------------------------------------------------------------------------
// IAWTraceManager

IAWTraceManager* IAWTraceManager::Instance() {
    // Holds no state; never destroyed, so that traces during process exit
    // still reach a live object.
    static IAWTraceManager* s_pManager = new CAWTraceManager;
    return s_pManager;
}

void CAWTraceManager::TraceString(unsigned long aLevel, const char* aText) {
    // TraceString does not echo; FatalTraceString below also prints the line to stdout.
    CAWT120Trace::instance()->trace_string(aLevel, aText, false);
}

void CAWTraceManager::FatalTraceString(unsigned long aLevel, const char* aText) {
    CAWT120Trace::instance()->trace_string(aLevel, aText, true);
}

void STrace(const char* aFormat, ...) {
    (void)aFormat;
}

// Monotonic milliseconds cut to 32 bits, so the value wraps. Callers compare ticks by signed
// difference.
uint32_t get_tick_count() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t VOS_GetTickCount() {
    return get_tick_count();
}
