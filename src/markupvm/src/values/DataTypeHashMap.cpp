/*
 * Implements a hash map value for scripts, plus an iterator over it. Entries are kept in insertion
 * order on a doubly linked list and found through an open-addressing table with linear probing.
 * Each entry owns a pair whose first and second are the key and value. Table slots cache the
 * value, a tag from the hash and, for integer and string keys, the key's number or text, so most
 * lookups read only the slot. Pairs report every change to the map through PairChanging, which
 * drops the cached pointers before the change and restores them after it. Insertion, removal and
 * clearing bump the modification count, which MatchFind uses to rebuild its URL route table only
 * when needed; the script natives at the end convert arguments, call these methods and wrap
 * results as script objects.
 */
#include "values/DataTypeHashMap.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <jsapi.h>
#include <js/CallArgs.h>
#include <js/Object.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePair.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVector.h"
#include "values/UrlRouteMatch.h"
#include "values/ValueObjectManager.h"

// Both classes reserve the engine's value slots and have no hooks of their own; CreateJSObject
// passes them to NewValueObject together with the function tables below.
const JSClass CDataTypeHashMap::s_jsClass = {
    "DataTypeHashMap", JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

const JSClass CDataTypeHashMapIterator::s_jsClass = {
    "HashMapIterator", JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
    nullptr,           JS_NULL_CLASS_SPEC,
    JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

namespace {

// Treats every type id from VALUE_TYPE_INT8 through VALUE_TYPE_STRING inclusive as a fast kind, so
// the range check depends on those ids being contiguous.
bool IsFastKind(int typeId) {
    return typeId >= VALUE_TYPE_INT8 && typeId <= VALUE_TYPE_STRING;
}

// Keys that are neither a fast kind nor a data type all hash to 0. They then share one home slot,
// and only Equal tells them apart.
uint64_t HashOf(CValueObject* key) {
    // Integer and string values are data values: no need to ask.
    return IsFastKind(key->GetTypeId()) || key->IsDataType()
               ? static_cast<CDataTypeBase*>(key)->Hash()
               : 0;
}

void Trace(const CAWString& text) {
    MarkupvmTrace(text.c_str());
}

// Factory handed to the value manager. The nothrow new turns an allocation failure into a null
// result rather than an exception.
template <class T>
CValueObject* MakeMapValue(CValueObjectManager* manager) {
    return new (std::nothrow) T(manager->GetEngine());
}

}  // namespace

// Registers the map and its iterator with the manager so that both can be created by type id. A
// null manager registers nothing.
void RegisterHashMapFactories(CValueObjectManager* manager) {
    if (manager == nullptr) {
        return;
    }
    manager->RegisterFactory(VALUE_TYPE_HASHMAP, &MakeMapValue<CDataTypeHashMap>);
    manager->RegisterFactory(VALUE_TYPE_HASHMAP_ITERATOR, &MakeMapValue<CDataTypeHashMapIterator>);
}

// The pair of one entry.  Each of its operations that can replace its
// members tells the map before and after, so that the members the map's
// table keeps for lookups are never ones the pair has let go.  Operations
// may nest (a value text evaluated into the pair may assign to it): the
// table takes the members again when the outermost one ends.
class CDataTypeHashMapPair : public CDataTypePair {
public:
    // Starts outside any map with no change in progress; LinkEntry attaches it through SetOwner.
    explicit CDataTypeHashMapPair(CMarkupvm* engine)
        : CDataTypePair(engine), m_pMap(nullptr), m_pEntry(nullptr), m_nChanging(0) {}
    // Detaching here means the map keeps no pointer to a pair that is going away.
    ~CDataTypeHashMapPair() override { SetOwner(nullptr, nullptr); }

    // The map and entry to tell; null when the pair is in no map.
    void SetOwner(CDataTypeHashMap* map, CDataTypeHashMap::Entry* entry) {
        m_pMap = map;
        m_pEntry = entry;
    }

    // Each override below runs the base operation inside a CChange. The map therefore drops its
    // cached key and value before the base call and reloads them after it, even when the base call
    // returns an error.
    void Reset() override {
        CChange change(this);
        CDataTypePair::Reset();
    }
    void Clear() override {
        CChange change(this);
        CDataTypePair::Clear();
    }
    int Assign(CValueObject* other) override {
        CChange change(this);
        return CDataTypePair::Assign(other);
    }
    int Evaluate(IXmlValueContext* context, const CAWString& name, const CAWString& value,
                 const CAWString& keyType, const CAWString& valueType,
                 const CAWString& size) override {
        CChange change(this);
        return CDataTypePair::Evaluate(context, name, value, keyType, valueType, size);
    }
    void Copy(CDataTypePair* other) override {
        CChange change(this);
        CDataTypePair::Copy(other);
    }
    int StreamFrom(CValueByteStream& stream) override {
        CChange change(this);
        return CDataTypePair::StreamFrom(stream);
    }
    int StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) override {
        CChange change(this);
        return CDataTypePair::StreamFromByte(bytes, offset);
    }

private:
    // Scoped guard that counts nested changes; only the outermost one notifies. Example: Evaluate
    // raises the count from 0 to 1 and tells the map "changing"; an Assign inside it raises the
    // count to 2 and stays silent. When Assign returns, the count goes back to 1, and when
    // Evaluate returns it reaches 0 and the map reloads.
    class CChange {
    public:
        explicit CChange(CDataTypeHashMapPair* pair) : m_pPair(pair) {
            if (m_pPair->m_nChanging++ == 0 && m_pPair->m_pMap != nullptr) {
                m_pPair->m_pMap->PairChanging(m_pPair->m_pEntry, false);
            }
        }
        ~CChange() {
            if (--m_pPair->m_nChanging == 0 && m_pPair->m_pMap != nullptr) {
                m_pPair->m_pMap->PairChanging(m_pPair->m_pEntry, true);
            }
        }
        CChange(const CChange&) = delete;
        CChange& operator=(const CChange&) = delete;

    private:
        CDataTypeHashMapPair* m_pPair;
    };

    // Owner map and the entry that holds this pair; both null while the pair is in no map, so
    // changes notify nobody.
    CDataTypeHashMap* m_pMap;
    CDataTypeHashMap::Entry* m_pEntry;
    // Depth of nested CChange guards; zero when no change is running.
    int m_nChanging;
};

namespace {

// The static_cast is valid only because MakeEntryPair creates every pair that LinkEntry attaches.
CDataTypeHashMapPair* EntryPair(CDataTypeHashMap::Entry* entry) {
    // Every pair the map links is one MakeEntryPair made.
    return static_cast<CDataTypeHashMapPair*>(entry->pair);
}

}  // namespace

// Starts with no slots at all; SlotInsert allocates the first kFirstCapacity slots on the first
// insert.
CDataTypeHashMap::CDataTypeHashMap(CMarkupvm* engine)
    : CDataTypeContainer(engine, VALUE_TYPE_HASHMAP, "hashmap"),
      m_nBits(0),
      m_pHead(nullptr),
      m_pTail(nullptr),
      m_pCursor(nullptr),
      m_bCursorMoved(false),
      m_nCount(0),
      m_nRoutesVersion(0) {}

CDataTypeHashMap::~CDataTypeHashMap() {
    DestroyAll();
}

// While values are being destroyed, the map already reads as empty and the cursor points nowhere,
// so nothing reached during destruction can find an entry that is about to be freed.
void CDataTypeHashMap::DestroyAll() {
    // The table is emptied first, then the entries go one by one.
    Entry* entry = m_pHead;
    m_pHead = nullptr;
    m_pTail = nullptr;
    m_pCursor = nullptr;
    m_bCursorMoved = false;
    m_nCount = 0;
    std::vector<Slot>().swap(m_slots);
    m_nBits = 0;
    // Bumps the modification count so that MatchFind rebuilds its route table instead of using
    // tags of freed entries.
    Modified();
    while (entry != nullptr) {
        Entry* next = entry->next;
        // Detaching first means a change the pair undergoes while being destroyed reaches no map.
        EntryPair(entry)->SetOwner(nullptr, nullptr);
        // Only a cloned key belongs to the entry; a borrowed key is the pair's own first and is
        // freed with the pair.
        if (entry->ownsKey) {
            DestroyValue(entry->key);
        }
        DestroyValue(entry->pair);
        delete entry;
        entry = next;
    }
}

namespace {

// Must be a power of two: probing wraps with capacity minus one as a mask, and doubling keeps that
// true.
const size_t kFirstCapacity = 16;

// Returns the type id for fast kinds and 0 for everything else, so a 0 means "compare through
// Equal".
int FastKindOf(const CValueObject* key) {
    int id = key->GetTypeId();
    return IsFastKind(id) ? id : 0;
}

// Type names are a few bytes long: compared in place rather than by a call.
bool SameText(const CAWString& a, const CAWString& b) {
    size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    const char* x = a.data();
    const char* y = b.data();
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// Every fast kind except string is read as an unsigned 64-bit integer through CDataTypeInteger.
// Two numbers are compared only when the slot's fastKind matches the key's kind.
uint64_t NumberOf(CValueObject* key) {
    return static_cast<CDataTypeInteger*>(key)->GetUInt64();
}

}  // namespace

// Reads the home slot from the top m_nBits of the cached tag without touching the entry. Example:
// 16 slots give 4 bits, and tag >> 28 yields 0 to 15. Tables with more than 32 bits recompute the
// home from the entry's hash. m_nBits is at least 4 whenever slots exist.
size_t CDataTypeHashMap::HomeOf(const Slot& slot) const {
    return m_nBits <= 32 ? static_cast<size_t>(slot.tag >> (32 - m_nBits)) : Home(slot.entry->hash);
}

// Moves every occupied slot into a new table of the given capacity. The capacity must be a power
// of two for the mask to work.
void CDataTypeHashMap::Rehash(size_t capacity) {
    static_assert(sizeof(Slot) == 32, "two slots to a cache line");
    std::vector<Slot> old;
    old.swap(m_slots);
    // All-empty slots; a null entry marks a free slot and ends every probe run.
    m_slots.assign(capacity, Slot{0, nullptr, nullptr, 0, 0});
    int bits = 0;
    // Smallest bits with 2^bits >= capacity; for 32 slots this gives 5. The count is set before
    // reinsertion because HomeOf depends on it.
    while ((static_cast<size_t>(1) << bits) < capacity) {
        ++bits;
    }
    m_nBits = bits;
    size_t mask = capacity - 1;
    // Slots are copied whole, so the cached number, value, tag and kind carry over. Only the
    // position is recomputed.
    for (const Slot& slot : old) {
        if (slot.entry != nullptr) {
            size_t at = HomeOf(slot);
            while (m_slots[at].entry != nullptr) {
                at = (at + 1) & mask;
            }
            m_slots[at] = slot;
        }
    }
}

// Does not check for duplicates; every caller looks the key up first, or moves entries whose keys
// were already unique.
void CDataTypeHashMap::SlotInsert(Entry* entry) {
    // At most four fifths full: runs stay short under linear probing while
    // the table stays small enough to be read from the cache and within the
    // reach of the address translation cache.
    if ((m_nCount + 1) * 5 > m_slots.size() * 4) {
        // Example: a new map has 0 slots, 5 > 0, so it grows to 16. With 16 slots, the 13th entry
        // gives 65 > 64 and doubles the table to 32, so at most 12 entries sit in 16 slots.
        Rehash(m_slots.empty() ? kFirstCapacity : m_slots.size() * 2);
    }
    size_t mask = m_slots.size() - 1;
    size_t at = Home(entry->hash);
    while (m_slots[at].entry != nullptr) {
        at = (at + 1) & mask;
    }
    // Caches the value pointer, tag and fast-key data next to the entry pointer, so a matching
    // lookup touches one slot.
    m_slots[at] = Slot{entry->number, entry->pair->GetPairSecond(), entry, TagOf(entry->hash),
                       entry->fastKind};
}

// Searches by entry identity along the entry's run. Reaching an empty slot means the entry is not
// in the table.
CDataTypeHashMap::Slot* CDataTypeHashMap::SlotOf(const Entry* entry) {
    if (m_slots.empty()) {
        return nullptr;
    }
    size_t mask = m_slots.size() - 1;
    for (size_t at = Home(entry->hash); m_slots[at].entry != nullptr; at = (at + 1) & mask) {
        if (m_slots[at].entry == entry) {
            return &m_slots[at];
        }
    }
    return nullptr;
}

// The const slot from FindSlot is turned back into an index into m_slots, which saves a second
// probe.
void CDataTypeHashMap::SlotErase(Entry* entry, const Slot* slot) {
    Slot* found =
        slot != nullptr ? &m_slots[static_cast<size_t>(slot - m_slots.data())] : SlotOf(entry);
    if (found == nullptr) {
        return;
    }
    size_t mask = m_slots.size() - 1;
    size_t hole = static_cast<size_t>(found - m_slots.data());
    // Backward shift: later slots of the run move into the hole when their
    // home is not between the hole and themselves.
    size_t at = hole;
    for (;;) {
        at = (at + 1) & mask;
        if (m_slots[at].entry == nullptr) {
            break;
        }
        size_t home = HomeOf(m_slots[at]);
        // A slot stays when its home lies cyclically in (hole, at]. Example with 16 slots, hole 14
        // and at 1: home 15 stays, while home 13 moves into slot 14 and slot 1 becomes the new
        // hole.
        bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
        if (!stays) {
            m_slots[hole] = m_slots[at];
            hole = at;
        }
    }
    // The last hole of the run is cleared; without this, the moved entry would appear twice.
    m_slots[hole] = Slot{0, nullptr, nullptr, 0, 0};
}

namespace {

// The probe of a lookup, from the home slot along the run: a function of
// this file only, so that the lookup reaches it by a direct call.
template <class SlotT>
const SlotT* ProbeSlots(const SlotT* slots, size_t mask, size_t home, uint32_t tag,
                        CValueObject* key, uint64_t hash) {
    // A kind of 0 (any key that is not a fast kind) sends every tag match to the Equal path below.
    int kind = FastKindOf(key);
    // The key's number is read once, before the loop, instead of once per slot.
    uint64_t number = kind != 0 && kind != VALUE_TYPE_STRING ? NumberOf(key) : 0;
    for (size_t at = home; slots[at].entry != nullptr; at = (at + 1) & mask) {
        const SlotT& slot = slots[at];
        // A differing tag rules the slot out without touching its entry.
        if (slot.tag != tag) {
            continue;
        }
        if (kind != 0 && slot.fastKind == kind) {
            // Same integer type: equal values (and so equal hashes); strings:
            // equal bytes.
            bool same = kind == VALUE_TYPE_STRING
                            ? static_cast<CDataTypeString*>(key)->GetText() == slot.entry->text
                            : number == slot.number;
            if (same) {
                return &slot;
            }
            continue;
        }
        // The stored key is asked first, then the key looked for.
        const CDataTypeHashMap::Entry* entry = slot.entry;
        // The hash is compared before any Equal call. A null key, which happens for a borrowed key
        // while its pair is changing, skips the entry.
        if (entry->hash == hash && entry->key != nullptr && entry->key->Equal(key) &&
            key->Equal(entry->key)) {
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

// An empty table is checked first, because the mask of an empty vector would wrap around.
const CDataTypeHashMap::Slot* CDataTypeHashMap::FindSlot(CValueObject* key, uint64_t hash) const {
    if (m_slots.empty()) {
        return nullptr;
    }
    return ProbeSlots(m_slots.data(), m_slots.size() - 1, Home(hash), TagOf(hash), key, hash);
}

CDataTypeHashMap::Entry* CDataTypeHashMap::Lookup(CValueObject* key, uint64_t hash) const {
    const Slot* slot = FindSlot(key, hash);
    return slot != nullptr ? slot->entry : nullptr;
}

// Called by CChange. With changed false it drops the cached value and a borrowed key; with changed
// true it reloads them from the pair.
void CDataTypeHashMap::PairChanging(Entry* entry, bool changed) {
    Slot* slot = SlotOf(entry);
    if (!changed) {
        if (slot != nullptr) {
            // While the cached value is null, GetValue falls back to asking the pair.
            slot->value = nullptr;
        }
        // A borrowed key is the pair's own first, which the change may replace or free; an owned
        // clone stays valid throughout.
        if (!entry->ownsKey) {
            entry->key = nullptr;
        }
        return;
    }
    // Only the key pointer and the cached value are refreshed. The entry's hash, tag and cached
    // number or text keep the values Link computed.
    if (!entry->ownsKey) {
        entry->key = entry->pair->GetPairFirst();
    }
    if (slot != nullptr) {
        slot->value = entry->pair->GetPairSecond();
    }
}

// New pairs are registered with the engine before being linked. A missing engine or failed
// allocation yields null.
CDataTypeHashMapPair* CDataTypeHashMap::MakeEntryPair() {
    CMarkupvm* engine = GetEngine();
    if (engine == nullptr) {
        return nullptr;
    }
    CDataTypeHashMapPair* pair = new (std::nothrow) CDataTypeHashMapPair(engine);
    if (pair != nullptr) {
        engine->RegisterObject(pair);
    }
    return pair;
}

// Builds the entry and caches the fast-key data before LinkEntry files it in the table.
void CDataTypeHashMap::Link(CDataTypeHashMapPair* pair, CDataTypeBase* key, bool ownsKey,
                            uint64_t hash) {
    Entry* entry = new Entry{pair, key, ownsKey, hash, 0, 0, CAWString(), nullptr, nullptr};
    // Owned keys get fastKind 0, so lookups compare them only through hash and Equal.
    entry->fastKind = ownsKey ? 0 : FastKindOf(key);
    if (entry->fastKind == VALUE_TYPE_STRING) {
        entry->text = static_cast<CDataTypeString*>(key)->GetText();
    } else if (entry->fastKind != 0) {
        entry->number = NumberOf(key);
    }
    LinkEntry(entry);
}

// Appends at the tail, so list order is insertion order. SlotInsert may rehash before the slot is
// written.
void CDataTypeHashMap::LinkEntry(Entry* entry) {
    entry->prev = m_pTail;
    entry->next = nullptr;
    SlotInsert(entry);
    EntryPair(entry)->SetOwner(this, entry);
    if (m_pTail != nullptr) {
        m_pTail->next = entry;
    } else {
        m_pHead = entry;
    }
    m_pTail = entry;
    ++m_nCount;
    Modified();
}

// Removes the entry from the table and the list but neither frees it nor touches its key or pair;
// Assign relies on this to move entries between maps.
void CDataTypeHashMap::Unlink(Entry* entry, const Slot* slot) {
    SlotErase(entry, slot);
    EntryPair(entry)->SetOwner(nullptr, nullptr);
    // Moves the cursor to the next entry and flags the move, so the following GetNext returns that
    // entry instead of skipping it.
    if (m_pCursor == entry) {
        m_pCursor = entry->next;
        m_bCursorMoved = true;
    }
    (entry->prev != nullptr ? entry->prev->next : m_pHead) = entry->next;
    (entry->next != nullptr ? entry->next->prev : m_pTail) = entry->prev;
    --m_nCount;
    Modified();
}

// The slot is optional. Without it, SlotErase finds the slot by probing.
void CDataTypeHashMap::DestroyEntry(Entry* entry, const Slot* slot) {
    Unlink(entry, slot);
    if (entry->ownsKey) {
        DestroyValue(entry->key);
    }
    DestroyValue(entry->pair);
    delete entry;
}

// Links the pair under its first. Returns false only when there is no first, and then the pair is
// destroyed.
bool CDataTypeHashMap::AdoptPair(CDataTypeHashMapPair* pair) {
    CDataTypeBase* first = pair->GetPairFirst();
    if (first == nullptr) {
        DestroyValue(pair);
        return false;
    }
    // Integer and string keys are borrowed from the pair; lookups use the cached number or text
    // and do not need the key object.
    if (FastKindOf(first) != 0) {
        // The entry keeps the number or text itself.
        Link(pair, first, false, first->Hash());
        return true;
    }
    // Other keys are cloned so that the entry keeps its own key even while the pair's first is
    // replaced. If the clone is missing or not a data type, the pair's first is borrowed instead.
    CValueObject* copy = first->Clone();
    if (copy != nullptr && !copy->IsDataType()) {
        DestroyValue(copy);
        copy = nullptr;
    }
    CDataTypeBase* key = copy != nullptr ? static_cast<CDataTypeBase*>(copy) : first;
    Link(pair, key, copy != nullptr, key->Hash());
    return true;
}

// Destroys all entries and clears name, key type, value type and value text. Unlike Clear, it then
// resets the base value state.
void CDataTypeHashMap::Reset() {
    Clear();
    // The size attribute stays.
    m_strName.clear();
    m_strKeyType.clear();
    m_strValueType.clear();
    m_strValue.clear();
    CValueObject::Reset();
}

void CDataTypeHashMap::Clear() {
    DestroyAll();
}

// Copies entries in order. Entries whose pair is missing or cannot be allocated, and copies
// without a first, are left out, so the clone can have fewer entries.
void CDataTypeHashMap::CloneEntriesFrom(CDataTypeHashMap* source) {
    for (Entry* entry = source->m_pHead; entry != nullptr; entry = entry->next) {
        // A pair's clone is a new pair holding clones of its members: made
        // here as an entry pair of this map.
        CDataTypeHashMapPair* copy = entry->pair != nullptr ? MakeEntryPair() : nullptr;
        if (copy == nullptr) {
            continue;
        }
        copy->Copy(entry->pair);
        AdoptPair(copy);
    }
}

// Clear empties the freshly created map before its attributes and entries are copied in. The
// cursor of the copy starts at its first entry.
CValueObject* CDataTypeHashMap::Clone() {
    if (GetEngine() == nullptr) {
        return nullptr;
    }
    CValueObject* made = GetEngine()->CreateDataType(VALUE_TYPE_HASHMAP);
    if (made == nullptr) {
        return nullptr;
    }
    CDataTypeHashMap* copy = static_cast<CDataTypeHashMap*>(made);
    copy->Clear();
    copy->CopyAttributes(this);
    copy->CloneEntriesFrom(this);
    copy->CursorToFirst();
    return copy;
}

// Only another hashmap is accepted. Key and value types are taken over, while the name and other
// attributes stay as they are.
int CDataTypeHashMap::Assign(CValueObject* source) {
    if (source == nullptr || source->GetTypeId() != VALUE_TYPE_HASHMAP) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeHashMap* other = static_cast<CDataTypeHashMap*>(source);
    if (other == this) {
        // A map assigned to itself keeps its entries.
        CursorToFirst();
        return AW_OK;
    }
    // The copies are made before this map's entries go: the source may live
    // inside one of them.
    CDataTypeHashMap copies(GetEngine());
    copies.CloneEntriesFrom(other);
    // The types are read before Clear, because Clear may destroy the entry that holds the source
    // map.
    CAWString keyType = other->GetKeyType();
    CAWString valueType = other->GetValueType();
    Clear();
    m_strKeyType = keyType;
    m_strValueType = valueType;
    // Entries move whole, keeping their pair and key objects, so nothing is cloned twice.
    // LinkEntry files each one again under its stored hash.
    while (copies.m_pHead != nullptr) {
        Entry* entry = copies.m_pHead;
        copies.Unlink(entry);
        LinkEntry(entry);
    }
    CursorToFirst();
    return AW_OK;
}

// Reports each pair and each cloned key. Borrowed keys are reached through their pair.
void CDataTypeHashMap::VisitHeld(IValueHeldVisitor& visitor) {
    for (Entry* entry = m_pHead; entry != nullptr; entry = entry->next) {
        if (entry->pair != nullptr) {
            entry->pair->VisitHeld(visitor);
        }
        if (entry->ownsKey && entry->key != nullptr) {
            entry->key->VisitHeld(visitor);
        }
    }
}

// Writes entries in insertion order as "key":value, skipping pairs without a first or second. An
// empty map gives {}.
CAWString CDataTypeHashMap::ToJson() {
    CAWString out = "{";
    bool first = true;
    for (Entry* entry = m_pHead; entry != nullptr; entry = entry->next) {
        CDataTypeBase* key = entry->pair != nullptr ? entry->pair->GetPairFirst() : nullptr;
        CDataTypeBase* value = entry->pair != nullptr ? entry->pair->GetPairSecond() : nullptr;
        if (key == nullptr || value == nullptr) {
            continue;
        }
        if (!first) {
            out += ",";
        }
        first = false;
        out += "\"";
        out += key->ToString();
        out += "\":";
        out += value->ToJson();
    }
    out += "}";
    return out;
}

// Restarts the cursor. Fails on an empty map; otherwise returns the first pair, not just its
// value.
int CDataTypeHashMap::GetFirst(CValueObject*& out) {
    CursorToFirst();
    if (m_pCursor == nullptr) {
        return AW_ERROR_FAILURE;
    }
    out = m_pCursor->pair;
    return AW_OK;
}

// Fails once the cursor has run off the end, and keeps failing until GetFirst restarts it.
int CDataTypeHashMap::GetNext(CValueObject*& out) {
    if (m_pCursor == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (m_bCursorMoved) {
        // The removal already stepped: the entry after the removed one.
        m_bCursorMoved = false;
    } else {
        m_pCursor = m_pCursor->next;
    }
    if (m_pCursor == nullptr) {
        return AW_ERROR_FAILURE;
    }
    out = m_pCursor->pair;
    return AW_OK;
}

// Reports whether the cursor sits on an entry, not whether one follows: after GetFirst on a
// one-entry map it is true, and the next GetNext fails.
int CDataTypeHashMap::HasNext(bool& out) {
    out = m_pCursor != nullptr;
    return AW_OK;
}

// Takes ownership of key and value in every case; on failure both are destroyed. Type names must
// equal the map's key and value types exactly, and neither may be the map itself.
int CDataTypeHashMap::Insert(CValueObject* key, CValueObject* value) {
    if (key == nullptr || value == nullptr) {
        DestroyValue(key);
        DestroyValue(value);
        return AW_ERROR_FAILURE;
    }
    // A map never holds itself: it would own and later destroy itself.
    if (key == value || key == this || value == this || value->GetTypeName() != m_strValueType ||
        key->GetTypeName() != m_strKeyType || !key->IsDataType() || !value->IsDataType()) {
        DestroyValue(key);
        if (value != key) {
            DestroyValue(value);
        }
        return AW_ERROR_FAILURE;
    }
    // The hash is computed once and used for the duplicate check; AdoptPair hashes the stored key
    // again.
    uint64_t hash = HashOf(key);
    // An existing key is not overwritten: the insert fails and the new key and value are
    // destroyed.
    if (Lookup(key, hash) != nullptr || GetEngine() == nullptr) {
        DestroyValue(key);
        DestroyValue(value);
        return AW_ERROR_FAILURE;
    }
    CDataTypeHashMapPair* pair = MakeEntryPair();
    if (pair == nullptr) {
        DestroyValue(key);
        DestroyValue(value);
        return AW_ERROR_FAILURE;
    }
    // From here on, the pair owns both key and value; AdoptPair then borrows or clones the key.
    pair->SetPair(static_cast<CDataTypeBase*>(key), static_cast<CDataTypeBase*>(value));
    pair->SetKeyType(m_strKeyType);
    pair->SetValueType(m_strValueType);
    AdoptPair(pair);
    // Every successful insert resets the cursor, so a walk with GetNext restarts after an insert.
    CursorToFirst();
    return AW_OK;
}

// The map only takes key and value together. Both AddValue and Push still consume the value they
// are given.
int CDataTypeHashMap::AddValue(CValueObject* value) {
    DestroyValue(value);
    return AW_ERROR_NOT_IMPLEMENTED;
}

int CDataTypeHashMap::Push(CValueObject* value) {
    DestroyValue(value);
    return AW_ERROR_NOT_IMPLEMENTED;
}

// Returns a pointer the map still owns. A mismatched key type yields AW_ERROR_FAILURE, while an
// absent key yields AW_ERROR_NOT_FOUND.
int CDataTypeHashMap::GetValue(CValueObject* key, CValueObject*& out) {
    if (key == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // SameText compares byte by byte, so "String" and "string" count as different types.
    if (!SameText(key->GetTypeName(), m_strKeyType)) {
        Trace(CAWString("lookup container key mismatch, container keytype=") + m_strKeyType +
              ",but input keytype=" + key->GetTypeName());
        return AW_ERROR_FAILURE;
    }
    if (m_slots.empty()) {
        return AW_ERROR_NOT_FOUND;
    }
    uint64_t hash = HashOf(key);
    const Slot* slot =
        ProbeSlots(m_slots.data(), m_slots.size() - 1, Home(hash), TagOf(hash), key, hash);
    if (slot == nullptr) {
        return AW_ERROR_NOT_FOUND;
    }
    // Usually the cached value, read without touching the entry; it is null only while the pair is
    // changing or if the pair has no second.
    CDataTypeBase* value = slot->value;
    if (value == nullptr) {
        // Not kept in the table: the pair is being changed or has no second.
        const CDataTypePair* pair = slot->entry->pair;
        value = pair != nullptr ? pair->GetPairSecond() : nullptr;
        if (value == nullptr) {
            Trace("lookup container second pair is null");
            return AW_ERROR_FAILURE;
        }
    }
    out = value;
    return AW_OK;
}

// Unlike GetValue and HasValue, Find does not check the key's type name. It returns the whole
// pair.
int CDataTypeHashMap::Find(CValueObject* key, CValueObject*& out) {
    if (key == nullptr) {
        return AW_ERROR_FAILURE;
    }
    Entry* entry = Lookup(key, HashOf(key));
    if (entry == nullptr || entry->pair == nullptr) {
        return AW_ERROR_FAILURE;
    }
    out = entry->pair;
    return AW_OK;
}

// Requires the key's type name to equal the map's key type, as GetValue does.
bool CDataTypeHashMap::HasValue(CValueObject* key) {
    return key != nullptr && key->GetTypeName() == m_strKeyType &&
           Lookup(key, HashOf(key)) != nullptr;
}

// Succeeds whether or not the key was present, and for a null key. The slot from FindSlot is
// passed on so that erasing does not probe again.
int CDataTypeHashMap::RemoveValue(CValueObject* key) {
    if (key == nullptr) {
        return AW_OK;
    }
    const Slot* slot = FindSlot(key, HashOf(key));
    if (slot != nullptr) {
        DestroyEntry(slot->entry, slot);
    }
    return AW_OK;
}

// Adds a string-to-string entry regardless of the map's declared types. Fails without changing the
// map if the name is already a key.
int CDataTypeHashMap::AddString(const CAWString& name, const CAWString& text) {
    CMarkupvm* engine = GetEngine();
    if (engine == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A temporary key without an engine, used only for hashing and comparison before anything is
    // allocated.
    CDataTypeString probe(nullptr);
    probe.SetValue(name);
    if (Lookup(&probe, probe.Hash()) != nullptr) {
        return AW_ERROR_FAILURE;
    }
    CValueObject* key = engine->CreateDataType(VALUE_TYPE_STRING);
    CValueObject* value = engine->CreateDataType(VALUE_TYPE_STRING);
    CDataTypeHashMapPair* pair = MakeEntryPair();
    // If any of the three allocations fails, all of them are released and the map is unchanged.
    if (key == nullptr || value == nullptr || pair == nullptr) {
        DestroyValue(key);
        DestroyValue(value);
        DestroyValue(pair);
        return AW_ERROR_FAILURE;
    }
    static_cast<CDataTypeString*>(key)->SetValue(name);
    static_cast<CDataTypeString*>(value)->SetValue(text);
    pair->SetPair(static_cast<CDataTypeBase*>(key), static_cast<CDataTypeBase*>(value));
    pair->SetKeyType("string");
    pair->SetValueType("string");
    AdoptPair(pair);
    CursorToFirst();
    return AW_OK;
}

// The iterator takes the map's name and types, then sits on the first entry, or at the end for an
// empty map.
CDataTypeIterator* CDataTypeHashMap::Begin(IXmlValueContext* context) {
    CDataTypeIterator* made = MakeIterator(VALUE_TYPE_HASHMAP_ITERATOR);
    if (made == nullptr) {
        return nullptr;
    }
    made->Evaluate(context, m_strName, CAWString(), m_strKeyType, m_strValueType, CAWString());
    static_cast<CDataTypeHashMapIterator*>(made)->SetPosition(this, m_pHead);
    return made;
}

// The end position is a null entry, which Forward also reaches after the last entry.
CDataTypeIterator* CDataTypeHashMap::End(IXmlValueContext* context) {
    CDataTypeIterator* made = MakeIterator(VALUE_TYPE_HASHMAP_ITERATOR);
    if (made == nullptr) {
        return nullptr;
    }
    made->Evaluate(context, m_strName, CAWString(), m_strKeyType, m_strValueType, CAWString());
    static_cast<CDataTypeHashMapIterator*>(made)->SetPosition(this, nullptr);
    return made;
}

// Removes the entry under the iterator and moves that iterator to the following entry. Other
// iterators on the same entry are not moved.
int CDataTypeHashMap::Erase(CDataTypeIterator* iterator) {
    if (iterator == nullptr || iterator->GetTypeId() != VALUE_TYPE_HASHMAP_ITERATOR) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeHashMapIterator* at = static_cast<CDataTypeHashMapIterator*>(iterator);
    CDataTypeHashMap* map = nullptr;
    Entry* entry = nullptr;
    // Only an iterator of this map, taken since its last change, on an
    // entry, names an entry to take out.
    if (!at->GetPosition(map, entry) || map != this || entry == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // The successor is read before the entry is freed.
    Entry* next = entry->next;
    DestroyEntry(entry);
    at->SetPosition(this, next);
    return AW_OK;
}

// Matches a URL against the map's keys as route patterns. On a match it returns the matched
// entry's value, owned by the map, and appends captures and query items to the given vector and
// map.
CValueObject* CDataTypeHashMap::MatchFind(const CAWString& url, CDataTypeVector* vector,
                                          CDataTypeHashMap* map) {
    if (vector == nullptr || map == nullptr) {
        return nullptr;
    }
    // The table is rebuilt when none exists or when an insert, removal or clear has happened since
    // the last build.
    if (!m_pRoutes || m_nRoutesVersion != GetModificationCount()) {
        std::unique_ptr<CUrlRouteTable> routes(new CUrlRouteTable());
        for (Entry* entry = m_pHead; entry != nullptr; entry = entry->next) {
            // A key that is not a string spoils the whole table.
            if (entry->fastKind != VALUE_TYPE_STRING) {
                // A null table is kept, so every later call rebuilds and fails again until the
                // non-string key is removed.
                routes.reset();
                break;
            }
            // Patterns are added in list order, tagged with their entry, so a match leads straight
            // back to the entry.
            routes->Add(entry->text, entry);
        }
        m_pRoutes = std::move(routes);
        m_nRoutesVersion = GetModificationCount();
    }
    if (!m_pRoutes) {
        return nullptr;
    }
    CAWStringVector captures;
    CUrlRouteTable::QueryList query;
    int index = m_pRoutes->Match(url, captures, query);
    if (index < 0) {
        return nullptr;
    }
    // Valid while the modification count is unchanged, because every unlink of an entry bumps it.
    const Entry* chosen = static_cast<const Entry*>(m_pRoutes->GetTag(index));
    CValueObject* result = chosen->pair != nullptr ? chosen->pair->GetPairSecond() : nullptr;
    // Outputs are written only on a match; a failed match leaves the vector and map untouched.
    FillRouteOutputs(captures, query, vector, map);
    return result;
}

// Appends each capture to the vector and adds each query item with AddString. A name already
// present in the output map keeps its earlier value.
void CDataTypeHashMap::FillRouteOutputs(const CAWStringVector& captures,
                                        const CUrlRouteTable::QueryList& query,
                                        CDataTypeVector* vector, CDataTypeHashMap* map) {
    vector->AppendStrings(captures);
    for (const auto& item : query) {
        map->AddString(item.first, item.second);
    }
}

// Route matching over the names of a parameter set, with the caller owning the cached table
// between calls.
CValueObject* MatchFindByName(std::unique_ptr<CUrlRouteTable>& cache, IParams* params,
                              const CAWString& url, CDataTypeVector* vector,
                              CDataTypeHashMap* map) {
    if (params == nullptr || vector == nullptr || map == nullptr) {
        return nullptr;
    }
    // The cache counts as current when it has as many patterns as there are parameters and
    // contains every parameter name.
    bool fresh = cache && cache->Count() == params->GetParamCount();
    for (IParams::Position it = params->Begin(); fresh && it != params->End(); ++it) {
        fresh = cache->HasPattern(it->first);
    }
    if (!fresh) {
        // Names in text order, so that equally fitting patterns are chosen
        // the same way whatever the set's own order.
        std::vector<std::string> names;
        names.reserve(params->GetParamCount());
        for (IParams::Position it = params->Begin(); it != params->End(); ++it) {
            names.push_back(it->first);
        }
        std::sort(names.begin(), names.end());
        cache.reset(new CUrlRouteTable());
        for (const std::string& name : names) {
            cache->Add(CAWString(name.data(), name.size()), nullptr);
        }
    }
    CAWStringVector captures;
    CUrlRouteTable::QueryList query;
    int index = cache->Match(url, captures, query);
    if (index < 0) {
        return nullptr;
    }
    // If the matched pattern no longer names a parameter, nothing is returned and no outputs are
    // filled.
    CValueObject* result = params->GetParam(cache->GetPattern(index));
    if (result == nullptr) {
        return nullptr;
    }
    CDataTypeHashMap::FillRouteOutputs(captures, query, vector, map);
    return result;
}

// Shared body of the matchFind natives: arguments are URL, vector and map, and the result is the
// matched value as a script object, or undefined.
bool MatchFindNative(JSContext* cx, const JS::CallArgs& args, CValueObject* self,
                     PFN_RouteMatch match) {
    args.rval().setUndefined();
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || match == nullptr || mgr == nullptr || mgr->GetEngine() == nullptr ||
        args.length() != 3) {
        return false;
    }
    // A temporary string that receives the URL text; it is not registered with any engine.
    CDataTypeString url(nullptr);
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&url))) {
        return false;
    }
    CValueObject* vector = nullptr;
    CValueObject* map = nullptr;
    // The second and third arguments must convert to an existing vector and hashmap, into which
    // the outputs are written.
    if (!mgr->JsvaluetoVar(args[1], &vector) || vector->GetTypeId() != VALUE_TYPE_VECTOR ||
        !mgr->JsvaluetoVar(args[2], &map) || map->GetTypeId() != VALUE_TYPE_HASHMAP) {
        return false;
    }
    CValueObject* result = match(self, url.GetText(), static_cast<CDataTypeVector*>(vector),
                                 static_cast<CDataTypeHashMap*>(map));
    // No match is not an error: the call succeeds and returns undefined.
    if (result == nullptr) {
        return true;
    }
    JSObject* obj = result->CreateJSObject(cx);
    if (obj == nullptr) {
        return false;
    }
    args.rval().setObject(*obj);
    return true;
}

// Script natives of "DataTypeHashMap" and "HashMapIterator".
namespace {

// Resolves the script this value to the map, or null when it is not a DataTypeHashMap.
CDataTypeHashMap* ThisMap(JSContext* cx, const JS::CallArgs& args) {
    return static_cast<CDataTypeHashMap*>(
        ContainerNatives::ThisValue(cx, args, &CDataTypeHashMap::s_jsClass, VALUE_TYPE_HASHMAP));
}

CDataTypeHashMapIterator* ThisIterator(JSContext* cx, const JS::CallArgs& args) {
    return static_cast<CDataTypeHashMapIterator*>(ContainerNatives::ThisValue(
        cx, args, &CDataTypeHashMapIterator::s_jsClass, VALUE_TYPE_HASHMAP_ITERATOR));
}

CMarkupvm* EngineOf(JSContext* cx) {
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    return mgr != nullptr ? mgr->GetEngine() : nullptr;
}

// Only destroys values when the context has an engine.
void DestroyMade(JSContext* cx, CValueObject* value) {
    CMarkupvm* engine = EngineOf(cx);
    if (value != nullptr && engine != nullptr) {
        engine->DestroyDataType(value);
    }
}

// A new key of the map's keytype holding the script value; null when it
// cannot be made or converted (made tells which).
CValueObject* MakeKey(JSContext* cx, CDataTypeHashMap* self, JS::HandleValue value, bool& made) {
    CValueObject* key = ContainerNatives::MakeElement(cx, self->GetKeyType());
    // Tells a key that could not be created (false) from one that could not be converted (true).
    made = key != nullptr;
    if (key == nullptr) {
        return nullptr;
    }
    if (!ContainerNatives::ToElement(cx, value, key)) {
        DestroyMade(cx, key);
        return nullptr;
    }
    return key;
}

// Script addValue(key, value): both are converted into new values of the map's types, which Insert
// then owns.
bool MapAddValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    if (self == nullptr || args.length() != 2) {
        return false;
    }
    CValueObject* key = ContainerNatives::MakeElement(cx, self->GetKeyType());
    CValueObject* value = ContainerNatives::MakeElement(cx, self->GetValueType());
    if (key == nullptr || value == nullptr || !ContainerNatives::ToElement(cx, args[0], key) ||
        !ContainerNatives::ToElement(cx, args[1], value)) {
        DestroyMade(cx, key);
        DestroyMade(cx, value);
        // A conversion failure is silent for the script: it returns true and the map is unchanged.
        return true;
    }
    // A rejected insert, such as a duplicate key, is also silent.
    self->Insert(key, value);
    return true;
}

// Script removeValue(key): the converted key serves only for lookup and is destroyed afterwards.
bool MapRemoveValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    if (self == nullptr || args.length() != 1) {
        return false;
    }
    bool made = false;
    CValueObject* key = MakeKey(cx, self, args[0], made);
    if (key == nullptr) {
        return false;
    }
    self->RemoveValue(key);
    DestroyMade(cx, key);
    return true;
}

// Script getValue(key): fails on a wrong argument count, an unconvertible key or an absent key.
bool MapGetValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    if (self == nullptr || args.length() != 1) {
        return false;
    }
    bool made = false;
    CValueObject* key = MakeKey(cx, self, args[0], made);
    if (key == nullptr) {
        return false;
    }
    CValueObject* value = nullptr;
    int rv = self->GetValue(key, value);
    DestroyMade(cx, key);
    if (rv != AW_OK) {
        return false;
    }
    // A new script object wraps the map's value; if wrapping fails, the result is null.
    JSObject* obj = value != nullptr ? value->CreateJSObject(cx) : nullptr;
    if (obj != nullptr) {
        args.rval().setObject(*obj);
    } else {
        args.rval().setNull();
    }
    return true;
}

// Script hasValue(key). this is resolved to an object first and any failure is logged; the map
// itself comes from ThisMap.
bool MapHasValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (args.length() == 0) {
        Trace("no object argc\n");
        return false;
    }
    JS::RootedObject thisObj(cx);
    if (args.thisv().isObject()) {
        thisObj = &args.thisv().toObject();
    } else if (!args.computeThis(cx, &thisObj)) {
        JS_ClearPendingException(cx);
    }
    if (!thisObj) {
        Trace("no object\n");
        return false;
    }
    CDataTypeHashMap* self = ThisMap(cx, args);
    if (self == nullptr) {
        Trace("no object pVar\n");
        return false;
    }
    // Exactly one argument is accepted; zero was rejected above.
    if (args.length() > 1) {
        Trace("hasItem argc wrong!");
        return false;
    }
    CValueObject* key = ContainerNatives::MakeElement(cx, self->GetKeyType());
    if (key == nullptr) {
        Trace(CAWString("hasItem key value is null,type=") + self->GetKeyType());
        return false;
    }
    if (!ContainerNatives::ToElement(cx, args[0], key)) {
        Trace(CAWString("JsvaluetoVar error,pkey type=") + key->GetTypeName());
        DestroyMade(cx, key);
        return false;
    }
    bool found = self->HasValue(key);
    DestroyMade(cx, key);
    args.rval().setBoolean(found);
    return true;
}

bool MapSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    return ContainerNatives::Size(cx, argc, vp, &CDataTypeHashMap::s_jsClass, VALUE_TYPE_HASHMAP);
}

// Script clear(): destroys every entry but keeps the map's name and types.
bool MapClear(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    JS::RootedObject thisObj(cx);
    if (args.thisv().isObject()) {
        thisObj = &args.thisv().toObject();
    } else if (!args.computeThis(cx, &thisObj)) {
        JS_ClearPendingException(cx);
    }
    if (!thisObj) {
        return false;
    }
    CDataTypeHashMap* self = ThisMap(cx, args);
    if (self == nullptr) {
        Trace("CDataTypeHashMap::clear GetVariableObject null!");
        return false;
    }
    self->Clear();
    return true;
}

// Script assign(other): converts the first argument straight into this map; further arguments are
// ignored.
bool MapAssign(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    if (self == nullptr || args.length() < 1) {
        return false;
    }
    return ContainerNatives::ToElement(cx, args[0], self);
}

// Shared body of getFirst and getNext. Reaching the end returns undefined with success rather than
// failing.
bool MapWalk(JSContext* cx, unsigned argc, JS::Value* vp, bool first) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    if (self == nullptr) {
        return false;
    }
    CValueObject* pair = nullptr;
    int rv = first ? self->GetFirst(pair) : self->GetNext(pair);
    if (rv != AW_OK || pair == nullptr) {
        return true;
    }
    return ContainerNatives::SetResult(cx, args, pair);
}

bool MapGetFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
    return MapWalk(cx, argc, vp, true);
}

