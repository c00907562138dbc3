// CXmlPage: one parsed page: its root element (and with it the whole tree),
// its text and full path, and the flags of its include resolution.
#pragma once

#include <string>

class CXmlElement;

class CXmlPage {
public:
    // Takes over the root.
    CXmlPage(const std::string& text, CXmlElement* root, const std::string& fullPath);
    virtual ~CXmlPage();
    CXmlPage(const CXmlPage&) = delete;
    CXmlPage& operator=(const CXmlPage&) = delete;

    // 0 and the root, or 10005 when the page has none.
    int GetRootElement(CXmlElement** root) const;
    const std::string& GetText() const { return m_strText; }
    const std::string& GetFullPath() const { return m_strFullPath; }

    bool IsBuilt() const { return m_bBuilt; }
    void SetBuilt(bool built) { m_bBuilt = built; }
    bool IsBuilding() const { return m_bBuilding; }
    void SetBuilding(bool building) { m_bBuilding = building; }

    // Registers the page's labels in their scopes, once: 10005 without a
    // root, 10001 when the registration fails (a later call tries again).
    int InitRoot();

private:
    CXmlElement* m_pRoot;
    std::string m_strText;
    std::string m_strFullPath;
    bool m_bBuilding;
    bool m_bBuilt;
    bool m_bLabelsRegistered;
};
