// Files, paths and homes: where a program's home and the installation root
// are, whole-file reads, directory helpers and fixed-array copies.  Every
// helper is stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

class CAWMessageBlock;

// The home of the running program: the directory above the one holding its
// executable.  Prints "Warning::%s,not bin path\n" when that directory is
// not named bin.  No trailing '/': a program in /bin has the home "".
AW_OS_EXPORT CAWString GetBinHomePath();

// The installation root named by VORN_ROOT, read afresh on every call; the
// suffixed forms are empty when the variable is unset and otherwise append
// their directory, also to an empty value.
AW_OS_EXPORT CAWString GetVornRoot();
AW_OS_EXPORT CAWString GetVornRootBin();
AW_OS_EXPORT CAWString GetVornRootConfig();
AW_OS_EXPORT CAWString GetVornRootLogs();
AW_OS_EXPORT CAWString GetVornRootSystem();
AW_OS_EXPORT CAWString GetVornRootlibs();

// A path given by a page, script or client, confined to home: a relative
// path is taken below home, an absolute one must lie inside it; a ".." part
// is refused and symbolic links are resolved, so that no link leads out.
// The resolved path, or "" when it is refused (or home or path is empty).
AW_OS_EXPORT std::string AWConfinePath(const std::string& home, const std::string& path);

// A stateless handle: callers make one on the stack around each use.
class AW_OS_EXPORT CAWFile {
public:
    CAWFile();
    CAWFile(const CAWFile& other) = default;
    CAWFile& operator=(const CAWFile& other);
    ~CAWFile();

    // Creates one directory level (mode 0755).  Always AW_OK: callers that
    // need to know test the path afterwards with IsDir.
    AwResult Mkdir(const CAWString& path);
    static AwResult mkdir(const CAWString& path);

    // Deletes the directory and everything below it.  A path that is empty,
    // relative, names '/', holds a ".." component or does not exist is
    // refused; symbolic links are removed, never followed, so nothing outside
    // the directory is touched.  Always AW_OK.
    AwResult DeleteDir(const CAWString& path);
    // A directory goes as with DeleteDir, anything else is removed.  Always AW_OK.
    AwResult DeleteFileA(const CAWString& path);

    bool IsDir(const CAWString& path);
    // The size in bytes; 0 when the status cannot be read.
    uint64_t GetFileSize(const CAWString& path);
    // The text after the last '/'; the whole path when it holds none.
    static CAWString GetFileNameFromPath(const CAWString& path);

    // Reads the whole file into the block's free space.  AW_ERROR_FAILURE,
    // with the block unchanged, when the file cannot be opened or read, is
    // empty or 2 GiB or larger, or does not fit the block's free space.
    AwResult ReadFile(const CAWString& path, CAWMessageBlock& block);
    // Appends the readable bytes of every block of the chain to the file,
    // creating it when missing; the read positions do not move.
    // AW_ERROR_FAILURE when the file cannot be opened or not every byte
    // could be written.
    AwResult WriteFile(const CAWString& path, CAWMessageBlock& block);

private:
    char* m_pContent;
    uint64_t m_nLength;
};

AW_OS_EXPORT bool IsDir(char* path);

// Reads the whole file into a new buffer of length + 1 bytes, the last one
// zero, and hands out the buffer and the file's size: 0.  -1 when the file
// cannot be opened (length set to 0), or when its status cannot be read, it
// is empty, 2 GiB or larger, or shorter than its status said (neither output
// touched).  Free the buffer with NWFileFreeFileContent.
AW_OS_EXPORT int NWFileGetFileContent(const char* path, char** buffer, size_t& length);
AW_OS_EXPORT void NWFileFreeFileContent(char* buffer);
AW_OS_EXPORT uint64_t NWFileGetFileSize(const char* path);

// Copies the text into an array of size bytes: all of it when shorter than
// size, else its first size - 1 bytes.  No terminating zero is written:
// callers zero the array first.  A size of 0 copies nothing.
AW_OS_EXPORT void BufferStringCopy(char* destination, size_t size, const CAWString& text);
AW_OS_EXPORT void BufferStringCopy(char* destination, size_t size, const char* text);

// Appends directory + "/libs" to LD_LIBRARY_PATH (':' separated) as
// VOS_SetEnv does, so that processes started afterwards find their libraries.
// AW_ERROR_FAILURE for an empty directory.
AW_OS_EXPORT AwResult VOS_SetLDLibraryPath(const CAWString& directory);