bool MapGetNext(JSContext* cx, unsigned argc, JS::Value* vp) {
    return MapWalk(cx, argc, vp, false);
}

// Script hasNext(): the map's HasNext, which reports whether the cursor is on an entry.
bool MapHasNext(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    if (self == nullptr) {
        return false;
    }
    bool more = false;
    self->HasNext(more);
    args.rval().setBoolean(more);
    return true;
}

bool MapGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ContainerNatives::GetPointer(cx, args, ThisMap(cx, args));
}

// The lambda captures nothing, so it converts to the plain function pointer that MatchFindNative
// takes.
bool MapMatchFind(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return MatchFindNative(cx, args, ThisMap(cx, args),
                           [](CValueObject* self, const CAWString& url, CDataTypeVector* vector,
                              CDataTypeHashMap* map) {
                               return static_cast<CDataTypeHashMap*>(self)->MatchFind(url, vector,
                                                                                      map);
                           });
}

// begin, end, beginNext and endBefore: the iterator lives until the running
// evaluation ends (a temporary of the current context).
bool MapIterator(JSContext* cx, unsigned argc, JS::Value* vp, bool atEnd, bool forward) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || mgr == nullptr || mgr->GetEngine() == nullptr) {
        return false;
    }
    IXmlValueContext* context = mgr->GetCurrentContext();
    if (context == nullptr) {
        return false;
    }
    CDataTypeIterator* iterator = atEnd ? self->End(context) : self->Begin(context);
    if (iterator == nullptr) {
        Trace("can not find the iterator");
        return false;
    }
    // The current context owns the iterator, so script code cannot keep it past that evaluation.
    context->AddTempObject(iterator);
    if (forward) {
        // beginNext steps once from the first entry: it lands on the second entry, or at the end
        // for a map of zero or one entries.
        iterator->Forward();
    }
    // Backward does nothing for this iterator: endBefore stays at the end.
    return ContainerNatives::SetResult(cx, args, iterator);
}

