/*
 * Implements the file and readdir elements, which act only when a run leaves them: ExecEnd calls
 * Execute, goes on through SetXIatEnd on success, and on failure traces, clears the next step so
 * the run ends, and returns the error. Execute evaluates the element's path text, confines it to
 * the project home and only then touches the file system. CFileObject does the POSIX work for one
 * step and keeps no state between calls. The home is one process-wide string behind a mutex; until
 * SetXmlFileHome is called, the first GetXmlFileHome fills it from the program's bin home path.
 */
#include "element/XmlFileElements.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlContext.h"
#include "nimbbase/AWFile.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeString.h"

namespace fs = std::filesystem;

namespace {

void Trace(const std::string& text) {
    MarkupvmTrace(text.c_str());
}

// Shared by all threads and always read or written under g_homeLock; g_homeSet tells a home that
// was set, even to an empty string, from one never set, so an empty home stays empty and every
// path is refused.
std::mutex g_homeLock;
std::string g_home;
bool g_homeSet = false;

// The text of name evaluated as a path (a variable's text or a script's).
int EvaluatePath(CXmlContext* context, const std::string& name, std::string& path) {
    // The evaluation fills a string value of the context's engine, and an evaluation failure code
    // is handed back unchanged instead of a path.
    CDataTypeString text(context->GetContextEngine());
    const int evaluated = context->Evaluate(name, &text);
    if (evaluated != AW_OK) {
        return evaluated;
    }
    path = text.GetValue();
    return AW_OK;
}

}  // namespace

// Once this runs, the lazy default in GetXmlFileHome is never applied; each later call replaces
// the home for every confinement after it.
void SetXmlFileHome(const std::string& home) {
    std::lock_guard<std::mutex> lock(g_homeLock);
    g_home = home;
    g_homeSet = true;
}

std::string GetXmlFileHome() {
    std::lock_guard<std::mutex> lock(g_homeLock);
    if (!g_homeSet) {
        // Filled under the lock, so threads that ask at the same moment compute the default once
        // and all see the same text.
        g_home = GetBinHomePath().c_str();
        g_homeSet = true;
    }
    // A copy is returned, so the caller keeps a stable home after the lock is released.
    return g_home;
}

std::string ConfineXmlFilePath(const std::string& path) {
    const std::string homeText = GetXmlFileHome();
    if (homeText.empty()) {
        Trace("no project home for the file path: " + path);
        return std::string();
    }
    // An empty result from AWConfinePath is the refusal; callers treat an empty string as failure.
    const std::string real = AWConfinePath(homeText, path);
    if (real.empty()) {
        Trace("file path outside the project home refused: " + path);
    }
    return real;
}

CFileObject::~CFileObject() {
    delete[] m_pBuffer;
}

int CFileObject::Read(const std::string& path, CDataTypeMessageBlock* value) {
    if (value == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // Whatever an earlier call left is freed first, so one object can read more than once.
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_nLength = 0;
    // O_NONBLOCK keeps a read-only open of a FIFO from waiting for a writer; the S_ISREG check
    // below then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Trace("can not find the file ,name=" + path);
        return AW_ERROR_FAILURE;
    }
    struct stat st;
    // The checks use fstat on the open descriptor, so they apply to the file actually opened. An
    // empty file is refused, and so is one over 64 MiB: a 67108865-byte file fails, while a
    // 67108864-byte file is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > kMaxReadSize) {
        close(fd);
        Trace("can not read the file (not a regular file, empty or too large) ,name=" + path);
        return AW_ERROR_FAILURE;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // nothrow makes a failed allocation come back as AW_ERROR_OUT_OF_MEMORY instead of an
    // exception.
    m_pBuffer = new (std::nothrow) char[size];
    if (m_pBuffer == nullptr) {
        close(fd);
        return AW_ERROR_OUT_OF_MEMORY;
    }
    // The bytes actually read are what the value gets: a file that shrank
    // since its size was read gives no zero bytes in place of its end.
    while (m_nLength < size) {
        // A read cut by a signal (EINTR) is retried; end of file (0) or any other error stops the
        // loop, keeping the bytes read so far.
        const ssize_t n = read(fd, m_pBuffer + m_nLength, size - m_nLength);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        m_nLength += static_cast<size_t>(n);
    }
    close(fd);
    // Nothing read, for example a file emptied after fstat, is a failure; any error code from
    // Append is reported as AW_ERROR_FAILURE.
    int result = AW_ERROR_FAILURE;
    if (m_nLength != 0) {
        CAWMessageBlock block(m_nLength, m_pBuffer, 0, m_nLength);
        result = value->Append(&block) == AW_OK ? AW_OK : AW_ERROR_FAILURE;
    }
    // The buffer is freed whatever Append returned, so the object holds no memory after the call.
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_nLength = 0;
    return result;
}

