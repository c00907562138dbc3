/*
 * Path, file and directory helpers built on POSIX calls. The home and installation-root getters
 * derive directories from the executable's location and from VORN_ROOT. AWConfinePath resolves a
 * path and keeps it only when it lies under a home. CAWFile wraps stat, mkdir, whole-file reads
 * into a message block and appending writes of a block chain. Directory deletion goes through
 * DeleteTree: NormaliseDeletePath checks the path, the parent is opened, and RemoveContents walks
 * the tree by descriptor. The NWFile functions read a file into a heap buffer that the caller
 * frees with NWFileFreeFileContent.
 */
#include "nimbbase/AWFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWProcess.h"

namespace {

// Deeper trees than this are left partly in place rather than running out
// of descriptors.
constexpr int kMaxDeleteDepth = 256;

// Whole-file reads keep to what a 32-bit signed size can hold.
constexpr off_t kMaxWholeFile = INT32_MAX;

// An unset VORN_ROOT gives an empty string, but a set and empty value still gives the bare suffix:
// "" + "/bin" is "/bin".
CAWString RootWithSuffix(const char* suffix) {
    CAWString root;
    if (!VOS_FindEnv("VORN_ROOT", root)) {
        return CAWString();
    }
    return root + suffix;
}

// An embedded NUL would make c_str() end early and stat a shorter path, so such strings are
// refused just as empty ones are.
bool StatPath(const CAWString& path, struct stat& st) {
    if (path.empty() || path.find('\0') != CAWString::npos) {
        return false;
    }
    return stat(path.c_str(), &st) == 0;
}

// Accepts only an absolute path with at least one component and no ".."
// component; gives it back without "." components, repeated or trailing
// slashes.
bool NormaliseDeletePath(const CAWString& path, std::string& parent, std::string& leaf) {
    if (path.empty() || path[0] != '/' || path.find('\0') != CAWString::npos) {
        return false;
    }
    // Example: "/a/./b//c/" splits into a, b and c, giving parent "/a/b" and leaf "c"; "/x" gives
    // parent "/" and leaf "x"; "/" and "/./" have no component and are refused.
    std::vector<std::string> parts;
    const std::string& raw = path.GetRawData();
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t slash = raw.find('/', pos);
        if (slash == std::string::npos) {
            slash = raw.size();
        }
        std::string part = raw.substr(pos, slash - pos);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    if (parts.empty()) {
        return false;
    }
    leaf = parts.back();
    parts.pop_back();
    parent.clear();
    for (const auto& p : parts) {
        parent += "/" + p;
    }
    if (parent.empty()) {
        parent = "/";
    }
    return true;
}

// Removes everything inside the open directory.  Entries are looked at
// without following links and subdirectories are opened relative to their
// parent with O_NOFOLLOW, so a link, or a directory swapped for a link
// meanwhile, is removed itself and never entered.  A directory of another
// file system (a mount point inside the tree) is left alone, so a bind mount
// cannot lead the delete outside.
void RemoveContents(int dirFd, int depth, dev_t device) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed while dirFd stays open for the fstatat and unlinkat calls below.
    int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
        return;
    }
    DIR* dir = fdopendir(listFd);
    if (dir == nullptr) {
        close(listFd);
        return;
    }
    // Every name is collected before anything is removed, so the unlinking never disturbs the
    // readdir walk.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(dir);
    for (const auto& name : names) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A directory on another device is skipped entirely: it is neither entered nor
            // unlinked.
            if (st.st_dev != device) {
                continue;
            }
            // Past 256 levels a subdirectory is not entered, so the AT_REMOVEDIR unlink below
            // fails whenever it still has entries, and that branch stays in place.
            if (depth < kMaxDeleteDepth) {
                int sub =
                    openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    RemoveContents(sub, depth + 1, device);
                    close(sub);
                }
            }
            // Failures are ignored here. A directory that could not be emptied stays, and so its
            // parent's removal fails the same way.
            unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirFd, name.c_str(), 0);
        }
    }
}

// Only the leaf is examined without following links. A leaf that is neither a link nor a directory
// is left untouched by this function.
void DeleteTree(const CAWString& path) {
    std::string parent, leaf;
    if (!NormaliseDeletePath(path, parent, leaf)) {
        return;
    }
    // The parent is opened by path, so links among its own components are followed; everything
    // from the leaf down is reached relative to descriptors.
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        return;
    }
    struct stat st;
    if (fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // A link to a directory: the link goes, its target stays.
            unlinkat(parentFd, leaf.c_str(), 0);
        } else if (S_ISDIR(st.st_mode)) {
            int dirFd =
                openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat rootSt, dirSt;
            bool opened = dirFd >= 0 && fstat(dirFd, &dirSt) == 0;
            // Reached through links in its parents, the path may still be '/'.
            bool isRoot = opened && stat("/", &rootSt) == 0 && rootSt.st_dev == dirSt.st_dev &&
                          rootSt.st_ino == dirSt.st_ino;
            if (opened && !isRoot) {
                // The device of the top directory bounds the walk, because RemoveContents skips
                // every subdirectory on another device.
                RemoveContents(dirFd, 0, dirSt.st_dev);
                unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR);
            }
            if (dirFd >= 0) {
                close(dirFd);
            }
        }
    }
    close(parentFd);
}

}  // namespace

