// The file elements: file reads a file into a messageblock variable, appends
// a messageblock variable to a file, makes a directory or deletes a file or
// a directory tree; readdir lists the sub-directories of a directory into a
// list variable.  Both act when they are left.  Every path must lie in the
// project home (after symbolic links are resolved); others are refused.
#pragma once

#include <cstddef>
#include <string>

#include "element/XmlElement.h"

class CAWMessageBlock;
class CDataTypeMessageBlock;

// The file operations of one file step.
class CFileObject {
public:
    // A file larger than this is not read.
    static constexpr size_t kMaxReadSize = 64u * 1024u * 1024u;

    virtual ~CFileObject();

    // The bytes of the regular file at path, appended to value: 0, or 10001
    // for a file that cannot be opened, is empty, is no regular file or is
    // larger than kMaxReadSize.
    int Read(const std::string& path, CDataTypeMessageBlock* value);
    // The readable bytes of every block of chain appended to the file
    // (created when missing); the chain is not consumed.  10001 when the file
    // cannot be opened or written.
    int Append(const std::string& path, CAWMessageBlock* chain);
    // One directory level; an existing directory is no failure.
    int MakeDir(const std::string& path);
    // The file, or the directory with everything below it; a missing path is
    // no failure, one that cannot be removed is.
    int Remove(const std::string& path);

private:
    char* m_pBuffer = nullptr;
    size_t m_nLength = 0;
};

// The project home that file and readdir paths must lie in: the program's
// home (the directory above its bin) until set.
void SetXmlFileHome(const std::string& home);
std::string GetXmlFileHome();
// The path resolved against the home (a relative path is taken from the
// home), with symbolic links resolved; empty, with a trace, when it lies
// outside the home or holds a ".." component.
std::string ConfineXmlFilePath(const std::string& path);

class CXmlFile : public CXmlElementT<CXmlFile, XML_ELEMENT_FILE, CXmlStateObject> {
public:
    int Execute(CXmlContext* context) override;
    int ExecEnd(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strMethod;
    std::string m_strName;
    std::string m_strData;
};

class CXmlReadDir : public CXmlElementT<CXmlReadDir, XML_ELEMENT_READ_DIR, CXmlStateObject> {
public:
    int Execute(CXmlContext* context) override;
    int ExecEnd(CXmlContext* context) override;
    int Run(CXmlContext* context) override;
    int Dump(unsigned level, std::ostream& out) override;

protected:
    std::string* GetStringMember(unsigned index) override;

private:
    std::string m_strDir;
    std::string m_strList;
};
