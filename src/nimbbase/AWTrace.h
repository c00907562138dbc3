// The trace facility: IAWTraceManager and the process trace writer with its
// category table, per-level trace files and the trace macros.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWTextFormator.h"

// Levels callers use most; a level is an index into the category table.
#define AW_TRACE_LEVEL_FATAL 0
#define AW_TRACE_LEVEL_ERROR 1
#define AW_TRACE_LEVEL_WARNING 11
#define AW_TRACE_LEVEL_INFO 21

// Entries in the category table, and how many of them the configuration
// switches (the last one, "Detail", keeps its default).
#define AW_TRACE_TABLE_SIZE 27
#define AW_TRACE_CATEGORY_COUNT 26

// One category of the trace table.  The flag is switched by the
// configuration while other threads read it.
struct CAWT120TraceMapEntry {
    uint32_t id;
    const char* name;
    std::atomic<uint8_t> enabled;
};

// The process-wide category table with its defaults.
extern AW_OS_EXPORT CAWT120TraceMapEntry g_AWT120TraceMap[AW_TRACE_TABLE_SIZE];

// One open trace file.  The file starts with a 32-byte header holding the
// offset at which the next data goes ("%-31ld\n"); behind the last line
// stands the "Current Trace Point" marker, which the next write overwrites.
// Every member is used under the file manager's lock.
class AW_OS_EXPORT CAWT120TraceFile {
public:
    CAWT120TraceFile(const char* aPath, int32_t aMaxSize, uint8_t aShared, uint8_t aEnabled);
    ~CAWT120TraceFile();

    CAWT120TraceFile(const CAWT120TraceFile&) = delete;
    CAWT120TraceFile& operator=(const CAWT120TraceFile&) = delete;

    // Appends one finished line (buffered, or at once in shared mode).
    void write(const char* aLine, size_t aLen);
    void write_shared(const char* aLine, size_t aLen);
    void flush_buffer();
    int refresh_settings(int32_t aMaxSize, int32_t aLines);
    int is_same_file(const char* aPath) const;
    bool is_full() const { return m_bFull != 0; }
    bool is_open() const { return m_nFd >= 0; }
    // Flushes and closes the descriptor; later lines are dropped.
    void shut();
    const char* path() const { return m_pPath; }

    CAWT120TraceFile* m_pNext;
    // Trace objects that hold this file; it is freed when the last lets go.
    int m_nUsers;

private:
    // Opens the file (its folder made when missing).  A file that could not
    // be opened is tried again, at most once a second, by later writes.
    void TryOpen();
    // The next-data offset from the header; 32 when the header is unreadable.
    int64_t ReadHeader();
    void WriteHeader(int64_t aOffset);
    // Writes the bytes and the marker behind them at aOffset.
    void WriteAt(int64_t aOffset, const char* aData, size_t aLen);

    uint8_t m_bFull;
    int m_nFd;
    char* m_pPath;
    int32_t m_nMaxSize;
    int32_t m_nLinesPerFlush;
    uint8_t m_bShared;
    char* m_pBuffer;
    uint32_t m_nBufferSize;
    uint32_t m_nBufferedBytes;
    uint32_t m_nBufferedLines;
    // The next-data offset of a file that is ours alone (not shared), which
    // spares reading the header back before every write.
    int64_t m_nOffset;
    uint8_t m_bEnabled;
    bool m_bShutDown;
    uint32_t m_nNextOpenTick;
};

// The list of open trace files.  Lock order: a trace object's lock first,
// then the manager's.
class AW_OS_EXPORT CAWT120TraceFileMgr {
public:
    static CAWT120TraceFileMgr* Instance();

    // The open file with that path (one more user), else a new one; null
    // once the process has begun to exit.
    CAWT120TraceFile* open(const char* aPath, int32_t aMaxSize, uint8_t aShared, uint8_t aEnabled);
    // One user less; the last user's close flushes, closes and frees it.
    void close(CAWT120TraceFile* aFile);
    void write(CAWT120TraceFile* aFile, const char* aLine, size_t aLen);
    bool is_full(CAWT120TraceFile* aFile);
    void refresh_settings(int32_t aMaxSize, int32_t aLines);
    // Process exit: flushes and closes every file but frees none, so a
    // thread that still traces finds a closed file, never a freed one.
    void shut_all();

private:
    CAWT120TraceFileMgr() : m_pHead(nullptr), m_nCount(0), m_bShut(false) {}

    CAWT120TraceFile* m_pHead;
    uint32_t m_nCount;
    bool m_bShut;
    CAWMutexThread m_Lock;
};

// The trace writer.  The process trace ("Log", no file name) writes up to
// four files per level under <home>/logs, named
// <process>_<level>_<MMDDYYYY>_<sequence>.<pid>.log, as switched on in
// section [Trace] of the process configuration file.
class AW_OS_EXPORT CAWT120Trace {
public:
    enum Ordix { ORDIX_HEX = 0, ORDIX_DEC = 1 };
    typedef CAWTextFormatorT<Ordix> Text_Formator;

    static CAWT120Trace* instance();

    CAWT120Trace(const char* aName, CAWT120TraceMapEntry* aTable, const char* aFileName,
                 unsigned char aShared);
    virtual ~CAWT120Trace();

    CAWT120Trace(const CAWT120Trace&) = delete;
    CAWT120Trace& operator=(const CAWT120Trace&) = delete;

