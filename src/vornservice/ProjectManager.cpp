/*
 * Builds the project registry. LoadProject scans a project's bin folder for executable regular
 * files and records each one under its file name. It then adds the project's libs folder to the
 * shared library path and appends the project unless its location is already registered.
 * FindProjectByProcess later maps a program name to the first project that holds it. The project
 * list and library path are guarded by m_lock, but the directory scan runs before the lock is
 * taken.
 */
#include "vornservice/ProjectManager.h"

#include <cstdio>
#include <filesystem>

#include "nimbbase/AWProcess.h"

namespace fs = std::filesystem;

CProjectInfo::CProjectInfo(const CAWString& aLocation)
    : m_projectpath(aLocation),
      m_strbinpath(aLocation + "/bin"),
      m_strLogPath(aLocation + "/logs"),
      m_strConfPath(aLocation + "/conf"),
      m_strLibPath(aLocation + "/libs"),
      m_strscriptsPath(aLocation + "/scripts"),
      m_strSystemPath(aLocation + "/system") {}

void CProjectInfo::AddBin(const CAWString& aFileName) {
    CBinInfo info;
    info.binname = aFileName;
    info.isxmlstart = true;
    m_bins[aFileName] = info;
}

bool CProjectInfo::HasBin(const CAWString& aName) const {
    return m_bins.find(aName) != m_bins.end();
}

CProjectManager* CProjectManager::Instance() {
    // Never destroyed: threads may still reach it while the process exits.
    static CProjectManager* instance = new CProjectManager();
    return instance;
}

CProjectManager::CProjectManager() : m_libraryPath(VOS_GetEnv("LD_LIBRARY_PATH")) {}

CProjectManager::~CProjectManager() = default;

int CProjectManager::LoadProject(const CAWString& aLocation) {
    if (aLocation.empty()) {
        return 10001;
    }
    // With nothrow new, a failed allocation returns 10001, the same code as an empty location.
    std::unique_ptr<CProjectInfo> project(new (std::nothrow) CProjectInfo(aLocation));
    if (!project) {
        return 10001;
    }

    // A program is a regular file with an execute bit; directories, links to
    // directories and plain files are skipped.
    std::error_code ec;
    // A missing or unreadable bin folder is only reported: the loop below then never runs, and the
    // project is still registered with no programs.
    fs::directory_iterator it(fs::path(project->m_strbinpath.c_str()), ec);
    if (ec) {
        printf("Project %s: can not list the bin folder %s (%s)\n", aLocation.c_str(),
               project->m_strbinpath.c_str(), ec.message().c_str());
    }
    // increment(ec) ends the scan at the first iteration error, keeping the programs found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        // status() follows symlinks, so a link to an executable file counts as a program under the
        // link's own name.
        fs::file_status st = it->status(sec);
        if (sec || !fs::is_regular_file(st)) {
            continue;
        }
        const fs::perms exec =
            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        // One execute bit for owner, group or others is enough; whether the service itself may run
        // the file is not checked.
        if ((st.permissions() & exec) == fs::perms::none) {
            continue;
        }
        std::string name = it->path().filename().string();
        project->AddBin(CAWString(name.data(), name.size()));
    }

    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    // A folder already on the path is not added again: a project listed
    // several times puts its libs folder there once.
    bool present = false;
    // Walks the colon-separated entries. For example, with path "/a:/p/libs" and libs folder
    // "/p/libs": at=0 gives end=2 and compares "/a"; at=3 finds no colon, so end becomes the size
    // and "/p/libs" matches.
    for (size_t at = 0; !present && at <= m_libraryPath.size();) {
        size_t end = m_libraryPath.find(':', at);
        if (end == CAWString::npos) {
            end = m_libraryPath.size();
        }
        present = m_libraryPath.compare(at, end - at, project->m_strLibPath) == 0;
        at = end + 1;
    }
    if (!present) {
        m_libraryPath = m_libraryPath.empty() ? project->m_strLibPath
                                              : m_libraryPath + ":" + project->m_strLibPath;
    }
    // For a duplicate location, the libs folder is already handled above, and the freshly scanned
    // project is discarded when it goes out of scope.
    for (const auto& p : m_projects) {
        if (p->m_projectpath == aLocation) {
            return 0;
        }
    }
    m_projects.push_back(std::move(project));
    return 0;
}

CProjectInfo* CProjectManager::FindProjectByProcess(const CAWString& aName) {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    for (const auto& p : m_projects) {
        if (p->HasBin(aName)) {
            return p.get();
        }
    }
    return nullptr;
}

void CProjectManager::Print() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    for (const auto& p : m_projects) {
        printf("m_projectpath=%s\n", p->m_projectpath.c_str());
        printf("m_strbinpath=%s\n", p->m_strbinpath.c_str());
        printf("m_strLogPath=%s\n", p->m_strLogPath.c_str());
        printf("m_strConfPath=%s\n", p->m_strConfPath.c_str());
        printf("m_strLibPath=%s\n", p->m_strLibPath.c_str());
        printf("m_strscriptsPath=%s\n", p->m_strscriptsPath.c_str());
        printf("m_strSystemPath=%s\n", p->m_strSystemPath.c_str());
        for (const auto& b : p->GetBins()) {
            printf("binname:%s, isxmlstart:%d\n", b.second.binname.c_str(), 1);
        }
    }
}

size_t CProjectManager::GetProjectCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return m_projects.size();
}

CAWString CProjectManager::GetLibraryPath() {
    CAWMutexGuardT<CAWMutexThread> guard(m_lock);
    return m_libraryPath;
}
