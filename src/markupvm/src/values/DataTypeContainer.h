// CDataTypeContainer and CDataTypeIterator: the bases of the container values
// (hash map, list, vector, array, stack, queue) and of their iterators, and
// the pieces their script natives share.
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

#include "values/DataTypeBase.h"

class CDataTypeIterator;
class CValueObjectManager;
class CJSEngineMgr;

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
    // Disposes of a value the container owned or was given (never itself).
    void DestroyValue(CValueObject* value);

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
    // Takes the container's current count after a change the iterator made.
    void Resync();

private:
    CDataTypeContainer* m_pContainer;
    uint64_t m_nContainerId;
    uint64_t m_nModificationCount;
};

// Adds the factories of the list, vector, array, stack, queue and their
// iterators to a registry.
void RegisterContainerFactories(CValueObjectManager* manager);

// The forms that the list, vector and array share: their elements'
// encodings back to back, and a JSON array of the elements' JSON texts.  Null
// entries (empty slots) are skipped.
namespace ContainerForms {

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
bool IteratorEqual(JSContext* cx, const JS::CallArgs& args, CDataTypeIterator* self,
                   bool exactlyOne);

// Writes a trace line at level 0.
void Trace(const char* text);

}  // namespace ContainerNatives