int CFileObject::Append(const std::string& path, CAWMessageBlock* chain) {
    // With O_APPEND each write lands at the current end of the file; a new file gets mode 0644,
    // less the process umask.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        Trace("can not write the file, name=" + path);
        return AW_ERROR_FAILURE;
    }
    // Every block of the chain, however many there are.
    for (CAWMessageBlock* block = chain; block != nullptr; block = block->GetNext()) {
        // Only the top-level readable span of each block is written.
        const char* data = block->GetTopLevelReadPtr();
        size_t left = block->GetTopLevelLength();
        while (left != 0) {
            // Short writes advance the pointer; a 10-byte block written as 6 and then 4 bytes
            // loops twice.
            const ssize_t n = write(fd, data, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The bytes already written stay in the file when a later write fails.
            if (n <= 0) {
                close(fd);
                Trace("can not write the file, name=" + path);
                return AW_ERROR_FAILURE;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    // A failing close is reported too, because it can be the only sign that written data did not
    // reach the file.
    if (close(fd) != 0) {
        Trace("can not write the file, name=" + path);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CFileObject::MakeDir(const std::string& path) {
    // Only the last component is made: a missing parent fails, and an existing path that is not a
    // directory fails as well.
    if (mkdir(path.c_str(), 0755) != 0) {
        std::error_code ec;
        if (errno == EEXIST && fs::is_directory(path, ec)) {
            return AW_OK;
        }
        Trace("can not make the directory, name=" + path);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CFileObject::Remove(const std::string& path) {
    std::error_code ec;
    // Links are removed, never followed.
    fs::remove_all(path, ec);
    if (ec) {
        Trace("can not delete the file, name=" + path + ": " + ec.message());
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

std::string* CXmlFile::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strMethod;
        case 2:
            return &m_strName;
        case 3:
            return &m_strData;
        default:
            return nullptr;
    }
}

// Does nothing; the file operation happens only in ExecEnd.
int CXmlFile::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlFile::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlFile:  (method = " << m_strMethod << "\n";
    return AW_OK;
}

int CXmlFile::ExecEnd(CXmlContext* context) {
    const int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatEnd(context);
    }
    Trace("file xml element exec error");
    context->SetNextStep(nullptr, nullptr);
    return result;
}

int CXmlFile::Execute(CXmlContext* context) {
    // Without a name there is nothing to evaluate, so the step fails at once.
    if (m_strName.empty()) {
        Trace("CXmlFile::Execute no name");
        return AW_ERROR_FAILURE;
    }
    std::string given;
    if (EvaluatePath(context, m_strName, given) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    // Confinement comes after evaluation, so a path taken from a variable's text is checked too.
    const std::string path = ConfineXmlFilePath(given);
    if (path.empty()) {
        return AW_ERROR_FAILURE;
    }
    // The method must match exactly; a method other than readfile, writefile, mkdir or deletefile
    // reaches the final failure.
    const bool read = m_strMethod == "readfile";
    if (read || m_strMethod == "writefile") {
        CValueObject* variable = nullptr;
        // The data attribute must name an existing messageblock variable; a file is never read
        // into or written from another type.
        if (m_strData.empty() || context->FindVariable(m_strData, &variable) != AW_OK ||
            variable == nullptr || variable->GetTypeId() != VALUE_TYPE_MESSAGEBLOCK) {
            return AW_ERROR_FAILURE;
        }
        CDataTypeMessageBlock* block = static_cast<CDataTypeMessageBlock*>(variable);
        CFileObject file;
        if (read) {
            // Cleared first so the file replaces the old contents; after a failed read the
            // variable stays empty.
            block->Clear();
            return file.Read(path, block);
        }
        // A variable with no chain fails before the file is opened, so no empty file is created.
        if (block->GetMessageBlock() == nullptr) {
            return AW_ERROR_FAILURE;
        }
        return file.Append(path, block->GetMessageBlock());
    }
    CFileObject file;
    if (m_strMethod == "mkdir") {
        return file.MakeDir(path);
    }
    if (m_strMethod == "deletefile") {
        // Neither the home itself nor anything above it is deleted.
        std::error_code ec;
        // Any error while resolving the home also refuses the delete; the comparison is of whole
        // path values against the canonical absolute home.
        const fs::path home = fs::weakly_canonical(fs::absolute(GetXmlFileHome(), ec), ec);
        if (ec || fs::path(path) == home) {
            Trace("deleting the project home refused, name=" + given);
            return AW_ERROR_FAILURE;
        }
        return file.Remove(path);
    }
    return AW_ERROR_FAILURE;
}

std::string* CXmlReadDir::GetStringMember(unsigned index) {
    switch (index) {
        case 1:
            return &m_strDir;
        case 2:
            return &m_strList;
        default:
            return nullptr;
    }
}

int CXmlReadDir::Run(CXmlContext* context) {
    (void)context;
    return AW_OK;
}

int CXmlReadDir::Dump(unsigned level, std::ostream& out) {
    DumpIndent(level, out);
    out << "Begin Dump CXmlReadDir:  (method = " << m_strList << "\n";
    return AW_OK;
}

// Same exit path as CXmlFile::ExecEnd: the listing happens on leaving, and a failure ends the run.
int CXmlReadDir::ExecEnd(CXmlContext* context) {
    const int result = Execute(context);
    if (result == AW_OK) {
        return SetXIatEnd(context);
    }
    Trace("readdir xml element exec error");
    context->SetNextStep(nullptr, nullptr);
    return result;
}

int CXmlReadDir::Execute(CXmlContext* context) {
    // Both the directory text and the list variable's name are required.
    if (m_strDir.empty() || m_strList.empty()) {
        return AW_ERROR_FAILURE;
    }
    std::string given;
    const int evaluated = EvaluatePath(context, m_strDir, given);
    if (evaluated != AW_OK) {
        return evaluated;
    }
    CValueObject* variable = nullptr;
    // The list variable is found and its type checked before the path is confined, so a bad
    // variable fails with no path lookup.
    const int found = context->FindVariable(m_strList, &variable);
    if (found != AW_OK) {
        return found;
    }
    if (variable == nullptr) {
        return AW_ERROR_FAILURE;
    }
    if (variable->GetTypeId() != VALUE_TYPE_LIST) {
        Trace("CXmlReadDir::Execute not list");
        return AW_ERROR_FAILURE;
    }
    const std::string path = ConfineXmlFilePath(given);
    if (path.empty()) {
        return AW_ERROR_FAILURE;
    }
    CDataTypeContainer* list = static_cast<CDataTypeContainer*>(variable);
    CMarkupvm* engine = context->GetContextEngine();
    std::error_code ec;
    // The error_code form does not throw: a missing or unreadable directory sets ec, the loop
    // never runs and the step succeeds with the list unchanged; an error while iterating ends the
    // loop and keeps what was added.
    fs::directory_iterator it(path, ec);
    // A folder that does not exist or cannot be read adds nothing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // is_directory follows symbolic links, so a link to a directory is listed; an entry whose
        // type cannot be read counts as no directory and is skipped.
        if (!it->is_directory(typeError)) {
            continue;
        }
        // Only the last component is added: an entry home/data/logs adds "logs". Entries come in
        // whatever order the file system gives.
        const std::string name = it->path().filename().string();
        CValueObject* value =
            engine != nullptr ? engine->CreateDataType(VALUE_TYPE_STRING) : nullptr;
        if (value == nullptr) {
            return AW_ERROR_FAILURE;
        }
        static_cast<CDataTypeString*>(value)->SetValue(CAWString(name.data(), name.size()));
        // The list is not cleared, so each run appends to what it already holds.
        list->AddValue(value);
    }
    return AW_OK;
}