bool MapBegin(JSContext* cx, unsigned argc, JS::Value* vp) {
    return MapIterator(cx, argc, vp, false, false);
}

bool MapEnd(JSContext* cx, unsigned argc, JS::Value* vp) {
    return MapIterator(cx, argc, vp, true, false);
}

bool MapBeginNext(JSContext* cx, unsigned argc, JS::Value* vp) {
    return MapIterator(cx, argc, vp, false, true);
}

bool MapEndBefore(JSContext* cx, unsigned argc, JS::Value* vp) {
    return MapIterator(cx, argc, vp, true, false);
}

// Script toJson(): the result of ToJson, copied into a new script string.
bool MapToJson(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMap* self = ThisMap(cx, args);
    args.rval().setUndefined();
    if (self == nullptr) {
        return false;
    }
    CAWString json = self->ToJson();
    JSString* str = JS_NewStringCopyN(cx, json.data(), json.size());
    if (str == nullptr) {
        return false;
    }
    args.rval().setString(str);
    return true;
}

bool MapFromJson(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    return ThisMap(cx, args) != nullptr;
}

// Methods installed on every map object by CreateJSObject. The argument counts are all 0, and each
// native checks its own arguments.
const JSFunctionSpec kMapFunctions[] = {JS_FN("addValue", MapAddValue, 0, 0),
                                        JS_FN("removeValue", MapRemoveValue, 0, 0),
                                        JS_FN("getValue", MapGetValue, 0, 0),
                                        JS_FN("hasValue", MapHasValue, 0, 0),
                                        JS_FN("size", MapSize, 0, 0),
                                        JS_FN("clear", MapClear, 0, 0),
                                        JS_FN("assign", MapAssign, 0, 0),
                                        JS_FN("getFirst", MapGetFirst, 0, 0),
                                        JS_FN("getNext", MapGetNext, 0, 0),
                                        JS_FN("hasNext", MapHasNext, 0, 0),
                                        JS_FN("getPointer", MapGetPointer, 0, 0),
                                        JS_FN("matchFind", MapMatchFind, 0, 0),
                                        JS_FN("begin", MapBegin, 0, 0),
                                        JS_FN("end", MapEnd, 0, 0),
                                        JS_FN("beginNext", MapBeginNext, 0, 0),
                                        JS_FN("endBefore", MapEndBefore, 0, 0),
                                        JS_FN("toJson", MapToJson, 0, 0),
                                        JS_FN("fromJson", MapFromJson, 0, 0),
                                        JS_FS_END};

