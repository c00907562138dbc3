// CClassObject: one link of a class instance: the members of one class of
// the instance's extend chain, and the object of its base class.  A member
// carries its access mark (1 private, 2 public, 3 protected) in its value.
#pragma once

#include <string>
#include <unordered_map>

#include "values/DataTypeBase.h"

class CClassObject : public CDataTypeBase {
public:
    explicit CClassObject(CMarkupvm* engine);
    ~CClassObject() override;

    // Destroys the members and the base object.
    void Reset() override;
    // A script object of the class "Class" (see JSHostObjects).
    JSObject* CreateJSObject(JSContext* cx) override;

    const std::string& GetClassName() const { return m_strClassName; }
    void SetClassName(const std::string& name) { m_strClassName = name; }

    // Takes ownership of value under name: 0, or 10001 for a null value or a
    // name already taken (the value is not taken).
    int AddVariable(const std::string& name, CValueObject* value);
    // This object's own member whatever its mark, else a public or protected
    // member of the base objects: 0, or 10001.
    int FindVariable(const std::string& name, CValueObject** out);
    // A public or protected member of this object or its bases: 0, or 10001.
    int FindInheritedVariable(const std::string& name, CValueObject** out);

    // A public member of this object or its bases: 0, or 10001.
    int FindPublicVariable(const std::string& name, CValueObject** out);

    CClassObject* GetBaseObject() const { return m_pBase; }
    // Takes ownership of base (the object made for the class extend names).
    void SetBaseObject(CClassObject* base);

private:
    std::string m_strClassName;
    std::unordered_map<std::string, CValueObject*> m_variables;
    CClassObject* m_pBase;
};
