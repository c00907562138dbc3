// CDataTypeContainer and CDataTypeIterator: the bases of the container values
// (hash map, list, vector, array, stack, queue) and of their iterators; the
// layers the list, vector and array share (their forms, the list's and
// vector's storage with a walking cursor, the index iterator); and the
// script natives the container and iterator classes share.
//
// A container owns its elements.  An iterator holds a position in one
// container without owning it; it remembers the container's object id and
// modification count, so that once the container is gone or has changed its
// structure the iterator refuses to step or read instead of following a
// stale position.
#pragma once

#include <cstdint>
#include <vector>

#include <jsapi.h>
#include <js/CallArgs.h>

#include "engine/JSEngineMgr.h"
#include "values/DataTypeBase.h"

class CDataTypeIterator;
class CValueObjectManager;

class CDataTypeContainer : public CDataTypeBase {
public:
    CDataTypeContainer(CMarkupvm* engine, int typeId, const CAWString& typeName);
    ~CDataTypeContainer() override;

    bool IsContainer() override { return true; }
    bool IsIterator() override { return false; }
    bool IsInteger() override { return false; }

    virtual uint32_t Size() = 0;
    virtual bool Empty() = 0;
    virtual int GetNext(CValueObject*& out) = 0;
    virtual int GetFirst(CValueObject*& out) = 0;
    virtual int HasNext(bool& out) = 0;
    // Insert, AddValue and Push consume the values they are given (adopted,
    // assigned then destroyed, or destroyed when refused); the queue's Push
    // leaves a refused value to the caller.
    virtual int Insert(CValueObject* key, CValueObject* value) = 0;
    virtual int AddValue(CValueObject* value) = 0;
    virtual int GetValue(CValueObject* key, CValueObject*& out) = 0;
    virtual int RemoveValue(CValueObject* value) = 0;
    // A new iterator the caller owns, or null.
    virtual CDataTypeIterator* Begin(IXmlValueContext* context) = 0;
    virtual CDataTypeIterator* End(IXmlValueContext* context) = 0;
    virtual int Front(CValueObject*& out) = 0;
    virtual int Back(CValueObject*& out) = 0;
    virtual int Push(CValueObject* value) = 0;
    virtual int Pop() = 0;
    virtual CValueObject* Top() = 0;
    virtual int PopFront(CValueObject*& out) = 0;
    virtual int PushBack(CValueObject* value) = 0;
    virtual int GetIndexOf(int32_t index, CValueObject*& out);
    virtual int SetIndexOf(int32_t index, CValueObject* source);
    virtual int Erase(CDataTypeIterator* iterator) = 0;

    // Grows by one on every change of the container's structure (elements
    // added, removed, replaced by a new set); iterators compare it.
    uint64_t GetModificationCount() const { return m_nModificationCount; }

protected:
    void Modified() { ++m_nModificationCount; }
    // Makes an iterator of typeId through the engine and links it to this
    // container, which becomes findable by an object id if it was not yet.
    CDataTypeIterator* MakeIterator(int typeId);
    // An iterator of typeId carrying this container's name and valuetype,
    // placed at position of self (this container as its own class).
    template <class IteratorT, class SelfT, class PositionT>
    CDataTypeIterator* MakeIteratorAt(SelfT* self, int typeId, PositionT position) {
        CDataTypeIterator* made = MakeIterator(typeId);
        if (made != nullptr) {
            IteratorT* iterator = static_cast<IteratorT*>(made);
            iterator->SetName(m_strName);
            iterator->SetValueType(m_strValueType);
            iterator->SetPosition(self, position);
        }
        return made;
    }
    // SetIndexOf of the indexed containers: the element at index (which
    // must exist) assigns source.
    int AssignAt(int32_t index, CValueObject* source);
    // Insert of the indexed containers: key, an integer value (longOnly: a
    // long value), names the index for AssignAt of value; both are
    // consumed.
    int InsertAt(CValueObject* key, CValueObject* value, bool longOnly);
    // A new container of this one's type with its five attributes and no
    // elements; null when none can be made.
    CDataTypeContainer* NewCopy();
    // Disposes of a value the container owned or was given (never itself).
    void DestroyValue(CValueObject* value);
    // An operation the container does not support, given values it would
    // have consumed: they are destroyed, the answer is
    // AW_ERROR_NOT_IMPLEMENTED.
    int RefuseValues(CValueObject* value, CValueObject* other = nullptr);
    // Disposes of every element of a sequence the container has let go of.
    template <class SequenceT>
    void DestroyElements(SequenceT& elements) {
        for (CValueObject* element : elements) {
            DestroyValue(element);
        }
        elements.clear();
    }
    // The end of Reset: name, valuetype and value emptied, the value-object
    // part reset.
    void ResetDeclaration();

private:
    uint64_t m_nModificationCount;
};

