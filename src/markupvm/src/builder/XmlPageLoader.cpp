/*
 * Reads page files into CXmlPage objects, caches them by their real path inside the project home,
 * and resolves each page's includes. LoadPage sets the base directory for relative includes and
 * goes through LoadPageFullPath. That method confines the path, then returns the cached page or
 * has ParsePage read the file and run the tree builder over it. BuildPage then pops each queued
 * include of a page, loads it through BuildPageLoadPage, builds it recursively and merges its root
 * in. The building flag breaks include cycles, and m_failed remembers pages whose resolution
 * failed. Cached and retired pages are never deleted here: the destructor hands them to
 * CXmlPage::Discard.
 */
#include "builder/XmlPageLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>

#include "builder/XmlPage.h"
#include "element/XmlElement.h"
#include "element/XmlRoot.h"
#include "engine/MarkupvmTrace.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWFile.h"
#include "nimbbase/AWProcess.h"
#include "nimbbase/AWTextFormator.h"
#include "nimbbase/AWTrace.h"

namespace fs = std::filesystem;

namespace {

// The text is formatted into a fixed 2048-byte stack buffer before it is handed to MarkupvmTrace.
void TraceText(const std::string& text) {
    char buffer[2048];
    Text_Formator formator(buffer, sizeof(buffer));
    formator << text.c_str();
    MarkupvmTrace(formator);
}

// Whether path lies in dir or below it, component by component.
bool IsWithin(const fs::path& path, const fs::path& dir) {
    // Whole components are compared, so /srv/app/pages lies within /srv/app, but /srv/application
    // does not, because "application" differs from "app". A path shorter than dir, such as /srv
    // against /srv/app, runs out first and is refused.
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        // A dir written as /srv/app/ ends in an empty component. Reaching it means every real
        // component has matched, so /srv/app/x.xml still counts as within.
        if (d->empty() && std::next(d) == dir.end()) {
            return true;  // a trailing separator of dir
        }
        if (p == path.end() || *p != *d) {
            return false;
        }
    }
    return true;
}

}  // namespace

CXmlPageLoader::CXmlPageLoader() : m_strHome(GetBinHomePath().c_str()) {}

CXmlPageLoader::~CXmlPageLoader() {
    // A page that class objects still hold stays until they let it go.
    for (auto& entry : m_cache) {
        CXmlPage::Discard(entry.second);
    }
    // Pages a reload replaced go the same way as cached ones, so class objects holding them keep a
    // valid tree.
    for (CXmlPage* page : m_retired) {
        CXmlPage::Discard(page);
    }
}

void CXmlPageLoader::SetHome(const std::string& home) {
    m_strHome = home;
}

std::string CXmlPageLoader::Confine(const std::string& path) {
    std::error_code ec;
    // The home is resolved again on every call, so a SetHome takes effect with the next load. An
    // empty or unresolvable home refuses every page.
    fs::path home = fs::weakly_canonical(fs::absolute(m_strHome, ec), ec);
    if (m_strHome.empty() || ec) {
        TraceText("no project home to load the page from: " + path);
        return std::string();
    }
    // Symbolic links resolved, so that neither ".." nor a link leads out.
    fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // The empty string returned here is the refusal that LoadPageFullPath tests for. A
    // canonicalization error is treated like a path outside the home.
    if (ec || !IsWithin(real, home)) {
        TraceText("page path outside the project home refused: " + path);
        return std::string();
    }
    return real.string();
}

int CXmlPageLoader::LoadPage(const std::string& path, bool reload, CXmlPage** page) {
    STrace("LoadPage path=%s\n", path.c_str());
    if (path.empty() || page == nullptr) {
        return AW_ERROR_FAILURE;
    }
    std::error_code ec;
    // lexically_normal folds "." and ".." without touching the file system. With the current
    // directory /srv, "pages/../main.xml" becomes /srv/main.xml, and the base directory becomes
    // /srv.
    std::string full = fs::absolute(path, ec).lexically_normal().string();
    if (ec || full.empty()) {
        return AW_ERROR_FAILURE;
    }
    size_t slash = full.rfind('/');
    // The base directory is set before the load, so it changes even when the page then fails to
    // load.
    m_strBaseDir = slash == std::string::npos ? full : full.substr(0, slash);
    return LoadPageFullPath(full, reload, page);
}