// Script forward(): at the end, Forward fails and the iterator stays where it is; the call still
// succeeds.
bool IterForward(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMapIterator* self = ThisIterator(cx, args);
    args.rval().setUndefined();
    if (self == nullptr) {
        return false;
    }
    self->Forward();
    return true;
}

bool IterEqual(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMapIterator* self = ThisIterator(cx, args);
    args.rval().setUndefined();
    CJSEngineMgr* mgr = CJSEngineMgr::FromContext(cx);
    if (self == nullptr || args.length() != 1 || mgr == nullptr || mgr->GetEngine() == nullptr) {
        return false;
    }
    // The argument is converted into a temporary iterator, which takes over its position for
    // comparison.
    CDataTypeHashMapIterator other(mgr->GetEngine());
    if (!mgr->JsvaluetoVar(args[0], static_cast<CValueObject*>(&other))) {
        args.rval().setBoolean(false);
        return false;
    }
    args.rval().setBoolean(self->Equal(&other));
    return true;
}

// Shared body of first() and second(). Both fail at the end position or when the pair lacks that
// member.
bool IterPart(JSContext* cx, unsigned argc, JS::Value* vp, bool first) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    CDataTypeHashMapIterator* self = ThisIterator(cx, args);
    args.rval().setUndefined();
    if (self == nullptr) {
        return false;
    }
    CValueObject* part = nullptr;
    int rv = first ? self->First(part) : self->Second(part);
    if (rv != AW_OK || part == nullptr) {
        return false;
    }
    JSObject* obj = part->CreateJSObject(cx);
    if (obj == nullptr) {
        return false;
    }
    args.rval().setObject(*obj);
    return true;
}

