// Database sessions of the host: pages open SQLite files under a number of
// their choosing (the transportid), run SQL on them and close them; every
// call is answered with the event "db.response".
//
// IDBAdapter is one open database; CDBSqliteAdaptor is its SQLite form.
// CDBAdapterManager is the host's table of open databases and carries out
// the three host functions "db.Open", "db.Close" and "db.ExecSql".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"
#include "nimblang/NimbLangHost.h"

struct sqlite3;

class IDBAdapter : public IAWReferenceControl {
public:
    virtual ~IDBAdapter() = default;

    // 0 when the database is open, else 10001 (GetDescription says why).
    virtual int Open() = 0;
    virtual int Close() = 0;
    virtual int Check() = 0;
    // Runs the SQL and gives the result JSON; the empty text when it failed.
    virtual CAWString ExecSql(const CAWString& sql, const CAWString& bindList) = 0;
    // The result code of the last operation as text ("0" for success).
    virtual CAWString GetResult() = 0;
    virtual CAWString GetDescription() = 0;
    virtual CAWString GetType() = 0;
    // Serialises calls on the adapter: the caller holds it from the start of
    // ExecSql or Close until it has read the result and description.
    virtual CAWMutexThread& GetCallLock() = 0;
};

class CDBSqliteAdaptor : public IDBAdapter, public CAWReferenceControlT<CAWMutexThread> {
public:
    // The collected rows of one statement may take this many bytes of JSON;
    // a larger result fails rather than growing without end.
    static constexpr size_t kDefaultResultLimit = 64u * 1024u * 1024u;
    // How long a statement waits for a lock that another connection holds.
    static constexpr int kBusyTimeoutMs = 1000;

    explicit CDBSqliteAdaptor(const CAWString& fileName, size_t resultLimit = kDefaultResultLimit);
    ~CDBSqliteAdaptor() override;

    unsigned long AddReference() override;
    unsigned long ReleaseReference() override;

    int Open() override;
    int Close() override;
    int Check() override;
    CAWString ExecSql(const CAWString& sql, const CAWString& bindList) override;
    CAWString GetResult() override;
    CAWString GetDescription() override;
    CAWString GetType() override;
    CAWMutexThread& GetCallLock() override { return m_CallLock; }

    // One result row of the statement being run: shapes it by the bindlist
    // and collects its JSON.  0 to go on, non-zero to stop the statement.
    int OnRow(int columnCount, char** values, char** names);

    // One field of a bindlist: key{column:type}.
    struct SBindField {
        bool wellFormed = false;
        std::string key;
        std::string column;
        std::string type;
    };
    // The fields of a bindlist, in order (see the .cpp for the rules).
    static std::vector<SBindField> ParseBindList(const std::string& bindList);

private:
    void SetOutcome(const char* result, const std::string& description);
    // Keeps the first bindlist fault of a statement for its answer.
    void NoteBindFault(const char* result, const char* description);

    sqlite3* m_pDb = nullptr;
    CAWString m_strBindList;
    std::vector<SBindField> m_BindFields;
    CAWString m_strJson;
    CAWString m_strFileName;
    std::vector<std::string> m_Rows;
    CAWString m_strResult;
    CAWString m_strDescription;
    CAWMutexThread m_CallLock;
    size_t m_nResultLimit;
    size_t m_nCollected = 0;
    bool m_bTooLarge = false;
    std::string m_strBindFaultResult;
    std::string m_strBindFaultDescription;
};

class CDBAdapterManager {
public:
    explicit CDBAdapterManager(INimbLangHost* aHost);
    ~CDBAdapterManager();

    CDBAdapterManager(const CDBAdapterManager&) = delete;
    CDBAdapterManager& operator=(const CDBAdapterManager&) = delete;

    // Files the adapter under the transportid: 0, or 10001 (the table left
    // as it is, the adapter not kept) when the transportid is taken.
    int AddAdapter(int32_t transportId, IDBAdapter* adapter);
    // The adapter with a reference for the caller, or null.
    CAWAutoPtr<IDBAdapter> FindAdapter(int32_t transportId);
    // Takes the entry out of the table and hands over the table's reference
    // (null when there was none).
    CAWAutoPtr<IDBAdapter> RemoveAdapter(int32_t transportId);
    // Posts "db.response" to the session and object: result, description,
    // eventdata and transportid (as the page passed it).
    int SendResponse(int64_t sessionId, const CAWString& transportId, const CAWString& result,
                     const CAWString& description, const CAWString& eventData, uint64_t objectId);

    // The three host functions; each answers with "db.response" and gives 0.
    int Open(int64_t sessionId, uint64_t objectId, XMLParams* params);
    int Close(int64_t sessionId, uint64_t objectId, XMLParams* params);
    int ExecSql(int64_t sessionId, uint64_t objectId, XMLParams* params);

    // Database files lie in this directory (the program's home until set);
    // a relative "dbname" is taken from it.
    void SetHome(const std::string& home);
    // The file that "dbname" names, resolved and confined to the home: false
    // when it lies outside or holds "..".  SQLite's own names "" (a private
    // temporary database) and ":memory:" name no file and pass unchanged.
    bool ResolveDBPath(const std::string& dbName, std::string& path);

private:
    std::unordered_map<int32_t, CAWAutoPtr<IDBAdapter>> m_Adapters;
    CAWMutexThread m_Lock;
    INimbLangHost* m_pHost;
    std::string m_strHome;
};
