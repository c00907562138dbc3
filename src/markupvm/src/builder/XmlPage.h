// CXmlPage: one parsed page: its root element (and with it the whole tree),
// its text and full path, and the flags of its include resolution.
//
// The loader that parsed a page owns it; others may hold it on top (a class
// object made from one of the page's classes keeps the functions and handler
// bodies it refers to), so that the tree outlives its loader and session
// until the last hold goes.  Holds are taken and dropped on the engine thread.
#pragma once

#include <string>

class CXmlElement;
class CXmlRoot;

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

    // The next pending include's src, taken out of the root's queue (the
    // byte-wise smallest first); 10005 without a root or when none is left.
    int PopInclude(std::string* src);
    // Offers every child of the included page's root to this page's root;
    // 10005 when either page has no root.
    int MergeRoot(CXmlPage* included);
    // The handler of an event name (exact, else the first matching pattern);
    // 10011 when none, 10005 without a root.
    int FindEventHandler(const std::string& eventName, CXmlElement** handler);

    // Registers the page's labels in their scopes, once: 10005 without a
    // root, 10001 when the registration fails (a later call tries again).
    int InitRoot();

    void AddHold() { ++m_nHolds; }
    // Drops a hold; the last one deletes a page its owner has discarded.
    void ReleaseHold();
    int GetHolds() const { return m_nHolds; }
    // What the owner does in place of deleting the page: it goes now when
    // nothing holds it, else with its last hold.
    static void Discard(CXmlPage* page);

private:
    // The root as the page root class; null when it is none.
    CXmlRoot* GetPageRoot() const;

    CXmlElement* m_pRoot;
    std::string m_strText;
    std::string m_strFullPath;
    bool m_bBuilding;
    bool m_bBuilt;
    bool m_bLabelsRegistered;
    int m_nHolds = 0;
    bool m_bDiscarded = false;
};