bool IterFirst(JSContext* cx, unsigned argc, JS::Value* vp) {
    return IterPart(cx, argc, vp, true);
}

bool IterSecond(JSContext* cx, unsigned argc, JS::Value* vp) {
    return IterPart(cx, argc, vp, false);
}

bool IterGetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ContainerNatives::GetPointer(cx, args, ThisIterator(cx, args));
}

const JSFunctionSpec kIteratorFunctions[] = {
    JS_FN("forward", IterForward, 0, 0),       JS_FN("equal", IterEqual, 0, 0),
    JS_FN("first", IterFirst, 0, 0),           JS_FN("second", IterSecond, 0, 0),
    JS_FN("getPointer", IterGetPointer, 0, 0), JS_FS_END};

}  // namespace

// Wraps this map in a new script object that carries the map methods.
JSObject* CDataTypeHashMap::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kMapFunctions, this);
}

// Starts linked to no map, so GetPosition fails until SetPosition runs.
CDataTypeHashMapIterator::CDataTypeHashMapIterator(CMarkupvm* engine)
    : CDataTypeIterator(engine, VALUE_TYPE_HASHMAP_ITERATOR, "hashmap-iterator"),
      m_pEntry(nullptr) {}

CDataTypeHashMapIterator::~CDataTypeHashMapIterator() = default;

