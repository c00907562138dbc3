// CXmlPageLoader: reads page files, has them parsed into pages, keeps the
// parsed pages of its session by full path and resolves each page's includes
// by loading, building and merging the included pages into it.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "builder/XmlObjectTreeBuilder.h"

class CXmlPage;

class CXmlPageLoader {
public:
    // A page file larger than this is refused rather than read.
    static constexpr size_t kMaxPageSize = 64u * 1024u * 1024u;

    CXmlPageLoader();
    ~CXmlPageLoader();
    CXmlPageLoader(const CXmlPageLoader&) = delete;
    CXmlPageLoader& operator=(const CXmlPageLoader&) = delete;

    // The directory that every page must lie in (symbolic links resolved);
    // the program's home (the directory above its bin) until set.
    void SetHome(const std::string& home);
    const std::string& GetHome() const { return m_strHome; }

    // The default page of a session: made absolute (from the current
    // directory), its directory becomes the base of relative includes, then
    // loaded through the cache.  0 with the page, 10001 otherwise.
    int LoadPage(const std::string& path, bool reload, CXmlPage** page);
    // Resolves the page's includes depth first and merges them into its
    // root.  0 when done (or done before); 10005 for a null page; 10001 when
    // an include cannot be loaded or built.  An include of a page whose build
    // is under way (a cycle) is skipped.
    int BuildPage(CXmlPage* page);
    std::string GetParseError() const { return m_strParseError; }

    // The path of an include's src: "$(VAR)rest" is the variable's value
    // followed by rest; "/..." is taken as it stands; anything else is
    // relative to the base directory.  Then LoadPageFullPath.
    int BuildPageLoadPage(const std::string& src, bool reload, CXmlPage** page);
    // The cached page of the path, or the page parsed now.
    int LoadPageFullPath(const std::string& fullPath, bool reload, CXmlPage** page);
    // Reads and parses one file.
    int ParsePage(const std::string& fullPath, CXmlPage** page);

private:
    // The path with symbolic links resolved when it lies inside the home;
    // empty (and a trace) when it does not.
    std::string Confine(const std::string& path);

    std::unordered_map<std::string, CXmlPage*> m_cache;
    CXmlObjectTreeBuilder m_builder;
    std::string m_strBaseDir;
    std::string m_strParseError;
    std::string m_strHome;
    // Pages a reload replaced: whoever holds them may still use them.
    std::vector<CXmlPage*> m_retired;
    // Pages whose include resolution failed: they never pass for built.
    std::unordered_set<CXmlPage*> m_failed;
};
