// Every script class of the value types: its class name, every native in its
// list bound as a function, and every native reached twice: once on an
// object of its own class (without arguments; it must not crash) and once
// with a `this` of another class, which every native refuses.
#include "MarkupvmTestHarness.h"

#include <js/Object.h>

#include "engine/JSHostObjects.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"

namespace {

// Each row ties a value type id to the class name its script object must carry and to the natives
// bound on that object. The first test walks every row and calls each listed native without
// arguments on a fresh value of that type, so a name added here must tolerate that call.
struct ClassRow {
    // The value type id handed to CreateDataType; one fresh value is made per row.
    int type;
    // Compared with the name of the JS class behind the unwrapped script object, not with the C++
    // type.
    const char* className;
    std::vector<const char*> natives;
};

// Shared by every integer row; the two 64-bit rows add their own natives to it through Plus.
const std::vector<const char*> kIntegerNatives = {"toString", "equal",      "setValue",
                                                  "toLong",   "fromString", "getPointer"};

// base is taken by value, so the shared list is never changed. For example, kIntegerNatives (6
// names) plus {"toInt64", "Hi", "Lo"} gives a 9-name list.
std::vector<const char*> Plus(std::vector<const char*> base, std::vector<const char*> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The table lives in a function-local static, so it is built on the first call and both tests walk
// the same vector. By that time the namespace-scope kIntegerNatives it copies has already been
// initialised.
const std::vector<ClassRow>& Rows() {
    static const std::vector<ClassRow> rows = {
        {VALUE_TYPE_VARIABLE,
         "Variable",
         {"toString", "toBoolean", "toLong", "toDouble", "isDouble", "isBoolean", "isVoid",
          "isString", "isObject", "isLong", "getParam", "setValue", "getValue", "getParamCount",
          "getParamName", "setParam", "hasParam", "deleteParam"}},
        {VALUE_TYPE_CLASS, "Class", {"equal"}},
        {VALUE_TYPE_MESSAGEBLOCK,
         "MessageBlock",
         {"destroyChained", "append", "getChainedLength", "toString", "reclaimGarbage",
          "rewindChained", "getChainedCapacity", "equal", "getPointer"}},
        {VALUE_TYPE_INT8, "DataTypeInt8", kIntegerNatives},
        {VALUE_TYPE_INT16, "DataTypeInt16", kIntegerNatives},
        {VALUE_TYPE_INT32, "DataTypeInt32", kIntegerNatives},
        {VALUE_TYPE_INT64, "DataTypeInt64", Plus(kIntegerNatives, {"toInt64", "Hi", "Lo"})},
        {VALUE_TYPE_UINT8, "DataTypeUInt8", kIntegerNatives},
        {VALUE_TYPE_UINT16, "DataTypeUInt16", kIntegerNatives},
        {VALUE_TYPE_UINT32, "DataTypeUInt32", kIntegerNatives},
        {VALUE_TYPE_UINT64, "DataTypeUInt64", Plus(kIntegerNatives, {"toUInt64", "Hi", "Lo"})},
        {VALUE_TYPE_LONG, "DataTypeLong", kIntegerNatives},
        {VALUE_TYPE_STRING,
         "DataTypeString",
         {"toString", "equal", "setValue", "toLong", "size", "toMessageBlock", "getPointer"}},
        {VALUE_TYPE_OBJECT, "DataTypeObject", {"equal", "setValue", "getValue", "getPointer"}},
        {VALUE_TYPE_DOUBLE,
         "DataTypeDouble",
         {"toString", "toDouble", "equal", "setValue", "getPointer"}},
        {VALUE_TYPE_BOOLEAN,
         "DataTypeBoolean",
         {"toString", "toBoolean", "equal", "setValue", "getPointer"}},
        {VALUE_TYPE_HASHMAP,
         "DataTypeHashMap",
         {"addValue", "removeValue", "getValue", "hasValue", "size", "clear", "assign", "getFirst",
          "getNext", "hasNext", "getPointer", "matchFind", "begin", "end", "beginNext", "endBefore",
          "toJson", "fromJson"}},
        {VALUE_TYPE_HASHMAP_ITERATOR,
         "HashMapIterator",
         {"forward", "equal", "first", "second", "getPointer"}},
        {VALUE_TYPE_LIST,
         "DataTypeList",
         {"addValue", "removeValue", "size", "clear", "assign", "getFirst", "getNext", "hasNext",
          "toJson", "begin", "end", "beginNext", "endBefore", "front", "back", "getPointer"}},
        {VALUE_TYPE_LIST_ITERATOR,
         "ListIterator",
         {"value", "forward", "backward", "equal", "getPointer"}},
        {VALUE_TYPE_QUEUE,
         "DataTypeQueue",
         {"push", "pop", "size", "clear", "empty", "front", "back", "getPointer"}},
        {VALUE_TYPE_STACK,
         "DataTypeStack",
         {"push", "top", "empty", "pop", "size", "clear", "getPointer"}},
        {VALUE_TYPE_VECTOR,
         "CDataTypeVector",
         {"addValue", "size", "clear", "empty", "assign", "getFirst", "getNext", "hasNext", "begin",
          "end", "beginNext", "endBefore", "front", "back", "equal", "resize", "getPointer",
          "getIndexOf", "setIndexOf"}},
        {VALUE_TYPE_VECTOR_ITERATOR,
         "VectorIterator",
         {"value", "forward", "backward", "equal", "getPointer"}},
        {VALUE_TYPE_ARRAY,
         "CDataTypeArray",
         {"getFirst", "getNext", "hasNext", "setIndexOf", "size", "clear", "getIndexOf", "assign",
          "getPointer"}},
        {VALUE_TYPE_ARRAY_ITERATOR,
         "ListIterator",
         {"value", "forward", "backward", "equal", "getPointer"}},
        {VALUE_TYPE_BYTES,
         "CDataTypeBytes",
         {"setIndexOf", "size", "clear", "toString", "getIndexOf", "getPointer"}},
        {VALUE_TYPE_PAIR, "DataTypePair", {"first", "second", "equal", "getPointer"}},
        {VALUE_TYPE_PARAMS,
         "DataTypeParams",
         {"equal", "setValue", "getParam", "setParam", "getParamCount", "deleteParam", "hasParam",
          "resetParam", "getPointer", "matchFind", "toJson"}},
        {VALUE_TYPE_POINTER,
         "DataTypePointer",
         {"equal", "setValue", "getValue", "getPointer", "toString"}},
        {VALUE_TYPE_PYVARIABLE, "DataTypePyVariable", {"toString", "toInt", "toUInt", "toDouble"}},
        {VALUE_TYPE_NULL, "DataTypeNull", {"equal", "getPointer"}},
    };
    // Rows are walked in table order. One row's leftovers can therefore fail the object-count
    // check of a later row.
    return rows;
}

// Adds nothing to the harness; it gives the tests their own suite name.
class JSClassesTest : public MarkupvmTest {};

TEST_F(JSClassesTest, EveryClassBindsItsNatives) {
    // Values of another class: a string, and a hash map for the string class.
    CValueObject* strangerString = Create<CValueObject>(VALUE_TYPE_STRING);
    // Strangers must come from a class other than the row's own. The map serves only the string
    // row; every other row uses the string.
    CValueObject* strangerMap = Create<CValueObject>(VALUE_TYPE_HASHMAP);
    Expose("strangerString", strangerString);
    Expose("strangerMap", strangerMap);
    // Counts natives actually called; the final check that it tops 200 catches a table or loop
    // that silently shrank.
    size_t reached = 0;
    for (const ClassRow& row : Rows()) {
        // A fresh value per row, destroyed at the end of the iteration, so natives that change
        // state cannot affect other rows.
        CValueObject* value = m_pEngine->CreateDataType(row.type);
        ASSERT_NE(nullptr, value) << row.className;
        // The string row cannot use strangerString as a foreign `this`, because that value is of
        // its own class.
        std::string stranger = row.type == VALUE_TYPE_STRING ? "strangerMap" : "strangerString";
        {
            // The roots sit in an inner block so they are released before the garbage collection
            // and Destroy below. Otherwise these objects would stay reachable.
            JS::RootedObject obj(cx(), value->CreateJSObject(cx()));
            ASSERT_TRUE(obj) << row.className;
            // Class objects show through a proxy over an object of their class.
            EXPECT_STREQ(row.className, JS::GetClass(JSHostObjects::Unwrap(obj))->name);
            // Two hand-overs give two objects.
            JS::RootedObject again(cx(), value->CreateJSObject(cx()));
            EXPECT_NE(obj.get(), again.get()) << row.className;
        }
        // Binds the value to the global "v" so the script texts below can name it.
        Expose("v", value);
        for (const char* native : row.natives) {
            std::string name = std::string("v.") + native;
            // typeof must be "function" for every listed name; a missing binding reads as
            // "undefined" and fails here.
            EXPECT_EQ("function", Text("typeof " + name)) << row.className << " " << native;
            // One argument, so that natives that first count their arguments
            // reach the check of `this`.
            for (const std::string& self : {stranger, std::string("{}")}) {
                // Both `this` values are tried: a host value of a different class, and a plain
                // script object with no host value behind it.
                std::string call = name + ".call(" + self + ", 1)";
                if (row.type == VALUE_TYPE_PYVARIABLE) {
                    // Python values answer undefined for a `this` of another class.
                    EXPECT_TRUE(Fails(call) || Text(call) == "undefined") << call;
                } else {
                    EXPECT_TRUE(Fails(call)) << row.className << " " << call;
                }
            }
            JS::RootedValue result(cx());
            // The result and failure of the plain call are not checked. The call only has to
            // return without crashing on a value in its fresh state.
            Eval(name + "()", &result);
            if (std::string(native) == "toMessageBlock") {
                // The new block belongs to the script, which would destroy it.
                CValueObject* block = nullptr;
                // JsvaluetoVar recovers the native block behind the script value so the test can
                // destroy it itself.
                ASSERT_TRUE(m_pManager->JsvaluetoVar(result, &block));
                block->Destroy();
            }
            ++reached;
        }
        // First the global "v" is removed and the exposed entry dropped, then garbage is
        // collected, then the value is destroyed. This way no script-visible object still refers
        // to the value when it goes.
        JS::RootedObject global(cx(), m_pManager->GetGlobal());
        JS_DeleteProperty(cx(), global, "v");
        // Drops the entry Expose added last, keeping the fixture's list in step with the deleted
        // global.
        m_exposed.pop_back();
        m_pManager->CollectGarbage();
        value->Destroy();
        // Iterators the natives made are the running context's temporaries.
        m_pContext->ClearTempObjects();
        // Only the two strangers should remain above the baseline; any other count means this
        // row's natives left a value behind.
        EXPECT_EQ(m_nBaseline + 2, m_pEngine->GetObjectCount()) << row.className;
    }
    EXPECT_GT(reached, 200u);
    // The strangers are destroyed only after the loop, because every row uses one of them as a
    // foreign `this`.
    strangerString->Destroy();
    strangerMap->Destroy();
}

// The script object is made while the value lives, then the value is destroyed under it. Every
// native must refuse a call, apart from the Python variable, which may answer undefined.
TEST_F(JSClassesTest, NativesOfADestroyedValueFail) {
    for (const ClassRow& row : Rows()) {
        CValueObject* value = m_pEngine->CreateDataType(row.type);
        ASSERT_NE(nullptr, value);
        Expose("gone", value);
        value->Destroy();
        for (const char* native : row.natives) {
            // Called with one argument, so natives that first count their arguments reach the
            // check on the value.
            std::string call = std::string("gone.") + native + "(1)";
            if (row.type == VALUE_TYPE_PYVARIABLE) {
                EXPECT_TRUE(Fails(call) || Text(call) == "undefined") << call;
            } else {
                EXPECT_TRUE(Fails(call)) << row.className << " " << call;
            }
        }
        // Removes the global and the exposed entry so the next row's "gone" starts fresh and no
        // stale entry stays in the fixture's list.
        JS::RootedObject global(cx(), m_pManager->GetGlobal());
        JS_DeleteProperty(cx(), global, "gone");
        m_exposed.pop_back();
    }
}

// The read-only "ptr" property of the object and pointer classes.
TEST_F(JSClassesTest, PtrPropertyOfObjectAndPointer) {
    CDataTypeObject* object = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    CDataTypeLong* target = Create<CDataTypeLong>(VALUE_TYPE_LONG);
    target->SetLong(12);
    // The object value now holds target; "o.ptr" reads through to it.
    object->SetValue(target);
    Expose("o", object);
    Expose("t", target);
    EXPECT_EQ("12", Text("o.ptr.toString()"));
    // getPointer yields a pointer value whose "ptr" leads back to t itself, so both paths print
    // 12.
    EXPECT_EQ("12", Text("t.getPointer().ptr.toString()"));
    // Read-only: an assignment leaves it as it was.
    EXPECT_EQ("12", Text("o.ptr = 5, o.ptr.toString()"));
    CDataTypeObject* empty = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    Expose("e", empty);
    // An object value that holds nothing has no "ptr" at all, not a null one.
    EXPECT_EQ("undefined", Text("typeof e.ptr"));
    // The object value's release of its value destroys it.
    object->Destroy();
    // target is not destroyed here; by the comment above, destroying object already did that.
    empty->Destroy();
    // Releases the temporaries the natives made on the running context during the reads above.
    m_pContext->ClearTempObjects();
}

}  // namespace