// Only the base value state is reset; the linked map and entry stay.
void CDataTypeHashMapIterator::Reset() {
    // The position stays.
    CDataTypeBase::Reset();
}

JSObject* CDataTypeHashMapIterator::CreateJSObject(JSContext* cx) {
    return CJSEngineMgr::NewValueObject(cx, &s_jsClass, nullptr, kIteratorFunctions, this);
}

// Link records the map; the entry may be null, which is the end position.
void CDataTypeHashMapIterator::SetPosition(CDataTypeHashMap* map, CDataTypeHashMap::Entry* entry) {
    Link(map);
    m_pEntry = entry;
}

// Fails unless the iterator is linked to a hashmap; on success the entry may still be null.
bool CDataTypeHashMapIterator::GetPosition(CDataTypeHashMap*& map,
                                           CDataTypeHashMap::Entry*& entry) {
    CDataTypeContainer* container = GetContainer();
    if (container == nullptr || container->GetTypeId() != VALUE_TYPE_HASHMAP) {
        return false;
    }
    map = static_cast<CDataTypeHashMap*>(container);
    entry = m_pEntry;
    return true;
}

// The copy shares the map link and sits on the same entry.
CValueObject* CDataTypeHashMapIterator::Clone() {
    if (GetEngine() == nullptr) {
        return nullptr;
    }
    CValueObject* made = GetEngine()->CreateDataType(VALUE_TYPE_HASHMAP_ITERATOR);
    if (made == nullptr) {
        return nullptr;
    }
    CDataTypeHashMapIterator* copy = static_cast<CDataTypeHashMapIterator*>(made);
    copy->CopyAttributes(this);
    copy->CopyLink(*this);
    copy->m_pEntry = m_pEntry;
    return copy;
}

