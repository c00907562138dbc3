/*
 * Holds one parsed page: its text, its full path and the root element it owns. Include, merge and
 * event-handler lookups are forwarded to that root only when it is the page root type. Labels are
 * registered once per page, and a hold count keeps a discarded page alive until its last
 * ReleaseHold.
 */
#include "builder/XmlPage.h"

#include "element/XmlElement.h"
#include "element/XmlRoot.h"
#include "nimbbase/AWDefines.h"

CXmlPage::CXmlPage(const std::string& text, CXmlElement* root, const std::string& fullPath)
    : m_pRoot(root),
      m_strText(text),
      m_strFullPath(fullPath),
      m_bBuilding(false),
      m_bBuilt(false),
      m_bLabelsRegistered(false) {}

CXmlPage::~CXmlPage() {
    delete m_pRoot;
}

// *root is written even when the root is null; the result says whether there is a root.
int CXmlPage::GetRootElement(CXmlElement** root) const {
    if (root != nullptr) {
        *root = m_pRoot;
    }
    return m_pRoot != nullptr ? AW_OK : AW_ERROR_NULL_POINTER;
}

CXmlRoot* CXmlPage::GetPageRoot() const {
    return m_pRoot != nullptr && m_pRoot->GetElementType() == XML_ELEMENT_ROOT
               ? static_cast<CXmlRoot*>(m_pRoot)
               : nullptr;
}

int CXmlPage::PopInclude(std::string* src) {
    CXmlRoot* root = GetPageRoot();
    if (root == nullptr || src == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    return root->PopInclude(src);
}

int CXmlPage::MergeRoot(CXmlPage* included) {
    CXmlRoot* root = GetPageRoot();
    if (root == nullptr || included == nullptr || included->m_pRoot == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    return root->Merge(included->m_pRoot);
}

int CXmlPage::FindEventHandler(const std::string& eventName, CXmlElement** handler) {
    CXmlRoot* root = GetPageRoot();
    if (root == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    return root->FindEventHandler(eventName, handler);
}

int CXmlPage::InitRoot() {
    if (m_pRoot == nullptr) {
        return AW_ERROR_NULL_POINTER;
    }
    if (m_bLabelsRegistered) {
        return AW_OK;
    }
    if (m_pRoot->RegisterLabels(m_pRoot) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    // The flag is set only after success, so a failed registration is tried again on the next
    // call.
    m_bLabelsRegistered = true;
    return AW_OK;
}

void CXmlPage::ReleaseHold() {
    // Releasing with no holds does nothing. The last release of a discarded page deletes it, so
    // the caller must not touch the page afterwards.
    if (m_nHolds > 0 && --m_nHolds == 0 && m_bDiscarded) {
        delete this;
    }
}

void CXmlPage::Discard(CXmlPage* page) {
    if (page == nullptr) {
        return;
    }
    // A held page is only marked here; the last ReleaseHold frees it.
    if (page->m_nHolds > 0) {
        page->m_bDiscarded = true;
        return;
    }
    delete page;
}
