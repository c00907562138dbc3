// The project registry: every project of the node (a folder laid out like
// the installation root), the programs found in its bin folder, and the
// library path that the programs the service starts receive.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"

class CBinInfo {
public:
    CAWString binname;
    bool isxmlstart = false;
};

class CProjectInfo {
public:
    explicit CProjectInfo(const CAWString& aLocation);

    // Registers one program of the bin folder under its file name.
    void AddBin(const CAWString& aFileName);
    bool HasBin(const CAWString& aName) const;
    CAWString GetBinPath() const { return m_strbinpath; }
    CAWString GetProjectPath() const { return m_projectpath; }
    const std::map<CAWString, CBinInfo>& GetBins() const { return m_bins; }

    CAWString m_projectpath;
    CAWString m_strbinpath;
    CAWString m_strLogPath;
    CAWString m_strConfPath;
    CAWString m_strLibPath;
    CAWString m_strscriptsPath;
    CAWString m_strSystemPath;

private:
    std::map<CAWString, CBinInfo> m_bins;
};

class CProjectManager {
public:
    static CProjectManager* Instance();

    CProjectManager();
    ~CProjectManager();

    // Registers the project at aLocation: 0, or 10001 for an empty location.
    // A location registered before keeps its first registration; its libs
    // folder joins the library path on every call.
    int LoadProject(const CAWString& aLocation);
    // The first registered project whose bin folder holds the program
    // (exact, case-sensitive name); null when none does.  Projects are never
    // removed, so the pointer stays valid.
    CProjectInfo* FindProjectByProcess(const CAWString& aName);
    void Print();
    size_t GetProjectCount();

    // The LD_LIBRARY_PATH that programs started by the service receive: the
    // service's own value followed by every project's libs folder.
    CAWString GetLibraryPath();

private:
    CAWMutexThread m_lock;
    std::vector<std::unique_ptr<CProjectInfo>> m_projects;  // in registration order
    CAWString m_libraryPath;
};