// ---------------------------------------------------------------------------
// Home and installation root

CAWString GetBinHomePath() {
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // whole buffer is retried with twice the space, up to 65536 bytes.
    std::vector<char> buf(4096);
    ssize_t n;
    for (;;) {
        n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return CAWString();
        }
        if (static_cast<size_t>(n) < buf.size() || buf.size() >= 65536) {
            break;
        }
        buf.resize(buf.size() * 2);
    }
    std::string exe(buf.data(), static_cast<size_t>(n));
    // Example: "/opt/v/bin/srv" gives dir "/opt/v/bin", last "bin" and home "/opt/v"; "/srv" gives
    // an empty dir and therefore an empty result.
    size_t slash = exe.rfind('/');
    std::string dir = slash == std::string::npos ? exe : exe.substr(0, slash);
    if (dir.empty()) {
        return CAWString();
    }
    slash = dir.rfind('/');
    std::string last = slash == std::string::npos ? std::string() : dir.substr(slash + 1);
    if (last != "bin") {
        printf("Warning::%s,not bin path\n", last.c_str());
    }
    std::string home = slash == std::string::npos ? dir : dir.substr(0, slash);
    return CAWString(home.data(), home.size());
}

std::string AWConfinePath(const std::string& home, const std::string& path) {
    namespace fs = std::filesystem;
    if (home.empty() || path.empty()) {
        return std::string();
    }
    std::error_code ec;
    // weakly_canonical resolves links and "." in the existing part of a path and normalises the
    // rest lexically, so the prefix test below compares real locations.
    const fs::path base = fs::weakly_canonical(fs::absolute(home, ec), ec);
    if (ec) {
        return std::string();
    }
    const fs::path given(path);
    // A ".." part is refused before anything is resolved, even where it would stay inside home.
    for (const fs::path& part : given) {
        if (part == "..") {
            return std::string();
        }
    }
    const fs::path real = fs::weakly_canonical(given.is_absolute() ? given : base / given, ec);
    if (ec) {
        return std::string();
    }
    // Every part of the home must begin the resolved path.
    auto part = real.begin();
    // Comparing whole components keeps "/srv/wwwx" from passing as inside "/srv/www". Example:
    // home "/srv/www" with "img/a.png" gives "/srv/www/img/a.png", while "/tmp/x" gives "".
    for (const fs::path& homePart : base) {
        if (homePart.empty()) {
            continue;  // the trailing empty part of "dir/"
        }
        if (part == real.end() || *part != homePart) {
            return std::string();
        }
        ++part;
    }
    return real.string();
}

CAWString GetVornRoot() {
    return VOS_GetEnv("VORN_ROOT");
}
CAWString GetVornRootBin() {
    return RootWithSuffix("/bin");
}
CAWString GetVornRootConfig() {
    return RootWithSuffix("/config");
}
CAWString GetVornRootLogs() {
    return RootWithSuffix("/logs");
}
CAWString GetVornRootSystem() {
    return RootWithSuffix("/system");
}
CAWString GetVornRootlibs() {
    return RootWithSuffix("/libs");
}

// ---------------------------------------------------------------------------
// CAWFile

CAWFile::CAWFile() : m_pContent(nullptr), m_nLength(0) {}

// Copies the two scratch fields as they are; they are set only inside ReadFile and hold null and
// zero outside it.
CAWFile& CAWFile::operator=(const CAWFile& other) {
    m_pContent = other.m_pContent;
    m_nLength = other.m_nLength;
    return *this;
}

CAWFile::~CAWFile() {}

AwResult CAWFile::Mkdir(const CAWString& path) {
    return CAWFile::mkdir(path);
}

// Only the last level is made: for "/a/b/c" with no "/a/b", nothing is created.
AwResult CAWFile::mkdir(const CAWString& path) {
    if (!path.empty() && path.find('\0') == CAWString::npos) {
        ::mkdir(path.c_str(), 0755);
    }
    return AW_OK;
}

AwResult CAWFile::DeleteDir(const CAWString& path) {
    DeleteTree(path);
    return AW_OK;
}

// IsDir follows links, so a link to a directory takes the DeleteTree path, which removes the link
// and leaves its target.
AwResult CAWFile::DeleteFileA(const CAWString& path) {
    if (IsDir(path)) {
        DeleteTree(path);
    } else if (!path.empty() && path.find('\0') == CAWString::npos) {
        remove(path.c_str());
    }
    return AW_OK;
}

bool CAWFile::IsDir(const CAWString& path) {
    struct stat st;
    return StatPath(path, st) && S_ISDIR(st.st_mode);
}

// stat follows links, so a link reports the size of its target.
uint64_t CAWFile::GetFileSize(const CAWString& path) {
    struct stat st;
    return StatPath(path, st) ? static_cast<uint64_t>(st.st_size) : 0;
}