class CDataTypeIterator : public CDataTypeBase {
public:
    CDataTypeIterator(CMarkupvm* engine, int typeId, const CAWString& typeName);
    ~CDataTypeIterator() override;

    bool IsIterator() override { return true; }
    bool IsContainer() override { return false; }
    bool IsInteger() override { return false; }
    void Clear() override {}
    // Empties the name, valuetype and value and resets the value-object
    // part; the position stays.
    void Reset() override;

    // 0, or AW_ERROR_FAILURE when the step would leave the container's range
    // or the container is gone or has changed.
    virtual int Forward() = 0;
    virtual int Backward() = 0;
    virtual int First(CValueObject*& out) = 0;
    virtual int Second(CValueObject*& out) = 0;
    virtual int Value(CValueObject*& out) = 0;

    // The container while it lives and has not changed since this iterator's
    // position was taken; null otherwise.
    CDataTypeContainer* GetContainer();
    // Links the iterator to a container at its current modification count.
    void Link(CDataTypeContainer* container);

protected:
    // Takes the link (container, id, count) of another iterator.
    void CopyLink(const CDataTypeIterator& other);
    // A new iterator of this one's type with its attributes and link; the
    // caller copies the position.  Null when none can be made.
    CDataTypeIterator* CloneLinked();
    // Takes the container's current count after a change the iterator made.
    void Resync();

private:
    CDataTypeContainer* m_pContainer;
    uint64_t m_nContainerId;
    uint64_t m_nModificationCount;
};

// Empties value's name, valuetype and value and resets its value-object
// part: how the containers' and iterators' Reset end.
void ResetDeclaration(CDataTypeBase* value);

// Adds the factories of the list, vector, array, stack, queue and their
// iterators to a registry.
void RegisterContainerFactories(CValueObjectManager* manager);

// The lookups of the first and last element that the sequences share, and
// the forms that the list, vector and array share: their elements' encodings
// back to back, and a JSON array of the elements' JSON texts.  Null entries
// (empty slots) are skipped.
namespace ContainerForms {

// The first and the last element of a sequence; AW_ERROR_FAILURE when empty.
template <class SequenceT>
int Front(const SequenceT& elements, CValueObject*& out) {
    return elements.empty() ? AW_ERROR_FAILURE : (out = elements.front(), AW_OK);
}
template <class SequenceT>
int Back(const SequenceT& elements, CValueObject*& out) {
    return elements.empty() ? AW_ERROR_FAILURE : (out = elements.back(), AW_OK);
}

// Writes every element in order; the first failure (an element without an
// encoding, or a stream that could not take the bytes) is the answer.
int StreamTo(const std::vector<CValueObject*>& elements, CValueByteStream& stream);
// Reads into copies of the elements first and assigns them only when every
// element was read, so a short or bad stream leaves the elements unchanged.
int StreamFrom(const std::vector<CValueObject*>& elements, CValueByteStream& stream);
uint64_t GetStreamSize(const std::vector<CValueObject*>& elements);
// The same at a running offset of a bytes value; nothing is written unless
// the whole encoding fits, and nothing changes unless the whole reads.
int StreamToByte(const std::vector<CValueObject*>& elements, CDataTypeBytes* bytes,
                 uint64_t offset);
int StreamFromByte(const std::vector<CValueObject*>& elements, CDataTypeBytes* bytes,
                   uint64_t offset);
CAWString ToJson(const std::vector<CValueObject*>& elements);

}  // namespace ContainerForms