// Equal only when both are linked to the same map and sit on the same entry. Two end iterators of
// one map compare equal, and an unlinked iterator equals nothing.
bool CDataTypeHashMapIterator::Equal(CValueObject* other) {
    if (other == nullptr || other->GetTypeId() != VALUE_TYPE_HASHMAP_ITERATOR) {
        return false;
    }
    CDataTypeHashMapIterator* peer = static_cast<CDataTypeHashMapIterator*>(other);
    CDataTypeHashMap* mine = nullptr;
    CDataTypeHashMap* theirs = nullptr;
    CDataTypeHashMap::Entry* myEntry = nullptr;
    CDataTypeHashMap::Entry* theirEntry = nullptr;
    if (!GetPosition(mine, myEntry) || !peer->GetPosition(theirs, theirEntry)) {
        return false;
    }
    return mine == theirs && myEntry == theirEntry;
}

// A null value is accepted and changes nothing. Assigning the iterator to itself is likewise a
// no-op.
int CDataTypeHashMapIterator::Assign(CValueObject* other) {
    if (other == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (other->GetTypeId() == VALUE_TYPE_NULL) {
        return AW_OK;
    }
    if (other->GetTypeId() != VALUE_TYPE_HASHMAP_ITERATOR) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeHashMapIterator* peer = static_cast<CDataTypeHashMapIterator*>(other);
    if (peer != this) {
        m_strKeyType = peer->GetKeyType();
        m_strValueType = peer->GetValueType();
        CopyLink(*peer);
        m_pEntry = peer->m_pEntry;
    }
    return AW_OK;
}

// Steps along the list; from the last entry it reaches the end position, and at the end it fails.
int CDataTypeHashMapIterator::Forward() {
    CDataTypeHashMap* map = nullptr;
    CDataTypeHashMap::Entry* entry = nullptr;
    if (!GetPosition(map, entry) || entry == nullptr) {
        return AW_ERROR_FAILURE;
    }
    m_pEntry = entry->next;
    return AW_OK;
}

// Returns the pair's first, which is owned by the pair.
int CDataTypeHashMapIterator::First(CValueObject*& out) {
    CDataTypeHashMap* map = nullptr;
    CDataTypeHashMap::Entry* entry = nullptr;
    if (!GetPosition(map, entry) || entry == nullptr || entry->pair == nullptr ||
        entry->pair->GetPairFirst() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    out = entry->pair->GetPairFirst();
    return AW_OK;
}

// Returns the pair's second, which is the value GetValue finds for this entry.
int CDataTypeHashMapIterator::Second(CValueObject*& out) {
    CDataTypeHashMap* map = nullptr;
    CDataTypeHashMap::Entry* entry = nullptr;
    if (!GetPosition(map, entry) || entry == nullptr || entry->pair == nullptr ||
        entry->pair->GetPairSecond() == nullptr) {
        return AW_ERROR_FAILURE;
    }
    out = entry->pair->GetPairSecond();
    return AW_OK;
}
