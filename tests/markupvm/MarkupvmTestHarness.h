// What the markupvm tests share: one JavaScript context per test program on
// the main thread, a fresh engine per test whose object map must be empty
// again when the test ends, and a small execution context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/SourceText.h>

#include "engine/JSEngineMgr.h"
#include "engine/Markupvm.h"
#include "engine/XmlValueContext.h"
#include "values/DataTypeBase.h"

class CJSTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(CJSEngineMgr::InitProcess());
        s_pManager = new CJSEngineMgr(nullptr);
        ASSERT_EQ(AW_OK, s_pManager->Init());
    }
    void TearDown() override {
        s_pManager->ShutDown();
        delete s_pManager;
        s_pManager = nullptr;
        CJSEngineMgr::ShutDownProcess();
    }
    static CJSEngineMgr* Manager() { return s_pManager; }

private:
    static inline CJSEngineMgr* s_pManager = nullptr;
};

inline ::testing::Environment* const g_jsTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new CJSTestEnvironment);

// The context a declaration or script runs in: named variables that
// evaluation sees, and the temporaries natives record.
class CTestContext : public IXmlValueContext {
public:
    CTestContext(CJSEngineMgr* manager, CMarkupvm* engine)
        : m_pManager(manager), m_pEngine(engine) {}
    ~CTestContext() override { ClearTempObjects(); }

    void SetVariable(const std::string& name, CValueObject* value) { m_variables[name] = value; }

    int Evaluate(const CAWString& expression, CDataTypeBase* target) override {
        if (expression.empty()) {
            return AW_ERROR_FAILURE;
        }
        auto it = m_variables.find(expression.c_str());
        if (target != nullptr && it != m_variables.end()) {
            target->Assign(it->second);
            return AW_OK;
        }
        if (m_pManager->JS_EvaluateScript(expression.c_str(), static_cast<int>(expression.size()),
                                          target) == AW_OK) {
            return AW_OK;
        }
        return AW_ERROR_NOT_FOUND;
    }
    void AddTempObject(CValueObject* value) override { m_temps.push_back(value); }
    void ClearTempObjects() override {
        std::vector<CValueObject*> temps;
        temps.swap(m_temps);
        for (CValueObject* value : temps) {
            m_pEngine->DestroyDataType(value);
        }
    }

private:
    CJSEngineMgr* m_pManager;
    CMarkupvm* m_pEngine;
    std::map<std::string, CValueObject*> m_variables;
    std::vector<CValueObject*> m_temps;
};

// A fresh engine per test; its object map must be back to where it started
// when the test ends (the built-in leak check).
class MarkupvmTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pEngine = new CMarkupvm();
        m_pManager = CJSTestEnvironment::Manager();
        ASSERT_NE(nullptr, m_pManager);
        m_pManager->SetEngine(m_pEngine);
        m_pContext = new CTestContext(m_pManager, m_pEngine);
        m_pManager->SetCurrentContext(m_pContext);
        m_nBaseline = m_pEngine->GetObjectCount();
    }

    void TearDown() override {
        JSContext* cx = m_pManager->GetJSContext();
        JS::RootedObject global(cx, m_pManager->GetGlobal());
        for (const std::string& name : m_exposed) {
            JS_DeleteProperty(cx, global, name.c_str());
        }
        m_pManager->CollectGarbage();
        m_pManager->SetCurrentContext(nullptr);
        delete m_pContext;
        EXPECT_EQ(m_nBaseline, m_pEngine->GetObjectCount()) << "values left in the engine";
        m_pManager->SetEngine(nullptr);
        delete m_pEngine;
    }

    template <class T>
    T* Create(int typeId) {
        CValueObject* value = m_pEngine->CreateDataType(typeId);
        EXPECT_NE(nullptr, value);
        return static_cast<T*>(value);
    }

    JSContext* cx() { return m_pManager->GetJSContext(); }

    // Makes the value's script object a global variable of the scripts.
    void Expose(const char* name, CValueObject* value) {
        JS::RootedObject global(cx(), m_pManager->GetGlobal());
        JS::RootedObject obj(cx(), value->CreateJSObject(cx()));
        ASSERT_TRUE(obj) << name;
        ASSERT_TRUE(JS_DefineProperty(cx(), global, name, obj, 0));
        m_exposed.push_back(name);
    }

    // Runs script; a collection follows every run so that anything a native
    // left unrooted is swept before the next step.
    bool Eval(const std::string& script, JS::MutableHandleValue out) {
        JS::SourceText<mozilla::Utf8Unit> source;
        JS::CompileOptions options(cx());
        options.setFileAndLine("test", 1);
        bool ok = source.init(cx(), script.data(), script.size(), JS::SourceOwnership::Borrowed) &&
                  JS::Evaluate(cx(), options, source, out);
        if (!ok) {
            JS_ClearPendingException(cx());
        }
        m_pManager->CollectGarbage();
        return ok;
    }
    bool Fails(const std::string& script) {
        JS::RootedValue v(cx());
        return !Eval(script, &v);
    }
    double Number(const std::string& script) {
        JS::RootedValue v(cx());
        EXPECT_TRUE(Eval(script, &v)) << script;
        EXPECT_TRUE(v.isNumber()) << script;
        return v.isNumber() ? v.toNumber() : -12345.0;
    }
    bool Boolean(const std::string& script) {
        JS::RootedValue v(cx());
        EXPECT_TRUE(Eval(script, &v)) << script;
        EXPECT_TRUE(v.isBoolean()) << script;
        return v.isBoolean() && v.toBoolean();
    }
    std::string Text(const std::string& script) {
        JS::RootedValue v(cx());
        EXPECT_TRUE(Eval(script, &v)) << script;
        CAWString text = CJSEngineMgr::JsvaluetoString(cx(), v);
        return std::string(text.c_str(), text.size());
    }

    CMarkupvm* m_pEngine = nullptr;
    CJSEngineMgr* m_pManager = nullptr;
    CTestContext* m_pContext = nullptr;
    size_t m_nBaseline = 0;
    std::vector<std::string> m_exposed;
};
