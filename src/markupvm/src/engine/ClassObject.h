// CClassObject: one link of a class instance: the members, member functions
// and event handlers of one class of the instance's extend chain, and the
// object of its base class.  A member carries its access mark (1 private,
// 2 public, 3 protected) in its value, a function in its element, a handler
// beside its copy.
//
// The functions and the places of the handler copies belong to the page the
// class was defined in.  An instance can outlive that page's session (kept
// in a global variable, or by a run of another session), so each link holds
// its page (CXmlPage::AddHold) until it is reset or destroyed.
//
// An instance's members may hold the instance itself, or other instances
// that hold it: a release that leaves an instance with references tells the
// engine's collector (CClassObjectCollector), which frees such rings once
// nothing else holds them.
#pragma once

#include <string>
#include <unordered_map>

#include "values/DataTypeBase.h"

class CXmlContext;
class CXmlElement;
class CXmlPage;

class CClassObject : public CDataTypeBase {
public:
    explicit CClassObject(CMarkupvm* engine);
    ~CClassObject() override;

    // A release that leaves references is reported to the collector.
    unsigned long ReleaseReference() override;
    int32_t GetReferenceCount() const { return m_Atomic.GetValue(); }

    // Clear, then destroys the base object chain and the handler copies.
    void Reset() override;
    // Destroys the members, clears the base chain, empties the function and
    // handler tables.
    void Clear() override;
    // A script object of the class "Class" (see JSHostObjects).
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override { return nullptr; }
    bool Equal(CValueObject*) override { return false; }
    int Assign(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    bool IsDataType() override { return true; }
    int StreamFrom(CValueByteStream&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int StreamTo(CValueByteStream&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int StreamToByte(CDataTypeBytes*, uint64_t) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int StreamFromByte(CDataTypeBytes*, uint64_t) override { return AW_ERROR_NOT_IMPLEMENTED; }
    // What the members of this link and of its base links hold.
    void VisitHeld(IValueHeldVisitor& visitor) override;

    const std::string& GetClassName() const { return m_strClassName; }
    void SetClassName(const std::string& name) { m_strClassName = name; }

    // Takes ownership of value under name: 0; 10012 (the value not taken,
    // the report on standard output) for a name already taken; 10001 for a
    // null value.
    int AddDataType(CXmlContext* context, const std::string& name, CValueObject* value);
    // As AddDataType without the report.
    int AddVariable(const std::string& name, CValueObject* value);

    // This object's own member whatever its mark, else FindInheritedVariable
    // on the base object: 0, or 10001.
    int FindVariable(const std::string& name, CValueObject** out);
    // One scope prefix removed per link; a public or protected member; a
    // member of another mark ends the search: 0, or 10001.
    int FindInheritedVariable(const std::string& name, CValueObject** out);
    // As FindInheritedVariable, only public members; any entry decides.
    int FindPublicVariable(const std::string& name, CValueObject** out);

    // The first function of that name along the chain, whatever its mark.
    CXmlElement* FindFunction(const std::string& name);
    int FindMemberFunction(const std::string& name, CXmlElement** out);
    int FindInheritedFunction(const std::string& name, CXmlElement** out);
    int FindPublicFunction(const std::string& name, CXmlElement** out);
    // A public or protected handler along the chain; another mark ends it.
    int FindEventHandler(const std::string& eventName, CXmlElement** out);

    CClassObject* GetBaseObject() const { return m_pBase; }
    // The link whose base this one is; null for the instance itself.
    CClassObject* GetDerivedObject() const { return m_pDerived; }
    // Takes ownership of base (the object made for the class extend names).
    int SetParent(CClassObject* base);
    void SetBaseObject(CClassObject* base) { SetParent(base); }

    // Holds the page (none for null) in place of the one held before.
    void HoldPage(CXmlPage* page);
    CXmlPage* GetHeldPage() const { return m_pPage; }

    // Builds the members of object from the sections of classElement and
    // holds the page classElement belongs to; 0.
    static int BuildMembers(CClassObject* object, CXmlContext* context, CXmlElement* classElement);
    // The children of one section with the section's mark; 10001 when a
    // child stops the section.
    static int AddSectionMembers(CClassObject* object, CXmlContext* context, CXmlElement* section,
                                 int mark);

private:
    struct SHandler {
        CXmlElement* element;  // a copy, owned
        int mark;
    };
    void FreeHandlers();

    std::string m_strClassName;
    std::unordered_map<std::string, CValueObject*> m_variables;
    std::unordered_map<std::string, CXmlElement*> m_functions;
    std::unordered_map<std::string, SHandler> m_handlers;
    CClassObject* m_pBase;
    CClassObject* m_pDerived = nullptr;
    CXmlPage* m_pPage = nullptr;
};
