// CValueObjectManager: the value-type registry of an engine: the table of
// type ids and names, one factory per id, and the paths by which values are
// created and destroyed.
#pragma once

#include <string>
#include <unordered_map>

#include "values/ValueObject.h"

class CValueObjectManager;

// Makes a new heap object of one type id with the registry's engine; null when
// it cannot.
typedef CValueObject* (*PFN_ValueObjectFactory)(CValueObjectManager* manager);

class CValueObjectManager {
public:
    // Ids 0 to 52 can have a factory; 53 ("max") ends the table.
    static const int FACTORY_COUNT = VALUE_TYPE_MAX;

    explicit CValueObjectManager(CMarkupvm* engine);
    ~CValueObjectManager();

    // Fills the name table and the factories of the value types of this library.
    void Init();
    void UnInit();

    // Lets the engine add the factory of a type id that has none yet (its own
    // object classes): AW_OK, AW_ERROR_INVALID_ARG for an id outside 1 to 52 or
    // a null factory, AW_ERROR_FOUND when the id has a factory already.
    int RegisterFactory(int typeId, PFN_ValueObjectFactory factory);

    CValueObject* CreateDataType(int typeId);
    CValueObject* CreateDataTypeByName(const CAWString& typeName);
    void DestroyDataType(CValueObject* value);

    CMarkupvm* GetEngine() const { return m_pEngine; }

    // The registry name of a type id ("errortype" ... "max"); null outside 0 to 53.
    static const char* GetTypeName(int typeId);

    CValueObjectManager(const CValueObjectManager&) = delete;
    CValueObjectManager& operator=(const CValueObjectManager&) = delete;

private:
    PFN_ValueObjectFactory m_factories[FACTORY_COUNT];
    std::unordered_map<std::string, int> m_names;
    CMarkupvm* m_pEngine;
};