// How Assign from source begins for a value of typeId: true when the answer
// is settled already (no source: AW_ERROR_FAILURE; the null value: AW_OK,
// nothing changes; a value of another type: AW_ERROR_FAILURE), false when
// the source is of typeId and the copy goes on.
bool AssignSettled(CValueObject* source, int typeId, int& result);

// A container whose forms are those of its elements in order (the list,
// vector and array): their encodings back to back and a JSON array.
class CDataTypeElementContainer : public CDataTypeContainer {
public:
    using CDataTypeContainer::CDataTypeContainer;

    int StreamFrom(CValueByteStream& stream) override;
    int StreamTo(CValueByteStream& stream) override;
    uint64_t GetStreamSize() override;
    CAWString ToJson() override;
    int StreamToByte(CDataTypeBytes* bytes, uint64_t offset) override;
    int StreamFromByte(CDataTypeBytes* bytes, uint64_t offset) override;
    // What the elements hold.
    void VisitHeld(IValueHeldVisitor& visitor) override {
        for (CValueObject* element : Elements()) {
            if (element != nullptr) {
                element->VisitHeld(visitor);
            }
        }
    }

protected:
    // The elements in order; empty slots (null) are skipped by every form.
    virtual std::vector<CValueObject*> Elements() const = 0;
};

// The list and the vector: a sequence of owned elements with a walking
// cursor.  Traits gives the storage and the cursor's form:
//   Sequence; Position; First(sequence), End(sequence), AtEnd(sequence,
//   position), At(sequence, position), Step(position); and kOneValueType,
//   true when copies keep only elements of the valuetype.
template <class Traits>
class CDataTypeCursorSequenceT : public CDataTypeElementContainer {
public:
    typedef typename Traits::Sequence Sequence;
    typedef typename Traits::Position Position;

    CDataTypeCursorSequenceT(CMarkupvm* engine, int typeId, const CAWString& typeName)
        : CDataTypeElementContainer(engine, typeId, typeName), m_cursor(Traits::End(m_elements)) {}
    ~CDataTypeCursorSequenceT() override {
        Sequence elements;
        elements.swap(m_elements);
        DestroyElements(elements);
    }

    void Clear() override {
        // The elements leave the container before any of them is destroyed.
        Sequence elements;
        elements.swap(m_elements);
        CursorTo(Traits::End(m_elements));
        Modified();
        DestroyElements(elements);
    }
    void Reset() override {
        Clear();
        ResetDeclaration();
    }
    CValueObject* Clone() override {
        CDataTypeContainer* made = NewCopy();
        if (made != nullptr) {
            CDataTypeCursorSequenceT* copy = static_cast<CDataTypeCursorSequenceT*>(made);
            copy->m_elements = CloneElements(m_strValueType);
            copy->CursorTo(Traits::First(copy->m_elements));
        }
        return made;
    }
    bool Equal(CValueObject*) override { return false; }

