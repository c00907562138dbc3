#include "builder/XmlPage.h"

#include "element/XmlElement.h"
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

int CXmlPage::GetRootElement(CXmlElement** root) const {
    if (root != nullptr) {
        *root = m_pRoot;
    }
    return m_pRoot != nullptr ? AW_OK : AW_ERROR_NULL_POINTER;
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
    m_bLabelsRegistered = true;
    return AW_OK;
}
