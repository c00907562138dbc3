// CXmlLogger: the engine's script log.  Pages write to it through the log
// element, the script "print" function and the Python module; logconfig
// changes its settings.  Lines go to standard output and, when the
// destination names "file", are appended to a file inside the installation
// root's logs folder.
#pragma once

#include <cstdint>

#include "nimbbase/AWString.h"

class CXmlLogger {
public:
    CXmlLogger();
    ~CXmlLogger();

    void SetLevel(int level) { m_nLevel = level; }
    int GetLevel() const { return m_nLevel; }

    // Parts of dest joined by '|': "stdout", "file" and "stdlog" switch on
    // their output; standard output stays on whatever dest says.
    void SetDest(const CAWString& dest);
    const CAWString& GetDest() const { return m_strDest; }

    // The name of the log file inside the logs folder.  A name that would
    // lead outside that folder (absolute, "..", a symbolic link out of it) is
    // refused when a line is written: the file output is then dropped.
    void SetFileName(const CAWString& name) { m_strFileName = name; }
    const CAWString& GetFileName() const { return m_strFileName; }

    // The size at which the file is emptied before the next line.
    void SetMaxSize(int32_t bytes) { m_nMaxSize = bytes; }
    int32_t GetMaxSize() const { return m_nMaxSize; }

    void SetLogTime(bool on) { m_bTimeStamp = on; }
    bool GetLogTime() const { return m_bTimeStamp; }
    void SetLogTurnOff(bool off) { m_bTurnedOff = off; }
    bool IsTurnedOff() const { return m_bTurnedOff; }

    bool IsStdout() const { return m_bStdout; }
    bool IsStdlog() const { return m_bStdlog; }
    bool IsFile() const { return m_bFile; }

    // Writes one line when level reaches the logger's level and the logger
    // is on; always AW_OK.
    int Write(const CAWString& text, int level);

    // The file a line goes to for name under root: root + "/logs/" + name,
    // or empty when root or name is empty or the name leads outside the
    // logs folder.
    static CAWString ResolveLogPath(const CAWString& root, const CAWString& name);

    CXmlLogger(const CXmlLogger&) = delete;
    CXmlLogger& operator=(const CXmlLogger&) = delete;

private:
    void WriteFile(const CAWString& line);

    int32_t m_nLevel;
    CAWString m_strDest;
    CAWString m_strFileName;
    int32_t m_nMaxSize;
    bool m_bTimeStamp;
    bool m_bTurnedOff;
    bool m_bStdout;
    bool m_bStdlog;
    bool m_bFile;
};