int CXmlPageLoader::LoadPageFullPath(const std::string& fullPath, bool reload, CXmlPage** page) {
    STrace("LoadPageFullPath path=%s\n", fullPath.c_str());
    if (page == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // One file is one page, whatever spelling reached it.
    std::string key = Confine(fullPath);
    if (key.empty()) {
        TraceText("can not find the page :" + fullPath);
        return AW_ERROR_FAILURE;
    }
    // The key is the real path, so a symbolic link and its target share one cache entry and one
    // parsed page.
    auto it = m_cache.find(key);
    if (it != m_cache.end()) {
        if (!reload) {
            *page = it->second;
            return AW_OK;
        }
        // Pages handed out earlier stay valid until the loader ends.
        m_retired.push_back(it->second);
        m_cache.erase(it);
    }
    CXmlPage* parsed = nullptr;
    // ParsePage gets the confined path, which the page then records as its full path.
    int rv = ParsePage(key, &parsed);
    if (rv != AW_OK) {
        return rv;
    }
    m_cache[key] = parsed;
    *page = parsed;
    return AW_OK;
}

int CXmlPageLoader::ParsePage(const std::string& fullPath, CXmlPage** page) {
    int fd = open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TraceText("Open file Name:'" + fullPath + "' failure! Please check if the file is ready.");
        TraceText("can not find the page :" + fullPath);
        return AW_ERROR_FAILURE;
    }
    struct stat st;
    // fstat runs on the open descriptor, so the type and size checked belong to the file actually
    // read. Directories, devices and pipes are refused, as is any file over kMaxPageSize.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > kMaxPageSize) {
        close(fd);
        TraceText("Could not get the size of file :'" + fullPath +
                  "'! Please check if the file is ready.");
        TraceText("can not find the page :" + fullPath);
        return AW_ERROR_FAILURE;
    }
    // The whole file is the page text: a NUL byte inside does not end it.
    std::string text;
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop continues from got. An interrupted read
    // is retried, and end of file or an error ends the loop early.
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file that shrank after fstat leaves only the bytes actually read.
    text.resize(got);

    m_builder.SetFileName(fullPath);
    CXmlElement* root = nullptr;
    if (m_builder.Build(text, &root, &m_strParseError) != AW_OK) {
        STrace("ParsePage error srcpath=%s\n", fullPath.c_str());
        TraceText("!!!!!!!!!!!!!!!!!!!!!!!!!" + m_strParseError + ", of " + fullPath);
        *page = nullptr;
        TraceText("Error when parsing the nimblang script file:" + fullPath);
        return AW_ERROR_FAILURE;
    }
    // The page takes over the root only once it exists, so a failed allocation must free the root
    // here.
    CXmlPage* created = new (std::nothrow) CXmlPage(text, root, fullPath);
    if (created == nullptr) {
        delete root;
        return AW_ERROR_FAILURE;
    }
    // Only a page-root element gets the link back to its page; any other root element is left
    // without one.
    if (root->GetElementType() == XML_ELEMENT_ROOT) {
        static_cast<CXmlRoot*>(root)->SetPage(created);
    }
    *page = created;
    return AW_OK;
}

int CXmlPageLoader::BuildPage(CXmlPage* page) {
    if (page == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    // A page built before is not built again, so an include shared by several pages is built once.
    if (page->IsBuilt()) {
        return AW_OK;
    }
    // A page whose includes failed once is not built from what is left.
    if (m_failed.count(page) != 0) {
        return AW_ERROR_FAILURE;
    }
    // The flag is set before any include is popped, so an include chain that leads back here finds
    // this page building and skips it.
    page->SetBuilding(true);
    std::string src;
    while (page->PopInclude(&src) == AW_OK) {
        CXmlPage* included = nullptr;
        if (BuildPageLoadPage(src, false, &included) != AW_OK) {
            TraceText("can not build page , page name=" + src);
            page->SetBuilding(false);
            m_failed.insert(page);
            return AW_ERROR_FAILURE;
        }
        // The page itself, or a page whose build is under way below which
        // this one stands: an include cycle, skipped.
        if (included->IsBuilding()) {
            continue;
        }
        // The recursion builds the included page first, so its own includes are already merged
        // into it when it is merged here.
        if (BuildPage(included) != AW_OK) {
            STrace("BuildPage failure\n");
            page->SetBuilding(false);
            m_failed.insert(page);
            return AW_ERROR_FAILURE;
        }
        page->MergeRoot(included);
    }
    page->SetBuilding(false);
    page->SetBuilt(true);
    return AW_OK;
}

int CXmlPageLoader::BuildPageLoadPage(const std::string& src, bool reload, CXmlPage** page) {
    if (src.empty()) {
        STrace("srcPath size is 0");
        return AW_ERROR_FAILURE;
    }
    // For "$(PAGES)/lib.xml" the name is PAGES. When that variable holds /srv/app, the path is
    // /srv/app/lib.xml. An unset or empty variable fails the include.
    if (src[0] == '$') {
        size_t close = src.find(')');
        if (src.size() < 2 || src[1] != '(' || close == std::string::npos) {
            STrace("srcPath error %s\n", src.c_str());
            return AW_ERROR_FAILURE;
        }
        std::string name = src.substr(2, close - 2);
        std::string value = VOS_GetEnv(CAWString(name.c_str())).c_str();
        if (value.empty()) {
            STrace("BuildPageLoadPage VOS_GetEnv error %s\n", src.c_str());
            return AW_ERROR_FAILURE;
        }
        return LoadPageFullPath(value + src.substr(close + 1), reload, page);
    }
    // Any one-character src other than "$" is refused here, "/" included.
    if (src.size() == 1) {
        STrace("BuildPageLoadPage VOS_GetEnv error %s\n", src.c_str());
        return AW_ERROR_FAILURE;
    }
    if (src[0] == '/') {
        return LoadPageFullPath(src, reload, page);
    }
    // Relative includes resolve against the base directory of the session's default page, not the
    // including page's own directory. With base /srv/app, "lib/a.xml" becomes /srv/app/lib/a.xml,
    // and Confine still checks it.
    return LoadPageFullPath(m_strBaseDir + "/" + src, reload, page);
}
