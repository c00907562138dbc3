/*
 * Keeps an engine's value-type registry: a fixed name table indexed by type id, a name-to-id map
 * filled from it, and one factory slot for each id below 53. Init must run first. It fills the map
 * and sets this library's integer, string, bytes, pointer and null factories, then passes the
 * registry to the container, variable, hash-map and Python registration calls. CreateDataType runs
 * an id's factory and enters the new value in the engine's object map, and CreateDataTypeByName
 * resolves the name to an id first. DestroyDataType takes a value out of the map and deletes it.
 */
#include "values/ValueObjectManager.h"

#include <cstdio>
#include <new>

#include "engine/Markupvm.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeHashMap.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePointer.h"
#include "values/DataTypePython.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

namespace {

// Indexed by type id from 0 to 53. Ids that EValueTypeId leaves out (28, 29 and 32 to 43) still
// have names here, so they resolve by name but make nothing unless a factory is registered for
// them.
const char* const kTypeNames[VALUE_TYPE_MAX + 1] = {"errortype",    "variable",
                                                    "event",        "vm",
                                                    "context",      "messageblock",
                                                    "class",        "int8",
                                                    "int16",        "int32",
                                                    "int64",        "uint8",
                                                    "uint16",       "uint32",
                                                    "uint64",       "long",
                                                    "string",       "object",
                                                    "double",       "boolean",
                                                    "hashmap",      "hashmap-iterator",
                                                    "list",         "list-iterator",
                                                    "queue",        "stack",
                                                    "vector",       "vector-iterator",
                                                    "longvector",   "longvector-iterator",
                                                    "array",        "array-iterator",
                                                    "longmap",      "longmap-iterator",
                                                    "stringmap",    "stringmap-iterator",
                                                    "stringstring", "stringstring-iterator",
                                                    "stringlong",   "stringlong-iterator",
                                                    "longlong",     "longlong-iterator",
                                                    "longstring",   "longstring-iterator",
                                                    "bytes",        "pair",
                                                    "params",       "pointer",
                                                    "pyvariable",   "timeobject",
                                                    "waitertimer",  "session",
                                                    "null",         "max"};

// Shared by the built-in factories: nothrow allocation makes a failed allocation answer null
// instead of throwing.
template <class T>
CValueObject* MakeValue(CValueObjectManager* manager) {
    return new (std::nothrow) T(manager->GetEngine());
}

}  // namespace

// m_factories() sets every slot to null, which RegisterFactory and CreateDataType read as no
// factory; m_names stays empty until Init.
CValueObjectManager::CValueObjectManager(CMarkupvm* engine) : m_factories(), m_pEngine(engine) {}

CValueObjectManager::~CValueObjectManager() {
    printf("ValueObjectManager destory\n");
    m_names.clear();
}

const char* CValueObjectManager::GetTypeName(int typeId) {
    // The bound is inclusive: 53 ("max") has a name but lies outside m_factories.
    if (typeId < 0 || typeId > VALUE_TYPE_MAX) {
        return nullptr;
    }
    return kTypeNames[typeId];
}

void CValueObjectManager::Init() {
    for (int id = 0; id <= VALUE_TYPE_MAX; ++id) {
        m_names[kTypeNames[id]] = id;
    }
    m_factories[VALUE_TYPE_INT8] = &MakeValue<CDataTypeInt8>;
    m_factories[VALUE_TYPE_INT16] = &MakeValue<CDataTypeInt16>;
    m_factories[VALUE_TYPE_INT32] = &MakeValue<CDataTypeInt32>;
    m_factories[VALUE_TYPE_INT64] = &MakeValue<CDataTypeInt64>;
    m_factories[VALUE_TYPE_UINT8] = &MakeValue<CDataTypeUInt8>;
    m_factories[VALUE_TYPE_UINT16] = &MakeValue<CDataTypeUInt16>;
    m_factories[VALUE_TYPE_UINT32] = &MakeValue<CDataTypeUInt32>;
    m_factories[VALUE_TYPE_UINT64] = &MakeValue<CDataTypeUInt64>;
    m_factories[VALUE_TYPE_LONG] = &MakeValue<CDataTypeLong>;
    m_factories[VALUE_TYPE_STRING] = &MakeValue<CDataTypeString>;
    m_factories[VALUE_TYPE_BYTES] = &MakeValue<CDataTypeBytes>;
    m_factories[VALUE_TYPE_POINTER] = &MakeValue<CDataTypePointer>;
    m_factories[VALUE_TYPE_NULL] = &MakeValue<CDataTypeNull>;
    RegisterContainerFactories(this);
    RegisterVariableValueTypes(this);
    RegisterHashMapFactories(this);
    RegisterPythonValueFactory(this);
}

void CValueObjectManager::UnInit() {
    printf("CValueObjectManager::UnInit\n");
}

int CValueObjectManager::RegisterFactory(int typeId, PFN_ValueObjectFactory factory) {
    if (typeId < 1 || typeId >= FACTORY_COUNT || factory == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // The first registration wins: an id whose slot Init set directly, such as VALUE_TYPE_STRING,
    // answers AW_ERROR_FOUND.
    if (m_factories[typeId] != nullptr) {
        return AW_ERROR_FOUND;
    }
    m_factories[typeId] = factory;
    return AW_OK;
}

CValueObject* CValueObjectManager::CreateDataType(int typeId) {
    // For example, CreateDataType(53) answers null because 53 equals FACTORY_COUNT.
    if (m_pEngine == nullptr || typeId < 0 || typeId >= FACTORY_COUNT) {
        return nullptr;
    }
    PFN_ValueObjectFactory factory = m_factories[typeId];
    if (factory == nullptr) {
        return nullptr;
    }
    CValueObject* value = factory(this);
    if (value == nullptr) {
        return nullptr;
    }
    // Every value made here enters the engine's object map before the caller sees it.
    m_pEngine->RegisterObject(value);
    return value;
}

CValueObject* CValueObjectManager::CreateDataTypeByName(const CAWString& typeName) {
    if (typeName.empty()) {
        return nullptr;
    }
    auto it = m_names.find(typeName.GetRawData());
    // "errortype" and "max" are table names, never makeable types.
    if (it == m_names.end() || it->second == VALUE_TYPE_ERRORTYPE || it->second == VALUE_TYPE_MAX) {
        return nullptr;
    }
    return CreateDataType(it->second);
}

void CValueObjectManager::DestroyDataType(CValueObject* value) {
    if (m_pEngine == nullptr || value == nullptr) {
        return;
    }
    // Taken out of the map first. The delete below then runs the destructor, which also disposes
    // of a cached pointer value that the engine still maps.
    m_pEngine->UnregisterObject(value);
    // Out of the map already: the destructor need not look again.
    value->SetObjectId(0);
    delete value;
}
