/*
 * Formats a log line, with an optional local time stamp to the millisecond, and writes it to
 * standard output and, when the destination includes "file", appends it to a file under the
 * installation root's logs folder. Every file write resolves the name again through
 * ResolveLogPath, which refuses absolute names, ".." parts and paths that leave the folder, either
 * lexically or through symbolic links. The file is reopened for each line and truncated when it
 * has reached the maximum size or its size cannot be read.
 */
#include "engine/XmlLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "engine/StringUtils.h"
#include "nimbbase/AWFile.h"
#include "nimbbase/AWTimeValue.h"

namespace {

// The default limit in bytes at which the file is emptied, kept until SetMaxSize.
const int32_t kDefaultMaxSize = 0xa00000;

// Whether path lies below folder (both absolute and normalised).
bool IsInside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    std::string base = folder.string();
    // The trailing '/' makes the prefix test stop at a component boundary: /r/logs does not
    // contain /r/logsx/a, and the folder is not inside itself.
    if (base.empty() || base.back() != '/') {
        base.push_back('/');
    }
    const std::string& full = path.string();
    return full.size() > base.size() && full.compare(0, base.size(), base) == 0;
}

}  // namespace

CXmlLogger::CXmlLogger()
    : m_nLevel(0),
      m_strDest("stdout"),
      m_nMaxSize(kDefaultMaxSize),
      m_bTimeStamp(true),
      m_bTurnedOff(false),
      m_bStdout(true),
      m_bStdlog(false),
      m_bFile(false) {}

CXmlLogger::~CXmlLogger() = default;

void CXmlLogger::SetDest(const CAWString& dest) {
    m_strDest = dest;
    // The flags are reset before parsing, so each call replaces the previous destination, and
    // unknown parts are ignored.
    m_bStdout = true;
    m_bStdlog = false;
    m_bFile = false;
    CAWStringVector parts;
    SplitString(dest, parts, "|");
    for (size_t i = 0; i < parts.size(); ++i) {
        const CAWString& part = parts[i];
        if (part == "stdout") {
            m_bStdout = true;
        } else if (part == "file") {
            m_bFile = true;
        } else if (part == "stdlog") {
            m_bStdlog = true;
        }
    }
}

CAWString CXmlLogger::ResolveLogPath(const CAWString& root, const CAWString& name) {
    namespace fs = std::filesystem;
    // An embedded NUL would cut the name short at the system call, so it is refused.
    if (root.empty() || name.empty() || name.find('\0') != CAWString::npos) {
        return CAWString();
    }
    fs::path rel(std::string(name.c_str(), name.size()));
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
        return CAWString();
    }
    // ".." is checked before normalising, so "a/../b" is refused even though it would normalise to
    // "b".
    for (const fs::path& part : rel) {
        if (part == "..") {
            return CAWString();
        }
    }
    std::error_code ec;
    // A relative root is made absolute against the current directory, so both IsInside checks
    // compare absolute paths.
    fs::path logs = fs::absolute(fs::path(root.c_str()) / "logs", ec);
    if (ec) {
        return CAWString();
    }
    logs = logs.lexically_normal();
    // For example, root /opt/r and name "a/./b.log" give /opt/r/logs/a/b.log.
    fs::path full = (logs / rel).lexically_normal();
    if (!IsInside(logs, full)) {
        return CAWString();
    }
    // Symbolic links inside the folder must not lead out of it either; the
    // file itself is never a link (a dangling one would create its target).
    if (fs::is_symlink(fs::symlink_status(full, ec))) {
        return CAWString();
    }
    // weakly_canonical resolves links in the parts that exist, so a linked directory pointing out
    // of logs fails the second IsInside.
    fs::path realLogs = fs::weakly_canonical(logs, ec);
    if (ec) {
        return CAWString();
    }
    fs::path realFull = fs::weakly_canonical(full, ec);
    if (ec || !IsInside(realLogs, realFull)) {
        return CAWString();
    }
    // The normalised path is returned rather than the canonical one, and the O_NOFOLLOW open then
    // refuses a link at the last component.
    return CAWString(full.string().c_str());
}

void CXmlLogger::WriteFile(const CAWString& line) {
    // The path is resolved on every line, so a link created after SetFileName is still caught.
    CAWString path = ResolveLogPath(GetVornRoot(), m_strFileName);
    if (path.empty()) {
        return;
    }
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* file = fd >= 0 ? fdopen(fd, "a+") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            // When fdopen fails, the descriptor is not owned by any FILE, so it is closed here.
            close(fd);
        }
        return;
    }
    long position = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        position = ftell(file);
    }
    // At or above the limit, or when the size is unknown, the file is reopened with O_TRUNC and
    // the line starts it anew; a file of exactly the limit is emptied first.
    if (position < 0 || position >= static_cast<long>(m_nMaxSize)) {
        fclose(file);
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        file = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (file == nullptr) {
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
    }
    fwrite(line.c_str(), 1, line.size(), file);
    fputc('\n', file);
    fclose(file);
}

int CXmlLogger::Write(const CAWString& text, int level) {
    // The line passes when level >= m_nLevel; for example, at logger level 2, level 1 is dropped
    // and levels 2 and up pass.
    if (level < m_nLevel || m_bTurnedOff) {
        return AW_OK;
    }
    CAWString line;
    if (m_bTimeStamp) {
        CAWTimeValue now = CAWTimeValue::GetTimeOfDay();
        time_t seconds = static_cast<time_t>(now.GetSec());
        struct tm local = {};
        // localtime_r fills the caller's struct rather than a shared static buffer.
        localtime_r(&seconds, &local);
        char prefix[256];
        // In struct tm the month is 0-based and the year counts from 1900, hence the +1 and +1900;
        // microseconds / 1000 gives milliseconds, so 123456 prints .123.
        snprintf(prefix, sizeof(prefix), "[%02d/%02d/%04d %02d:%02d:%02d.%03ld] ", local.tm_mon + 1,
                 local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<long>(now.GetUsec() / 1000));
        line = prefix;
    }
    line += text;
    if (m_bStdout) {
        fwrite(line.c_str(), 1, line.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    // File output needs both the flag and a file name.
    if (m_bFile && !m_strFileName.empty()) {
        WriteFile(line);
    }
    return AW_OK;
}
