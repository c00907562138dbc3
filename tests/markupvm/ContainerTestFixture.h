// What the container tests share on top of the engine harness: integer
// values made through the engine, reading one back, an element's JSON text,
// and a script function "gc" that runs a full collection in the middle of a
// script.
#pragma once

#include <initializer_list>
#include <string>

#include "MarkupvmTestHarness.h"
#include "values/DataTypeInteger.h"

class ContainerTestBase : public MarkupvmTest {
protected:
    CValueObject* Int32(int32_t v) {
        CDataTypeInt32* value = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
        value->SetValue(v);
        return value;
    }
    CValueObject* Long(int32_t v) {
        CDataTypeLong* value = Create<CDataTypeLong>(VALUE_TYPE_LONG);
        value->SetValue(v);
        return value;
    }
    static int32_t IntOf(CValueObject* value) {
        return value != nullptr ? static_cast<CDataTypeInteger*>(value)->GetLong() : -999;
    }
    static std::string Json(CDataTypeBase* value) { return value->ToJson().c_str(); }

    // A container of typeId named name, of valuetype int32, holding values
    // appended with AddValue.
    template <class T>
    T* IntsAppended(int typeId, const char* name, std::initializer_list<int32_t> values) {
        T* container = Create<T>(typeId);
        EXPECT_EQ(AW_OK, container->Evaluate(nullptr, name, "", "", "int32", ""));
        for (int32_t v : values) {
            EXPECT_EQ(AW_OK, container->AddValue(Int32(v)));
        }
        return container;
    }

    // Defines the script function "gc" for the rest of the test.
    void ExposeCollector() {
        JS::RootedObject global(cx(), m_pManager->GetGlobal());
        ASSERT_TRUE(JS_DefineFunction(cx(), global, "gc", &Collect, 0, 0));
        m_exposed.push_back("gc");
    }

private:
    static bool Collect(JSContext* cx, unsigned argc, JS::Value* vp) {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        JS_GC(cx);
        args.rval().setUndefined();
        return true;
    }
};