    void trace_string(unsigned long aLevel, const char* aText, bool aEcho);
    // Null opens what is configured (once); a file of this object replaces
    // that file by the next of its series.  Answers 1.
    int load(void* aFile);
    void read_config();

    static const char* get_process_name();
    static CAWString get_trace_dir();

protected:
    enum { INFO_FILE = 0, WARNING_FILE, ERROR_FILE, FATAL_FILE, FILE_KINDS };

    // Writes the line to one level file and replaces the file when full.
    void WriteLevelFile(int aKind, const char* aLine, size_t aLen);
    // The maximum file size from the size key; 20 MiB for missing or small.
    int32_t ReadMaxSize(const char* aKey);
    int load_locked(CAWT120TraceFile* aFile);
    // Adds a file of the level's series and removes the oldest beyond MaxFiles.
    void RememberFile(int aKind, const char* aPath);
    // Formats the line, echoes it when asked and writes it to the files.
    void write_line(unsigned long aLevel, const char* aText, bool aEcho);
    // Under the lock: false when the line repeats one of the same level
    // more often than the limit allows within a second.  aSummary receives
    // the count line of a repetition whose second has ended.
    bool admit_locked(unsigned long aLevel, const char* aText, std::string& aSummary);

    // Identical lines of one level admitted per second ([Trace] RepeatLimit).
    enum { DEFAULT_REPEAT_LIMIT = 100, REPEAT_SLOTS = 64 };
    struct RepeatSlot {
        uint32_t count = 0;
        uint32_t suppressed = 0;
        std::string text;  // the start of the line, for the count line
    };
    RepeatSlot m_Repeats[REPEAT_SLOTS];
    // Per slot, kept apart from the slots so that the search of every line
    // walks two small arrays: the key (hash of text and level; 0 for a slot
    // not in use) and the tick at which its second began.
    uint64_t m_RepeatKey[REPEAT_SLOTS] = {};
    uint32_t m_RepeatStart[REPEAT_SLOTS] = {};
    uint32_t m_nRepeatLimit = DEFAULT_REPEAT_LIMIT;
    // Files of each level kept on disk ([Trace] MaxFiles); the oldest of
    // this process's series are removed beyond it.
    enum { DEFAULT_MAX_FILES = 10 };
    uint32_t m_nMaxFiles = DEFAULT_MAX_FILES;
    std::deque<std::string> m_History[FILE_KINDS];

    char* m_pName;
    uint32_t m_nCategoryCount;
    CAWT120TraceMapEntry* m_pTable;
    char* m_pFileName;
    uint8_t m_bShared;
    std::atomic<uint8_t> m_bEnabled;
    CAWT120TraceFile* m_pFiles[FILE_KINDS];
    int32_t m_nSequence[FILE_KINDS];
    int32_t m_nDay;
    int32_t m_nMonth;
    int32_t m_nPid;
    CAWMutexThread m_Lock;
};

// The process-wide trace manager: a caller composes a text with
// Text_Formator and hands it over with a level.
class AW_OS_EXPORT IAWTraceManager {
public:
    static IAWTraceManager* Instance();

    virtual void TraceString(unsigned long aLevel, const char* aText) = 0;
    // The same line, also printed on standard output.
    virtual void FatalTraceString(unsigned long aLevel, const char* aText) = 0;
    virtual ~IAWTraceManager() {}
};

class AW_OS_EXPORT CAWTraceManager : public IAWTraceManager {
public:
    void TraceString(unsigned long aLevel, const char* aText) override;
    void FatalTraceString(unsigned long aLevel, const char* aText) override;
};

// Accepts a printf-style trace and writes nothing.
AW_OS_EXPORT void STrace(const char* aFormat, ...);

// Milliseconds since system start (CLOCK_MONOTONIC), cut to 32 bits.
AW_OS_EXPORT uint32_t get_tick_count();
AW_OS_EXPORT uint32_t VOS_GetTickCount();

// Composes "str" (any chain of Text_Formator operands, e.g. "n=" << n) in a
// 2048-byte buffer and traces it at the given level.
#define AW_TRACE_AT(level, str)                                            \
    do {                                                                   \
        char aw_trace_buf_[2048];                                          \
        Text_Formator aw_trace_fmt_(aw_trace_buf_, sizeof(aw_trace_buf_)); \
        aw_trace_fmt_ << str;                                              \
        IAWTraceManager::Instance()->TraceString((level), aw_trace_fmt_);  \
    } while (0)

// The same, echoed on standard output: the entry that code outside nimbbase
// uses, at level 0.
#define AW_FATAL_TRACE(str)                                                                 \
    do {                                                                                    \
        char aw_trace_buf_[2048];                                                           \
        Text_Formator aw_trace_fmt_(aw_trace_buf_, sizeof(aw_trace_buf_));                  \
        aw_trace_fmt_ << str;                                                               \
        IAWTraceManager::Instance()->FatalTraceString(AW_TRACE_LEVEL_FATAL, aw_trace_fmt_); \
    } while (0)

#define AW_ERROR_TRACE(str) AW_TRACE_AT(AW_TRACE_LEVEL_ERROR, str)
#define AW_WARNING_TRACE(str) AW_TRACE_AT(AW_TRACE_LEVEL_WARNING, str)
#define AW_INFO_TRACE(str) AW_TRACE_AT(AW_TRACE_LEVEL_INFO, str)

extern template class CAWTextFormatorT<CAWT120Trace::Ordix>;
