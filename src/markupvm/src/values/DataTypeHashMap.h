// CDataTypeHashMap ("hashmap", 20): the keyed container: entries of a key of
// the keytype and a value of the valuetype, found by the key's hash and a
// mutual equality, walked in insertion order; and CDataTypeHashMapIterator
// ("hashmap-iterator", 21), one entry of one map or its end.
//
// Each entry is a pair value (first the key, second the value) that the map
// owns.  The map also keeps the key as it was when the entry was added (the
// number or text of integer and string keys, a private copy of other keys):
// lookups hash and compare that, so a script that writes into a key it was
// handed cannot move the entry away from its stored hash.
//
// The table keeps, beside each entry, a part of its hash, the number of an
// integer key and the pair's second: an integer lookup reads only the table.
// The pairs are of a class of the map's own that tells the map before and
// after any of its operations that can replace its members, so the second
// kept in the table is never one the pair has let go.  CDataTypePair::SetPair
// is not virtual and not reported: the map calls it on a pair only before
// linking it, and nothing else may call it on a pair the map holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "values/DataTypeContainer.h"
#include "values/UrlRouteMatch.h"

class CDataTypeHashMapPair;
class CDataTypePair;
class CDataTypeVector;
class IParams;

class CDataTypeHashMap : public CDataTypeContainer {
public:
    // One entry; the order links give the walk.
    struct Entry {
        CDataTypePair* pair;
        // The key the entry is found by: the pair's first for integer and
        // string keys, whose content is also kept below; a private copy of
        // it for other types (the pair's first when no copy can be made).
        // One that is the pair's first follows the pair when its members
        // are replaced (null while that happens or when it has none).
        CDataTypeBase* key;
        bool ownsKey;
        uint64_t hash;
        // The key's type id when it is an integer or a string, else 0.
        int fastKind;
        uint64_t number;
        CAWString text;
        Entry* prev;
        Entry* next;
    };

    explicit CDataTypeHashMap(CMarkupvm* engine);
    ~CDataTypeHashMap() override;

    void Reset() override;
    void Clear() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    bool Equal(CValueObject*) override { return false; }
    int Assign(CValueObject* source) override;

    // "{}" for an empty map, else {"key":json,...}; nothing is escaped.
    CAWString ToJson() override;
    // What the entries' pairs and private key copies hold.
    void VisitHeld(IValueHeldVisitor& visitor) override;

