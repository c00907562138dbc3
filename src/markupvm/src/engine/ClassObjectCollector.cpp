#include "engine/ClassObjectCollector.h"

#include <vector>

#include "engine/ClassObject.h"
#include "engine/Markupvm.h"

namespace {

// The instance a link belongs to: the link made for the class named in
// "new", at the end of the derived links.
CClassObject* InstanceOf(CClassObject* link) {
    while (link->GetDerivedObject() != nullptr) {
        link = link->GetDerivedObject();
    }
    return link;
}

// The class instances a value's members hold counted references on.
class CInstanceEdges : public IValueHeldVisitor {
public:
    void OnHeld(CValueObject* value) override {
        if (value != nullptr && value->GetTypeId() == VALUE_TYPE_CLASS) {
            m_targets.push_back(static_cast<CClassObject*>(value));
        }
    }
    std::vector<CClassObject*> m_targets;
};

struct SNode {
    // The instance's own count; -1 when a base link has a count of its own.
    int64_t count = 0;
    // The references that instances of the walk hold on it.
    int64_t inner = 0;
    std::vector<CClassObject*> edges;
    bool live = false;
};

}  // namespace

void CClassObjectCollector::NoteRelease(CClassObject* object) {
    if (object != nullptr && object->GetObjectId() != 0) {
        m_waiting[object] = object->GetObjectId();
    }
}

void CClassObjectCollector::Forget(CClassObject* object) {
    if (!m_waiting.empty()) {
        m_waiting.erase(object);
    }
}

size_t CClassObjectCollector::Collect() {
    if (m_bCollecting || m_waiting.empty() || m_pEngine == nullptr) {
        return 0;
    }
    m_bCollecting = true;
    std::unordered_map<CClassObject*, uint64_t> waiting;
    waiting.swap(m_waiting);

    // The walk: every instance reachable from the waiting ones.
    std::unordered_map<CClassObject*, SNode> nodes;
    std::vector<CClassObject*> order;
    auto enter = [&](CClassObject* instance) -> SNode& {
        auto found = nodes.find(instance);
        if (found != nodes.end()) {
            return found->second;
        }
        SNode& node = nodes[instance];
        node.count = instance->GetReferenceCount();
        for (CClassObject* base = instance->GetBaseObject(); base != nullptr;
             base = base->GetBaseObject()) {
            if (base->GetReferenceCount() != 0) {
                node.count = -1;
            }
        }
        order.push_back(instance);
        return node;
    };
    for (const auto& entry : waiting) {
        if (m_pEngine->IsLiveObject(entry.first, entry.second)) {
            enter(InstanceOf(entry.first));
        }
    }
    for (size_t at = 0; at < order.size(); ++at) {
        CInstanceEdges edges;
        order[at]->VisitHeld(edges);
        for (CClassObject* target : edges.m_targets) {
            CClassObject* instance = InstanceOf(target);
            ++enter(instance).inner;
            nodes[order[at]].edges.push_back(instance);
        }
    }

    // Held from outside, and whatever those reach, lives.
    std::vector<CClassObject*> live;
    for (CClassObject* instance : order) {
        SNode& node = nodes[instance];
        if (node.count < 0 || node.count > node.inner) {
            node.live = true;
            live.push_back(instance);
        }
    }
    while (!live.empty()) {
        CClassObject* instance = live.back();
        live.pop_back();
        for (CClassObject* target : nodes[instance].edges) {
            SNode& node = nodes[target];
            if (!node.live) {
                node.live = true;
                live.push_back(target);
            }
        }
    }

    // The rest goes: held here, so that none goes while the others are
    // emptied; emptied, which drops the references of the ring; let go.
    std::vector<CClassObject*> doomed;
    for (CClassObject* instance : order) {
        if (!nodes[instance].live) {
            doomed.push_back(instance);
        }
    }
    for (CClassObject* instance : doomed) {
        instance->AddReference();
    }
    for (CClassObject* instance : doomed) {
        instance->Clear();
    }
    for (CClassObject* instance : doomed) {
        instance->ReleaseReference();
    }
    m_bCollecting = false;
    return doomed.size();
}