    uint32_t Size() override { return static_cast<uint32_t>(m_elements.size()); }
    bool Empty() override { return m_elements.empty(); }
    int GetFirst(CValueObject*& out) override {
        CursorTo(Traits::First(m_elements));
        return AtCursor(out);
    }
    int GetNext(CValueObject*& out) override {
        if (Traits::AtEnd(m_elements, m_cursor)) {
            return AW_ERROR_FAILURE;
        }
        if (m_bCursorMoved) {
            // A removal already moved the cursor onto the element after the
            // removed one: that is the next element.
            m_bCursorMoved = false;
        } else {
            Traits::Step(m_cursor);
        }
        return AtCursor(out);
    }
    int HasNext(bool& out) override {
        out = !Traits::AtEnd(m_elements, m_cursor);
        return AW_OK;
    }
    int AddValue(CValueObject* value) override {
        // A container cannot hold itself: it would destroy itself with its
        // elements.
        if (value == nullptr || value == this) {
            return AW_ERROR_FAILURE;
        }
        if (value->GetTypeName() != m_strValueType) {
            DestroyValue(value);
            return AW_ERROR_FAILURE;
        }
        m_elements.push_back(value);
        CursorTo(Traits::First(m_elements));
        Modified();
        return AW_OK;
    }
    int Front(CValueObject*& out) override { return ContainerForms::Front(m_elements, out); }
    int Back(CValueObject*& out) override { return ContainerForms::Back(m_elements, out); }
    int Push(CValueObject* value) override { return RefuseValues(value); }
    int Pop() override { return AW_ERROR_NOT_IMPLEMENTED; }
    CValueObject* Top() override { return nullptr; }
    int PopFront(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int PushBack(CValueObject*) override { return AW_ERROR_NOT_IMPLEMENTED; }

protected:
    std::vector<CValueObject*> Elements() const override {
        return std::vector<CValueObject*>(m_elements.begin(), m_elements.end());
    }

    // Clones of the elements in order; empty slots and elements that cannot
    // be cloned are skipped, and so (kOneValueType) are clones whose type
    // name is not valueType.
    Sequence CloneElements(const CAWString& valueType) const {
        Sequence clones;
        for (CValueObject* element : m_elements) {
            CValueObject* cloned = element != nullptr ? element->Clone() : nullptr;
            if (cloned == nullptr) {
                continue;
            }
            if (Traits::kOneValueType && cloned->GetTypeName() != valueType) {
                cloned->Destroy();
                continue;
            }
            clones.push_back(cloned);
        }
        return clones;
    }

    // The end of Assign from a container of the same class: this one's
    // elements are replaced by clones of source's, its valuetype by
    // source's.  The clones are made first, as source may be this container
    // or live inside one of its elements.
    void AssignElements(CDataTypeCursorSequenceT* source) {
        CAWString valueType = source->GetValueType();
        Sequence copies = source->CloneElements(valueType);
        copies.swap(m_elements);
        m_strValueType = valueType;
        CursorTo(Traits::First(m_elements));
        Modified();
        DestroyElements(copies);
    }

    // Puts the walking cursor at a position of its own choosing.
    void CursorTo(Position at) {
        m_cursor = at;
        m_bCursorMoved = false;
    }
    // The element under the cursor was removed and the cursor now stands on
    // the element after it: the next GetNext gives that element.
    void CursorMovedByRemoval() { m_bCursorMoved = true; }

    Sequence m_elements;
    Position m_cursor;
    bool m_bCursorMoved = false;

private:
    int AtCursor(CValueObject*& out) {
        if (Traits::AtEnd(m_elements, m_cursor)) {
            return AW_ERROR_FAILURE;
        }
        out = Traits::At(m_elements, m_cursor);
        return AW_OK;
    }
};

// An iterator that is a slot index into one ContainerT (the vector or the
// array); steps stay within 0 and one past the last slot.
template <class ContainerT, int ContainerTypeId>
class CDataTypeIndexIteratorT : public CDataTypeIterator {
public:
    using CDataTypeIterator::CDataTypeIterator;

    CValueObject* Clone() override {
        CDataTypeIterator* copy = CloneLinked();
        if (copy != nullptr) {
            static_cast<CDataTypeIndexIteratorT*>(copy)->m_nIndex = m_nIndex;
        }
        return copy;
    }
    int Assign(CValueObject* other) override {
        int result = AW_OK;
        if (AssignSettled(other, GetTypeId(), result)) {
            return result;
        }
        CDataTypeIndexIteratorT* that = static_cast<CDataTypeIndexIteratorT*>(other);
        if (that != this) {
            m_strValueType = that->m_strValueType;
            CopyLink(*that);
            m_nIndex = that->m_nIndex;
        }
        return AW_OK;
    }