// Example: "/a/b.txt" gives "b.txt", and "/a/" gives "".
CAWString CAWFile::GetFileNameFromPath(const CAWString& path) {
    size_t slash = path.rfind('/');
    return slash == CAWString::npos ? path : path.substr(slash + 1);
}

// m_pContent and m_nLength hold the target and the size only while the read runs, and they are
// cleared before the result is decided.
AwResult CAWFile::ReadFile(const CAWString& path, CAWMessageBlock& block) {
    if (path.empty() || path.find('\0') != CAWString::npos) {
        return AW_ERROR_FAILURE;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return AW_ERROR_FAILURE;
    }
    struct stat st;
    // The size comes from fstat on the open descriptor, so every check applies to the file
    // actually being read.
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > kMaxWholeFile ||
        static_cast<size_t>(st.st_size) > block.GetTopLevelSpace()) {
        close(fd);
        return AW_ERROR_FAILURE;
    }
    // Read straight into the block's free space; the bytes count as written
    // only once all of them are there.
    m_nLength = static_cast<uint64_t>(st.st_size);
    m_pContent = block.GetTopLevelWritePtr();
    size_t got = 0;
    while (got < m_nLength) {
        ssize_t n = read(fd, m_pContent + got, m_nLength - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // n == 0 means the file ended before its status size, for example because it shrank; the
        // loop stops and the short count fails the read.
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    bool whole = got == m_nLength;
    m_pContent = nullptr;
    m_nLength = 0;
    if (!whole) {
        return AW_ERROR_FAILURE;
    }
    // Only now does the block's write position move, and it moves by exactly the file size.
    block.AdvanceTopLevelWritePtr(got);
    return AW_OK;
}

AwResult CAWFile::WriteFile(const CAWString& path, CAWMessageBlock& block) {
    if (path.empty() || path.find('\0') != CAWString::npos) {
        return AW_ERROR_FAILURE;
    }
    // O_APPEND places every write at the current end, so existing content is kept.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return AW_ERROR_FAILURE;
    }
    bool ok = true;
    // The chain is walked through GetNext from the given block, and a failed write stops both
    // loops.
    for (CAWMessageBlock* mb = &block; mb != nullptr && ok; mb = mb->GetNext()) {
        const char* p = mb->GetTopLevelReadPtr();
        size_t left = mb->GetTopLevelLength();
        while (left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = false;
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // close can report a delayed write error, so its failure fails the call as well.
    if (close(fd) != 0) {
        ok = false;
    }
    return ok ? AW_OK : AW_ERROR_FAILURE;
}

// ---------------------------------------------------------------------------
// Free functions

bool IsDir(char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int NWFileGetFileContent(const char* path, char** buffer, size_t& length) {
    // The "e" mode flag of glibc opens the file with close-on-exec.
    FILE* f = path != nullptr ? fopen(path, "rbe") : nullptr;
    if (f == nullptr) {
        length = 0;
        return -1;
    }
    struct stat st;
    if (buffer == nullptr || fstat(fileno(f), &st) != 0 || st.st_size <= 0 ||
        st.st_size > kMaxWholeFile) {
        fclose(f);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // calloc with one spare byte leaves the buffer zero-terminated after the content.
    char* data = static_cast<char*>(calloc(size + 1, 1));
    if (data == nullptr) {
        fclose(f);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        size_t n = fread(data + got, 1, size - got, f);
        if (n == 0) {
            break;
        }
        got += n;
    }
    fclose(f);
    // A file that shrank (or a directory) gives fewer bytes than its status
    // said: handing out the zero padding as content would corrupt it.
    if (got != size) {
        free(data);
        return -1;
    }
    *buffer = data;
    length = size;
    return 0;
}

void NWFileFreeFileContent(char* buffer) {
    free(buffer);
}

uint64_t NWFileGetFileSize(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void BufferStringCopy(char* destination, size_t size, const CAWString& text) {
    if (destination == nullptr || size == 0) {
        return;
    }
    // Example: size 8 with "abcdefghij" copies 7 bytes; "abc" copies 3 and leaves the rest of the
    // array as it was.
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(destination, text.data(), n);
}

void BufferStringCopy(char* destination, size_t size, const char* text) {
    if (destination == nullptr || size == 0 || text == nullptr) {
        return;
    }
    // strnlen stops at size, so text need not be terminated within its first size bytes; a len
    // equal to size then copies size - 1 bytes.
    size_t len = strnlen(text, size);
    size_t n = len < size ? len : size - 1;
    memcpy(destination, text, n);
}

AwResult VOS_SetLDLibraryPath(const CAWString& directory) {
    if (directory.empty()) {
        return AW_ERROR_FAILURE;
    }
    // Example: LD_LIBRARY_PATH "/usr/lib" with "/opt/v" gives "/usr/lib:/opt/v/libs", and an unset
    // variable gives "/opt/v/libs".
    CAWString value = VOS_GetEnv("LD_LIBRARY_PATH");
    // An empty element would make the loader search the current directory.
    if (!value.empty()) {
        value += ":";
    }
    value += directory + "/libs";
    VOS_SetEnv("LD_LIBRARY_PATH", value);
    return AW_OK;
}