    uint32_t Size() override { return static_cast<uint32_t>(m_nCount); }
    bool Empty() override { return m_nCount == 0; }
    int GetNext(CValueObject*& out) override;
    int GetFirst(CValueObject*& out) override;
    int HasNext(bool& out) override;
    int Insert(CValueObject* key, CValueObject* value) override;
    int AddValue(CValueObject* value) override;
    int GetValue(CValueObject* key, CValueObject*& out) override;
    int RemoveValue(CValueObject* key) override;
    CDataTypeIterator* Begin(IXmlValueContext* context) override;
    CDataTypeIterator* End(IXmlValueContext* context) override;
    int Front(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Back(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Push(CValueObject* value) override;
    int Pop() override { return AW_ERROR_NOT_IMPLEMENTED; }
    CValueObject* Top() override { return nullptr; }
    int PopFront(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int PushBack(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }
    // Takes the entry at the iterator out and destroys its pair; the iterator
    // moves to the next entry.  AW_ERROR_FAILURE (the map unchanged) for an
    // iterator of another map, a stale one, or one at the end.
    int Erase(CDataTypeIterator* iterator) override;

    // The matching entry's pair; AW_ERROR_FAILURE when none.
    virtual int Find(CValueObject* key, CValueObject*& out);

    bool HasValue(CValueObject* key);
    // A string entry name -> text; AW_ERROR_FAILURE when the name is present
    // already or a value cannot be made.
    int AddString(const CAWString& name, const CAWString& text);
    // The value of the route pattern that fits url (keys are the patterns);
    // captures go to vector and query parameters to map.  Null for no match,
    // a null output, or a key that is not a string.
    CValueObject* MatchFind(const CAWString& url, CDataTypeVector* vector, CDataTypeHashMap* map);

    // Appends the captures to vector and adds the query parameters to map as
    // string entries (a name present already keeps its value).
    static void FillRouteOutputs(const CAWStringVector& captures,
                                 const CUrlRouteTable::QueryList& query, CDataTypeVector* vector,
                                 CDataTypeHashMap* map);

    // The first entry of the walk, null when empty.
    Entry* FirstEntry() const { return m_pHead; }

    static const JSClass s_jsClass;

private:
    friend class CDataTypeHashMapPair;

    // What a lookup needs without touching the entry or its pair: the top
    // bits of the spread hash, the number and kind of an integer key, and the
    // pair's second (null while the pair is being changed or has no second:
    // the lookup then reads the pair).  Two slots to a cache line.
    struct Slot {
        uint64_t number;
        CDataTypeBase* value;
        Entry* entry;  // null: free
        uint32_t tag;
        int32_t fastKind;
    };

    // The hash multiplied by the golden ratio (Fibonacci hashing): its top
    // bits pick the home slot and make the tag.
    static uint64_t Spread(uint64_t hash) { return hash * 0x9E3779B97F4A7C15ULL; }
    static uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(Spread(hash) >> 32); }
    size_t Home(uint64_t hash) const { return static_cast<size_t>(Spread(hash) >> (64 - m_nBits)); }
    // The home of an occupied slot, from its tag while the table has at most
    // 2^32 slots.
    size_t HomeOf(const Slot& slot) const;

    // The slot of the matching entry, or null.
    const Slot* FindSlot(CValueObject* key, uint64_t hash) const;
    Entry* Lookup(CValueObject* key, uint64_t hash) const;
    Slot* SlotOf(const Entry* entry);
    void SlotInsert(Entry* entry);
    // Frees entry's slot (slot when the caller has found it already).
    void SlotErase(Entry* entry, const Slot* slot = nullptr);
    void Rehash(size_t capacity);
    // Called by an entry's pair around an operation that may replace its
    // members: before (changed false) the table stops trusting the members
    // it keeps; after, it takes them again.
    void PairChanging(Entry* entry, bool changed);
    // A new pair that reports its changes to the map once linked; null
    // without an engine or when none can be made.
    CDataTypeHashMapPair* MakeEntryPair();
    // Adds pair under key at the end of the walk; ownsKey: the map destroys
    // key with the entry.
    void Link(CDataTypeHashMapPair* pair, CDataTypeBase* key, bool ownsKey, uint64_t hash);
    // Puts an entry taken out of another map at the end of this map's walk.
    void LinkEntry(Entry* entry);
    // Takes entry out of the table and the walk; the cursor moves past it.
    void Unlink(Entry* entry, const Slot* slot = nullptr);
    // Unlinks and destroys the entry, its pair and its private key.
    void DestroyEntry(Entry* entry, const Slot* slot = nullptr);
    // Destroys every entry; the map is empty before the first pair goes.
    void DestroyAll();
    // Adds a copy of every entry of source; pairs that cannot be copied are
    // skipped.
    void CloneEntriesFrom(CDataTypeHashMap* source);
    // Adds an entry for pair, which the map owns from now on; a non-integer,
    // non-string key is found by a private copy of the pair's first.  False
    // (the pair destroyed) when the pair has no first.
    bool AdoptPair(CDataTypeHashMapPair* pair);
    void CursorToFirst() {
        m_pCursor = m_pHead;
        m_bCursorMoved = false;
    }

    // Open addressing with linear probing; the capacity is a power of two
    // (2^m_nBits), at most four fifths full.
    std::vector<Slot> m_slots;
    int m_nBits;
    Entry* m_pHead;
    Entry* m_pTail;
    Entry* m_pCursor;
    // The entry under the cursor was taken out and the cursor moved on to
    // the next one: the next GetNext gives that entry instead of stepping.
    bool m_bCursorMoved;
    size_t m_nCount;
    // The route patterns split once; rebuilt after the map changes.
    std::unique_ptr<CUrlRouteTable> m_pRoutes;
    uint64_t m_nRoutesVersion;
};

class CDataTypeHashMapIterator : public CDataTypeIterator {
public:
    explicit CDataTypeHashMapIterator(CMarkupvm* engine);
    ~CDataTypeHashMapIterator() override;

    void Reset() override;
    JSObject* CreateJSObject(JSContext* cx) override;
    CValueObject* Clone() override;
    // True for a hash map iterator at the same position of the same map.
    bool Equal(CValueObject* other) override;
    int Assign(CValueObject* other) override;

    // To the next entry (from the last to the end); AW_ERROR_FAILURE at the
    // end or when the map is gone or has changed.
    int Forward() override;
    // Does nothing.
    int Backward() override { return AW_OK; }
    int First(CValueObject*& out) override;
    int Second(CValueObject*& out) override;
    int Value(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }

    // Positions the iterator on entry (null: the end) of map.
    void SetPosition(CDataTypeHashMap* map, CDataTypeHashMap::Entry* entry);
    // The entry while the map lives unchanged (null at the end); false when
    // the iterator is stale or linked to no map.
    bool GetPosition(CDataTypeHashMap*& map, CDataTypeHashMap::Entry*& entry);

    static const JSClass s_jsClass;

private:
    CDataTypeHashMap::Entry* m_pEntry;
};

// Route matching over the named entries of a parameter set: each name is a
// pattern and its value the result.  cache keeps the split patterns between
// calls and is rebuilt when the names change; patterns that fit equally well
// are chosen in the text order of their names.
CValueObject* MatchFindByName(std::unique_ptr<CUrlRouteTable>& cache, IParams* params,
                              const CAWString& url, CDataTypeVector* vector, CDataTypeHashMap* map);

// The script native matchFind of the hash map and the parameter set: exactly
// three arguments (a URL as a script string or a string value, a vector and a
// hash map), match run with self (the native's checked `this`, null when
// there is none) and the outputs, and the found value's script object as the
// result (undefined for no match).
typedef CValueObject* (*PFN_RouteMatch)(CValueObject* self, const CAWString& url,
                                        CDataTypeVector* vector, CDataTypeHashMap* map);
bool MatchFindNative(JSContext* cx, const JS::CallArgs& args, CValueObject* self,
                     PFN_RouteMatch match);

// Adds the factories of the hash map and its iterator to a registry.
void RegisterHashMapFactories(CValueObjectManager* manager);
