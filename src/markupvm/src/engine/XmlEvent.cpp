/*
 * Holds an event's parameters as plain name/text pairs until a caller asks for the params value,
 * then moves every pair into it once and sends all later reads and writes there. The message block
 * and payload values are likewise made on first request and owned by the event. The target is kept
 * as an object id plus its engine and looked up again on each GetTargetObject, so a deleted target
 * reads back as null while HasTargetObject still reports it. Reset empties the pairs and whatever
 * values exist, but keeps the value objects themselves.
 */
#include "engine/XmlEvent.h"

#include <cstring>

#include "engine/JSHostObjects.h"
#include "engine/Markupvm.h"

namespace {

// Made once: an event is made for every event delivered.
const CAWString& EventTypeName() {
    // A function-local static, built on the first call and shared by every event, so constructing
    // an event never builds the type name string again.
    static const CAWString name("event");
    return name;
}

}  // namespace

// The target id starts at 0, which HasTargetObject reads as no target, so a fresh event is aimed
// at nothing.
CXmlEvent::CXmlEvent(CMarkupvm* engine)
    : CValueObject(engine, VALUE_TYPE_EVENT, EventTypeName()),
      m_nSessionId(-1),
      m_nTargetId(0),
      m_pTargetEngine(nullptr) {}

CXmlEvent::~CXmlEvent() {
    // Empties the values before the unique_ptr members free them when the destructor finishes.
    CXmlEvent::Reset();
}

void CXmlEvent::Reset() {
    if (m_pMessageBlock) {
        m_pMessageBlock->Reset();
    }
    if (m_pParams) {
        m_pParams->Reset();
    }
    // Pending pairs are dropped, while the values are only emptied, so after a reset the same
    // objects are handed out again.
    m_textParams.clear();
    if (m_pPayload) {
        m_pPayload->Reset();
    }
    CValueObject::Reset();
}

CDataTypeMessageBlock* CXmlEvent::GetMessageBlock() {
    if (!m_pMessageBlock) {
        // Made lazily and owned by the unique_ptr, so the raw pointer returned stays valid until
        // the event is destroyed.
        m_pMessageBlock.reset(new CDataTypeMessageBlock(GetEngine()));
    }
    return m_pMessageBlock.get();
}

CDataTypeMessageBlock* CXmlEvent::GetPayload() {
    if (!m_pPayload) {
        m_pPayload.reset(new CDataTypeMessageBlock(GetEngine()));
    }
    return m_pPayload.get();
}

CDataTypeParams* CXmlEvent::GetParams() {
    if (!m_pParams) {
        m_pParams.reset(new CDataTypeParams(GetEngine()));
        // Every pair becomes a string entry, as if added one by one now.
        TextParams pairs;
        // Swapping first leaves m_textParams empty, which from then on means the params value
        // holds everything; for example, pairs a=1, b=2 become two string entries and no pairs
        // remain.
        pairs.swap(m_textParams);
        for (const auto& pair : pairs) {
            m_pParams->SetParam(CAWString(pair.first.data(), pair.first.size()),
                                CAWString(pair.second.data(), pair.second.size()));
        }
    }
    return m_pParams.get();
}

CXmlEvent::TextParams::iterator CXmlEvent::FindText(const char* name) {
    const size_t length = std::strlen(name);
    for (auto it = m_textParams.begin(); it != m_textParams.end(); ++it) {
        // The length is compared before the bytes, so only an exact, case-sensitive match is
        // found.
        if (it->first.size() == length && std::memcmp(it->first.data(), name, length) == 0) {
            return it;
        }
    }
    return m_textParams.end();
}

void CXmlEvent::TakeTextParams(TextParams& params) {
    // A swap here would discard pairs already pending or bypass the params value, so each incoming
    // pair goes through AddParam, which overwrites a pair with the same name.
    if (m_pParams || !m_textParams.empty()) {
        // Parameters set before: the pairs go in one by one over them.
        for (const auto& pair : params) {
            AddParam(pair.first.c_str(), pair.second.c_str());
        }
        params.clear();
        return;
    }
    // For a fresh event the vectors trade buffers without copying, and clear then empties what the
    // event held before, which is nothing.
    m_textParams.swap(params);
    params.clear();
}

void CXmlEvent::SetTargetObject(CValueObject* target) {
    // These are cleared first, so a null target or one without an engine leaves the event
    // untargeted.
    m_nTargetId = 0;
    m_pTargetEngine = nullptr;
    if (target == nullptr || target->GetEngine() == nullptr) {
        return;
    }
    // An object built directly gets an id now, so that it can be found.
    if (target->GetObjectId() == 0) {
        // Registering assigns the id that FindObject later resolves; otherwise the id would stay 0
        // and the event would look untargeted.
        target->GetEngine()->RegisterObject(target);
    }
    m_nTargetId = target->GetObjectId();
    m_pTargetEngine = target->GetEngine();
}

CValueObject* CXmlEvent::GetTargetObject() const {
    // The object is looked up by id on every call rather than cached, so the result follows
    // whether the object still lives.
    return m_pTargetEngine != nullptr ? m_pTargetEngine->FindObject(m_nTargetId) : nullptr;
}

int CXmlEvent::GetParamValue(const CAWString& name, CValueObject*& out) {
    // Calling GetParams makes the params value, moving any pending pairs into it.
    return GetParams()->GetParam(name, out);
}

int CXmlEvent::GetParam(const char* name, std::string& out) {
    out.clear();
    if (name == nullptr) {
        return 0;
    }
    // Once the params value exists it is the only store, so the pairs are not consulted.
    if (m_pParams) {
        CAWString text = m_pParams->GetParamString(name);
        out.assign(text.data(), text.size());
        return 0;
    }
    auto it = FindText(name);
    if (it != m_textParams.end()) {
        out = it->second;
    }
    return 0;
}

void CXmlEvent::AddParam(const char* name, const char* value) {
    if (name == nullptr) {
        return;
    }
    if (value == nullptr) {
        // A null value is stored as empty text, so the name still exists.
        value = "";
    }
    if (m_pParams) {
        m_pParams->SetParam(CAWString(name), CAWString(value));
        return;
    }
    auto it = FindText(name);
    if (it != m_textParams.end()) {
        it->second = value;
    } else {
        // New names are appended, keeping insertion order, which GetParams follows when moving
        // them.
        m_textParams.emplace_back(name, value);
    }
}

int CXmlEvent::SetParams(CDataTypeParams* params) {
    if (params == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // GetParams runs first so that pending pairs reach the value before Assign, whose result is
    // returned.
    CDataTypeParams* own = GetParams();
    own->CopyAttributes(params);
    return own->Assign(params);
}

int CXmlEvent::SetMessageBlock(CAWMessageBlock* chain) {
    return GetMessageBlock()->Append(chain);
}

void CXmlEvent::AttachMessageBlock(CAWMessageBlock* chain) {
    // A null chain with no block yet would only create an empty block, so nothing is made.
    if (chain == nullptr && !m_pMessageBlock) {
        return;
    }
    GetMessageBlock()->SetMessageBlock(chain);
}

JSObject* CXmlEvent::CreateJSObject(JSContext* cx) {
    return JSEvent::Create(cx, this);
}
