// What the page builder tests share: parsing a text into a tree, naming the
// elements of a tree and catching the trace lines that building writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlElement.h"
#include "engine/MarkupvmTrace.h"

// The tag of a plain element, else the element name of its class.
inline std::string ElementLabel(CXmlElement* element) {
    if (element == nullptr) {
        return "<null>";
    }
    return !element->GetTag().empty() ? element->GetTag() : element->GetElementName();
}

struct SBuildResult {
    int rv = -1;
    std::unique_ptr<CXmlElement> root;
    std::string error;
    std::vector<std::string> traces;  // the trace lines the build wrote

    bool Traced(const std::string& line) const {
        for (const std::string& t : traces) {
            if (t == line) {
                return true;
            }
        }
        return false;
    }
};

inline void CollectTrace(const char* text, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

inline SBuildResult BuildPage(CXmlObjectTreeBuilder& builder, const std::string& text,
                              const std::string& error = std::string()) {
    SBuildResult result;
    result.error = error;
    CXmlElement* root = nullptr;
    SetMarkupvmTraceObserver(&CollectTrace, &result.traces);
    result.rv = builder.Build(text, &root, &result.error);
    SetMarkupvmTraceObserver(nullptr, nullptr);
    result.root.reset(root);
    return result;
}

inline SBuildResult BuildPage(const std::string& text, const std::string& path = "/p/page.xml") {
    CXmlObjectTreeBuilder builder;
    builder.SetFileName(path);
    return BuildPage(builder, text);
}

// Every element of the tree, depth first in document order, with its depth.
inline void CollectTree(CXmlElement* element, int depth,
                        std::vector<std::pair<CXmlElement*, int>>& out) {
    out.push_back({element, depth});
    CXmlElement::ElementList children;
    element->GetChildren(children);
    for (CXmlElement* child : children) {
        CollectTree(child, depth + 1, out);
    }
}
