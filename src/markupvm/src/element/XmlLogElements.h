// The log elements: "log" writes its content, expanded as a template, to
// the engine's script log at a level; "logconfig" sets every setting of that
// log.  Both act when entered and are leaves.
#pragma once

#include <cstdint>
#include <string>

#include "element/XmlElement.h"

class CXmlLog : public CXmlElementT<CXmlLog, XML_ELEMENT_LOG> {
public:
    ~CXmlLog() override = default;

    int Execute(CXmlContext* context) override;
    int Run(CXmlContext* context) override { return Execute(context); }
    int ExecBegin(CXmlContext* context) override;
    int GetFirstChild(CXmlElement** out) override;
    int Dump(unsigned level, std::ostream& out) override;

    void SetLevel(int level) { m_nLevel = level; }
    int GetLevel() const { return m_nLevel; }

private:
    int32_t m_nLevel = 0;
};

class CXmlLogConfig : public CXmlElementT<CXmlLogConfig, XML_ELEMENT_LOG_CONFIG> {
public:
    ~CXmlLogConfig() override = default;

    int Execute(CXmlContext* context) override;
    int Run(CXmlContext* context) override { return Execute(context); }
    int ExecBegin(CXmlContext* context) override;
    int GetFirstChild(CXmlElement** out) override;
    int Dump(unsigned level, std::ostream& out) override;

    void SetLevel(int level) { m_nLevel = level; }
    int GetLevel() const { return m_nLevel; }
    void SetDest(const std::string& dest) { m_strDest = dest; }
    const std::string& GetDest() const { return m_strDest; }
    // The log file's name.  Not SetFileName: the element base keeps the page
    // path under that name, and the page builder sets it on every element.
    void SetLogFileName(const std::string& name) { m_strFileName = name; }
    const std::string& GetLogFileName() const { return m_strFileName; }
    void SetMaxSize(int32_t bytes) { m_nMaxSize = bytes; }
    int32_t GetMaxSize() const { return m_nMaxSize; }
    void SetLogTime(bool on) { m_bLogTime = on; }
    bool GetLogTime() const { return m_bLogTime; }
    void SetLogTurnOff(bool off) { m_bLogTurnOff = off; }
    bool GetLogTurnOff() const { return m_bLogTurnOff; }

private:
    int32_t m_nLevel = 0;
    std::string m_strDest = "stdout";
    std::string m_strFileName;
    int32_t m_nMaxSize = 0xa00000;
    bool m_bLogTime = true;
    bool m_bLogTurnOff = false;
};
