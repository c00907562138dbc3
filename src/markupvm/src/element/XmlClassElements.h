// "class" (a class definition with its sections), the sections "private",
// "public" and "protected", and "new" and "delete", which make and drop
// instances of classes.
#pragma once

#include <string>

#include "element/XmlElement.h"

class CXmlClass : public CXmlElementT<CXmlClass, XML_ELEMENT_CLASS> {
public:
    int Dump(unsigned level, std::ostream& out) override;
    // A copy in the including root, when it has no class of this name.
    int MergeInto(CXmlRoot* root) override;
    const std::string& GetName() const { return m_strName; }
    const std::string& GetExtend() const { return m_strExtend; }

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strName;
    std::string m_strExtend;
};

// What the three sections share: leaving one leaves its class.
template <class T, int TypeId>
class CXmlClassSection : public CXmlElementT<T, TypeId> {
public:
    int SetXIatEnd(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;
};

class CXmlPrivate : public CXmlClassSection<CXmlPrivate, XML_ELEMENT_PRIVATE> {};
class CXmlPublic : public CXmlClassSection<CXmlPublic, XML_ELEMENT_PUBLIC> {};
class CXmlProtected : public CXmlClassSection<CXmlProtected, XML_ELEMENT_PROTECTED> {};

class CXmlNew : public CXmlElementT<CXmlNew, XML_ELEMENT_NEW> {
public:
    // Makes the instance when left (after a parameters child) and enters its
    // public constructor, if it has one.
    int SetXIatEnd(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strName;
    std::string m_strClass;
};

class CXmlDelete : public CXmlElementT<CXmlDelete, XML_ELEMENT_DELETE> {
public:
    // Lets the object variable refer to nothing.
    int Execute(CXmlContext* context) override;
    int ExecBegin(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strName;
};