    int Forward() override {
        ContainerT* container = Current();
        if (container == nullptr || m_nIndex < 0 ||
            static_cast<uint32_t>(m_nIndex) >= container->Size()) {
            return AW_ERROR_FAILURE;
        }
        ++m_nIndex;
        return AW_OK;
    }
    int Backward() override {
        if (Current() == nullptr || m_nIndex <= 0) {
            return AW_ERROR_FAILURE;
        }
        --m_nIndex;
        return AW_OK;
    }
    int First(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Second(CValueObject*&) override { return AW_ERROR_NOT_IMPLEMENTED; }
    int Value(CValueObject*& out) override {
        ContainerT* container = Current();
        if (container == nullptr) {
            return AW_ERROR_FAILURE;
        }
        return container->GetIndexOf(m_nIndex, out);
    }

    int32_t GetIndex() const { return m_nIndex; }
    void SetPosition(ContainerT* container, int32_t index) {
        Link(container);
        m_nIndex = index;
    }

protected:
    // The container while it lives unchanged; null otherwise.
    ContainerT* Current() {
        CDataTypeContainer* container = GetContainer();
        if (container == nullptr || container->GetTypeId() != ContainerTypeId) {
            return nullptr;
        }
        return static_cast<ContainerT*>(container);
    }

    int32_t m_nIndex = 0;
};

// What the script natives of the containers and iterators share.
namespace ContainerNatives {

// The live value of one of the type ids behind `this`, which must be an
// object of clasp; null otherwise.
CValueObject* ThisValue(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp, int typeId,
                        int otherTypeId = -1);

// The native "size": the size as a number; 0 and success when `this` is no
// object; 0 and failure when its value is missing or of another type.
bool Size(JSContext* cx, unsigned argc, JS::Value* vp, const JSClass* clasp, int typeId);

// Sets the call's result to a new script object of value (undefined for a
// null value).  False when a value is there but no object can be made.
bool SetResult(JSContext* cx, const JS::CallArgs& args, CValueObject* value);

// The native "getPointer" on value: its pointer value's script object.
bool GetPointer(JSContext* cx, const JS::CallArgs& args, CValueObject* value);

// A new element of typeName made through the engine of the script engine
// manager; null when there is none or it cannot be made.
CValueObject* MakeElement(JSContext* cx, const CAWString& typeName);

// Converts a script value into an element; false when it cannot.
bool ToElement(JSContext* cx, JS::HandleValue value, CValueObject* element);

// Reads a script value as an index or count the way a temporary long value
// takes it: a 32-bit integer, a script object over an integer value, or
// undefined (0).  False for fractions, texts, booleans and other objects.
bool ToLong(JSContext* cx, JS::HandleValue value, int32_t& out);

// The natives "begin", "end", "beginNext" and "endBefore": the iterator is
// recorded as a temporary of the current context and its script object is
// the result.  step is +1 (Forward), -1 (Backward) or 0.
// traceFailures: the missing value, manager and context are traced;
// failWithoutObject: an iterator without a script object fails the call.
bool MakeScriptIterator(JSContext* cx, const JS::CallArgs& args, CDataTypeContainer* container,
                        bool atEnd, int step, bool traceFailures, bool failWithoutObject);

// The iterator natives: "value" (a stale iterator fails; at the end the
// result is undefined), "forward" and "backward" (a refused step fails) and
// "equal" (needs a script object over a valid value).
bool IteratorValue(JSContext* cx, const JS::CallArgs& args, CDataTypeIterator* self);
bool IteratorStep(JSContext* cx, const JS::CallArgs& args, CDataTypeIterator* self, bool forward);
bool IteratorEqual(JSContext* cx, const JS::CallArgs& args, CValueObject* self, bool exactlyOne);

// Writes a trace line at level 0.
void Trace(const char* text);

// The script class of a container or iterator value: private data in the
// reserved slots, no hooks of its own.
constexpr JSClass ValueClass(const char* name) {
    return {name,    JSCLASS_HAS_RESERVED_SLOTS(CJSEngineMgr::VALUE_SLOT_COUNT),
            nullptr, JS_NULL_CLASS_SPEC,
            nullptr, JS_NULL_OBJECT_OPS};
}

// A new script object of a value converted from a script value of valueType
// (made through the engine of the script engine manager); null when it
// cannot be made or converted.
CValueObject* NewElement(JSContext* cx, const CAWString& valueType, JS::HandleValue value);

// Sets the call's result to a new script object of value, or null when none
// can be made (natives that hand their own container back for chaining).
void YieldSelf(JSContext* cx, const JS::CallArgs& args, CValueObject* value);

// What a family of natives knows of its script class: the class, the type
// ids its value may have, and the texts of the traces that name the class
// (null where the class has no such native).
struct NativeClass {
    const JSClass* clasp;
    int typeId;
    int otherTypeId;
    const char* clearTrace;
    const char* frontTrace;
    const char* backTrace;
};

// The natives that several container and iterator classes share, bound to
// one script class.  Where two classes differ in an argument rule or a
// result, the difference is a template argument.
template <const NativeClass& C>
struct NativesT {
    static CValueObject* This(JSContext* cx, const JS::CallArgs& args) {
        return ThisValue(cx, args, C.clasp, C.typeId, C.otherTypeId);
    }
    static CDataTypeContainer* Container(JSContext* cx, const JS::CallArgs& args) {
        return static_cast<CDataTypeContainer*>(This(cx, args));
    }
    static CDataTypeIterator* Iterator(JSContext* cx, const JS::CallArgs& args) {
        return static_cast<CDataTypeIterator*>(This(cx, args));
    }

