// The parameter set ("params", 46): named values with unique, case-sensitive
// names, each owned by the set, reached by pages, by scripts and, through its
// second interface IParams, by the engine core and the untyped variable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "values/DataTypeBase.h"

class CDataTypeHashMap;
class CDataTypeVector;
class CUrlRouteTable;

// Names hash with 64-bit FNV-1a over their bytes.
struct CParamsNameHash {
    size_t operator()(const std::string& name) const {
        return static_cast<size_t>(CDataTypeBase::FnvHash(name.data(), name.size()));
    }
};

typedef std::unordered_map<std::string, CValueObject*, CParamsNameHash> CParamsTable;

class IParams {
public:
    // A position of the walk: ->first is the name, ->second the value (or null).
    typedef CParamsTable::iterator Position;

    virtual uint32_t GetParamCount() = 0;
    // 10001 when there is no entry of that name.
    virtual int DeleteParam(const CAWString& name) = 0;
    virtual Position Begin() = 0;
    virtual Position End() = 0;
    // The entry's value, or null.
    virtual CValueObject* GetParam(const CAWString& name) = 0;
    // The nested set under the name, made when missing; out is null when the
    // entry holds something else or no set can be made.  Always 0.
    virtual int GetParams(const CAWString& name, IParams*& out) = 0;
    // The entry value's text, or the empty text.
    virtual CAWString GetParamString(const CAWString& name) = 0;
    // The name at a 0-based position of the walk, or the empty text.
    virtual CAWString GetParamName(int index) = 0;
    virtual void Reserved() {}
    // The entry becomes (or stays) a set holding a copy of nested's entries.
    virtual void SetParam(const CAWString& name, IParams* nested) = 0;
    // The entry becomes (or stays) a long holding the number.
    virtual void SetParam(const CAWString& name, uint32_t number) = 0;
    // Stores value under the name; the set owns it from now on.  The value it
    // replaces is destroyed, and a value stored under another name moves here.
    virtual int SetParam(const CAWString& name, CValueObject* value) = 0;
    // The entry becomes (or stays) a string holding the text.
    virtual void SetParam(const CAWString& name, const CAWString& text) = 0;
    // Destroys every value and removes every entry.
    virtual int ResetParam() = 0;

protected:
    virtual ~IParams() = default;
};

class CDataTypeParams : public CDataTypeBase, public IParams {
public:
    explicit CDataTypeParams(CMarkupvm* engine);
    ~CDataTypeParams() override;

    void Reset() override;
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    // Takes a copy of the entries of another set or of a variable's embedded
    // set.  The copy is built aside and swapped in at the end, so a source
    // nested inside this set survives; on failure nothing changes.
    int Assign(CValueObject* other) override;
    // A JSON object of the entries' texts (JsonCpp's styled layout).
    CAWString ToJson() override;
    // What the entries' values hold (a value under two names counts once:
    // it is destroyed once).
    void VisitHeld(IValueHeldVisitor& visitor) override;

    uint32_t GetParamCount() override { return static_cast<uint32_t>(m_table.size()); }
    int DeleteParam(const CAWString& name) override;
    Position Begin() override { return m_table.begin(); }
    Position End() override { return m_table.end(); }
    CValueObject* GetParam(const CAWString& name) override;
    int GetParam(const CAWString& name, CValueObject*& out);
    int GetParams(const CAWString& name, IParams*& out) override;
    CAWString GetParamString(const CAWString& name) override;
    CAWString GetParamName(int index) override;
    void SetParam(const CAWString& name, IParams* nested) override;
    void SetParam(const CAWString& name, uint32_t number) override;
    int SetParam(const CAWString& name, CValueObject* value) override;
    void SetParam(const CAWString& name, const CAWString& text) override;
    int ResetParam() override;

    IParams* GetIParams() { return this; }
    // The value of the entry whose name, as a URL route pattern, fits url;
    // captures go to vector and query parameters to map.  Null for no match.
    CValueObject* MatchFind(const CAWString& url, CDataTypeVector* vector, CDataTypeHashMap* map);
    // Whether the name has an entry that holds a value.
    bool HasParam(const CAWString& name);

    static const JSClass s_jsClass;

private:
    // Clones every entry of source into out; 10001 at the first entry that
    // has no value or cannot be cloned (out then holds the clones made).
    static int CloneTable(CParamsTable& source, CParamsTable& out);
    // Destroys the values of table (each once) and empties it.
    void DestroyTable(CParamsTable& table);
    // Replaces the table with replacement and destroys the old entries.
    void SwapIn(CParamsTable& replacement);
    // The entry's value when it is of type typeId (made and stored when the
    // name is missing), else null.
    CValueObject* GetOrMake(const CAWString& name, int typeId);

    CParamsTable m_table;
    // The names split as route patterns, kept between matches.
    std::unique_ptr<CUrlRouteTable> m_pRoutes;
};