    // The frame of a container native: the result starts undefined, the
    // call fails (after tracing missingTrace, when given) without a
    // container behind `this`, else body(args, container) answers.
    template <class BodyT>
    static bool WithContainer(JSContext* cx, unsigned argc, JS::Value* vp, const char* missingTrace,
                              BodyT body) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        CDataTypeContainer* self = Container(cx, args);
        if (self == nullptr) {
            if (missingTrace != nullptr) {
                Trace(missingTrace);
            }
            return false;
        }
        return body(args, self);
    }

    static bool Size(JSContext* cx, unsigned argc, JS::Value* vp) {
        return ContainerNatives::Size(cx, argc, vp, C.clasp, C.typeId);
    }

    static bool Clear(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithContainer(cx, argc, vp, C.clearTrace,
                             [](const JS::CallArgs&, CDataTypeContainer* self) {
                                 self->Clear();
                                 return true;
                             });
    }

    // traceMissing: a missing value is traced with the class's clear text.
    template <bool traceMissing>
    static bool Empty(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithContainer(cx, argc, vp, traceMissing ? C.clearTrace : nullptr,
                             [](const JS::CallArgs& args, CDataTypeContainer* self) {
                                 args.rval().setBoolean(self->Empty());
                                 return true;
                             });
    }

    // exactlyOne: more than one argument fails too.
    template <bool exactlyOne>
    static bool Assign(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithContainer(cx, argc, vp, nullptr,
                             [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
                                 if (args.length() < 1 || (exactlyOne && args.length() != 1)) {
                                     return false;
                                 }
                                 return ToElement(cx, args[0], self);
                             });
    }

    // getFirst (first) and getNext: the element's script object, or
    // undefined when there is none.
    template <bool first>
    static bool Walk(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithContainer(
            cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
                CValueObject* element = nullptr;
                if ((first ? self->GetFirst(element) : self->GetNext(element)) == AW_OK) {
                    SetResult(cx, args, element);
                }
                return true;
            });
    }

    static bool HasNext(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithContainer(cx, argc, vp, nullptr,
                             [](const JS::CallArgs& args, CDataTypeContainer* self) {
                                 bool more = false;
                                 self->HasNext(more);
                                 args.rval().setBoolean(more);
                                 return true;
                             });
    }

    // front (front) and back.  strict: a missing element is traced and fails
    // the call, and so does an element without a script object; otherwise a
    // missing element is traced and yields undefined.
    template <bool front, bool strict>
    static bool Edge(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        CDataTypeContainer* self = Container(cx, args);
        if (self == nullptr && !strict) {
            return false;
        }
        CValueObject* element = nullptr;
        if (self == nullptr || (front ? self->Front(element) : self->Back(element)) != AW_OK) {
            Trace(front ? C.frontTrace : C.backTrace);
            return !strict;
        }
        bool made = SetResult(cx, args, element);
        return !strict || (made && element != nullptr);
    }

    // begin, end, beginNext and endBefore (see MakeScriptIterator).
    template <bool atEnd, int step, bool traceFailures, bool failWithoutObject>
    static bool MakeIterator(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return MakeScriptIterator(cx, args, Container(cx, args), atEnd, step, traceFailures,
                                  failWithoutObject);
    }

    // The index argument read as a temporary long value; the element there
    // must exist.
    static CValueObject* ElementAt(JSContext* cx, const JS::CallArgs& args,
                                   CDataTypeContainer* self) {
        int32_t index = 0;
        CValueObject* element = nullptr;
        if (self == nullptr || !ToLong(cx, args[0], index) ||
            self->GetIndexOf(index, element) != AW_OK) {
            return nullptr;
        }
        return element;
    }

    static bool GetIndexOf(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        if (args.length() != 1) {
            return false;
        }
        CValueObject* element = ElementAt(cx, args, Container(cx, args));
        if (element == nullptr) {
            return false;
        }
        SetResult(cx, args, element);
        return true;
    }

    // Converts the second argument into the element at the index; yields
    // the container's script object, or (nullWhenNone) null / undefined when
    // none can be made.
    template <bool nullWhenNone>
    static bool SetIndexOf(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        if (args.length() != 2) {
            return false;
        }
        CDataTypeContainer* self = Container(cx, args);
        CValueObject* element = ElementAt(cx, args, self);
        if (element == nullptr || !ToElement(cx, args[1], element)) {
            return false;
        }
        if (nullWhenNone) {
            YieldSelf(cx, args, self);
        } else {
            SetResult(cx, args, self);
        }
        return true;
    }

    // The stack's and queue's push: a refused element is destroyed; yields
    // the container's script object (null when none).
    static bool Push(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithContainer(
            cx, argc, vp, nullptr, [cx](const JS::CallArgs& args, CDataTypeContainer* self) {
                CValueObject* element = NewElement(cx, self->GetValueType(), args.get(0));
                if (element == nullptr) {
                    return false;
                }
                if (self->Push(element) != AW_OK) {
                    element->Destroy();
                }
                YieldSelf(cx, args, self);
                return true;
            });
    }

    static bool Pop(JSContext* cx, unsigned argc, JS::Value* vp) {
        return WithContainer(cx, argc, vp, nullptr,
                             [](const JS::CallArgs&, CDataTypeContainer* self) {
                                 self->Pop();
                                 return true;
                             });
    }

    static bool GetPointer(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return ContainerNatives::GetPointer(cx, args, This(cx, args));
    }

    // "equal" of the vector and of the iterators (see IteratorEqual).
    template <bool exactlyOne>
    static bool Equal(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return IteratorEqual(cx, args, This(cx, args), exactlyOne);
    }

    static bool Value(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return IteratorValue(cx, args, Iterator(cx, args));
    }

    template <bool forward>
    static bool Step(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        return IteratorStep(cx, args, Iterator(cx, args), forward);
    }
};

}  // namespace ContainerNatives
