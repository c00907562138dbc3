/*
 * Serves the script host's db.open, db.close and db.execsql calls against SQLite databases, each
 * filed under a 32-bit transportid. The CNimbLang handlers forward to CDBAdapterManager, which
 * reads the XML parameters, creates, finds or removes a CDBSqliteAdaptor in its map, and answers
 * every call with one "db.response" event carrying result, description, eventdata and transportid.
 * A statement runs through sqlite3_exec: OnRow turns each result row into JSON by the bindlist,
 * and ExecSql wraps the rows as {"data":[...]}. The manager's lock guards the map and the home
 * folder; each adapter's call lock keeps a call and the reading of its outcome together.
 */
#include "nimblang/DBAdapter.h"

#include <cstdlib>
#include <exception>
#include <limits>

#include <sqlite3.h>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <json/json.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "nimbbase/AWFile.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWTrace.h"
#include "nimblang/NimbLang.h"

namespace {

// Values of the response's "result" field; "1" is also sent, for an unsupported dbtype and a
// bindlist whose field count differs from the row's columns.
const char kResultOk[] = "0";
const char kResultFailed[] = "-1";
const char kDescriptionOk[] = "ok";

// Splits at every separator.  The fields between separators count, empty
// ones included; an empty field after a final separator does not.
std::vector<std::string> SplitFields(const std::string& text, char separator) {
    // Example: "a;;b;" gives "a", "", "b", and an empty text gives no field at all.
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            if (start < text.size()) {
                fields.push_back(text.substr(start));
            }
            return fields;
        }
        fields.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// The decimal number at the start of the text, read as atoi reads it
// (leading blanks, a sign, digits; 0 when there are none) but in 64 bits and
// held at the ends of the range rather than overflowing.
int64_t ParseDecimal(const char* text) {
    return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

// The table key of a transportid text; false when it lies outside 32 bits.
bool ParseTransportId(const CAWString& text, int32_t& id) {
    // A text with no digits reads as 0 and is accepted as id 0; "5000000000" is refused, as is any
    // text strtoll clamps to its 64-bit ends.
    const int64_t value = ParseDecimal(text.c_str());
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    id = static_cast<int32_t>(value);
    return true;
}

// Trampoline for sqlite3_exec, whose user pointer is the adaptor passed by ExecSql; a nonzero
// answer from OnRow makes SQLite stop the statement with SQLITE_ABORT.
int RowCallback(void* adapter, int columnCount, char** values, char** names) {
    return static_cast<CDBSqliteAdaptor*>(adapter)->OnRow(columnCount, values, names);
}

}  // namespace

// ---- CDBSqliteAdaptor ----

CDBSqliteAdaptor::CDBSqliteAdaptor(const CAWString& fileName, size_t resultLimit)
    : m_strFileName(fileName), m_nResultLimit(resultLimit) {}

CDBSqliteAdaptor::~CDBSqliteAdaptor() {
    if (m_pDb != nullptr) {
        sqlite3_close_v2(m_pDb);
    }
}

unsigned long CDBSqliteAdaptor::AddReference() {
    return CAWReferenceControlT<CAWMutexThread>::AddReference();
}

unsigned long CDBSqliteAdaptor::ReleaseReference() {
    return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
}

// Stores the outcome of the last call, which GetResult and GetDescription read back under the same
// call lock.
void CDBSqliteAdaptor::SetOutcome(const char* result, const std::string& description) {
    m_strResult = result;
    m_strDescription = CAWString(description.data(), description.size());
}

// Calling Open on an open connection changes nothing and answers success.
int CDBSqliteAdaptor::Open() {
    CAWMutexGuardT<CAWMutexThread> guard(m_CallLock);
    if (m_pDb != nullptr) {
        SetOutcome(kResultOk, kDescriptionOk);
        return AW_OK;
    }
    // The path has been resolved with its links, so none may appear in it
    // by the time SQLite opens it.
    const int rc =
        sqlite3_open_v2(m_strFileName.c_str(), &m_pDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, so the message comes from it when
        // present and the handle is then closed, leaving m_pDb null for the next try.
        SetOutcome(kResultFailed, m_pDb ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(rc));
        if (m_pDb != nullptr) {
            sqlite3_close_v2(m_pDb);
            m_pDb = nullptr;
        }
        return AW_ERROR_FAILURE;
    }
    // A statement that meets another connection's lock waits a little for it
    // rather than failing at once, but never holds its thread for long.
    sqlite3_busy_timeout(m_pDb, kBusyTimeoutMs);
    SetOutcome(kResultOk, kDescriptionOk);
    return AW_OK;
}

// Answers success whether or not a connection was open.
int CDBSqliteAdaptor::Close() {
    CAWMutexGuardT<CAWMutexThread> guard(m_CallLock);
    if (m_pDb != nullptr) {
        sqlite3_close_v2(m_pDb);
        m_pDb = nullptr;
    }
    SetOutcome(kResultOk, kDescriptionOk);
    return AW_OK;
}

int CDBSqliteAdaptor::Check() {
    return AW_OK;
}

CAWString CDBSqliteAdaptor::GetResult() {
    CAWMutexGuardT<CAWMutexThread> guard(m_CallLock);
    return m_strResult;
}

CAWString CDBSqliteAdaptor::GetDescription() {
    CAWMutexGuardT<CAWMutexThread> guard(m_CallLock);
    return m_strDescription;
}

CAWString CDBSqliteAdaptor::GetType() {
    return "sqlite";
}

// A bindlist is split at ';' into fields, field i describing result column
// i as key{column:type}: the key is the text before the first '{', column
// and type are the text between the first '{' and the last '}' split at ':'
// into exactly two parts.  A field with no ':' at all names no column.
std::vector<CDBSqliteAdaptor::SBindField> CDBSqliteAdaptor::ParseBindList(
    const std::string& bindList) {
    // Example: "id{rowid:n};name{title:v}" gives key "id", column "rowid", type "n" and key
    // "name", column "title", type "v"; "k{a:b:c}" splits into three parts and is marked not well
    // formed, as is a field with no '{' before a '}'.
    std::vector<SBindField> fields;
    for (const std::string& text : SplitFields(bindList, ';')) {
        SBindField field;
        const size_t open = text.find('{');
        const size_t close = text.rfind('}');
        if (open != std::string::npos && close != std::string::npos && open < close) {
            field.key = text.substr(0, open);
            const std::string inner = text.substr(open + 1, close - open - 1);
            // The ':' test looks at the whole field, not only the part in braces, so "x:y{v}" is
            // split as "v", yields one part and is not well formed.
            if (text.find(':') == std::string::npos) {
                field.type = inner;
                field.wellFormed = true;
            } else {
                std::vector<std::string> parts = SplitFields(inner, ':');
                if (parts.size() == 2) {
                    field.column = parts[0];
                    field.type = parts[1];
                    field.wellFormed = true;
                }
            }
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

// Only the first fault of a statement is kept; later ones leave it as it is.
void CDBSqliteAdaptor::NoteBindFault(const char* result, const char* description) {
    if (m_strBindFaultResult.empty()) {
        m_strBindFaultResult = result;
        m_strBindFaultDescription = description;
    }
}

int CDBSqliteAdaptor::OnRow(int columnCount, char** values, char** names) {
    // With no bindlist every row is dropped, so the response's data array comes back empty.
    if (m_strBindList.empty()) {
        return 0;
    }
    if (columnCount < 0 || m_BindFields.size() != static_cast<size_t>(columnCount)) {
        // The row is skipped but the statement goes on; the fault is reported after it has run.
        NoteBindFault("1", "error bindlist colum size error");
        return 0;
    }
    try {
        Json::Value row;
        for (int i = 0; i < columnCount; ++i) {
            const SBindField& field = m_BindFields[static_cast<size_t>(i)];
            if (!field.wellFormed) {
                NoteBindFault(kResultFailed, "bandlist format error");
                return 0;
            }
            const char* name = (names && names[i]) ? names[i] : "";
            // A column whose name differs from its field's column is left out of the row without
            // counting as a fault.
            if (field.column != name) {
                continue;
            }
            // A SQL NULL becomes the text "NULL", which a numeric field then reads as 0.
            const char* value = (values && values[i]) ? values[i] : "NULL";
            if (field.type == "n") {
                row[field.key] = Json::Value(static_cast<Json::Int64>(ParseDecimal(value)));
            } else if (field.type == "v") {
                row[field.key] = Json::Value(value);
            } else {
                NoteBindFault(kResultFailed, "bandlist format error");
                return 0;
            }
        }
        std::string text = row.toStyledString();
        // m_nCollected only grows by rows that fit, so it never passes the limit and the
        // subtraction cannot wrap. Example: limit 100, 90 bytes collected, a 20-byte row: 20 > 10
        // stops the statement.
        if (text.size() > m_nResultLimit - m_nCollected) {
            m_bTooLarge = true;
            return 1;
        }
        m_nCollected += text.size();
        m_Rows.push_back(std::move(text));
    } catch (const std::exception&) {
        // Nothing may unwind through SQLite's frames: the statement stops.
        m_bTooLarge = true;
        return 1;
    }
    return 0;
}

CAWString CDBSqliteAdaptor::ExecSql(const CAWString& sql, const CAWString& bindList) {
    CAWMutexGuardT<CAWMutexThread> guard(m_CallLock);
    if (m_pDb == nullptr) {
        // Closed by another call meanwhile: the statement did not run.
        SetOutcome(kResultFailed, "database not open");
        return CAWString();
    }
    // Every call starts from fresh row, size and fault state, because OnRow reads and writes these
    // members during sqlite3_exec.
    m_Rows.clear();
    m_nCollected = 0;
    m_bTooLarge = false;
    m_strBindFaultResult.clear();
    m_strBindFaultDescription.clear();
    m_strBindList = bindList;
    m_BindFields = ParseBindList(bindList.GetRawData());

    char* error = nullptr;
    // sqlite3_exec runs each statement in the text in turn, calling OnRow for every row of each.
    const int rc = sqlite3_exec(m_pDb, sql.c_str(), &RowCallback, this, &error);
    if (rc != SQLITE_OK) {
        std::string description;
        // m_bTooLarge tells an abort caused by OnRow apart from an SQL error, whose text SQLite
        // gives in error or on the connection.
        if (m_bTooLarge) {
            description = "result too large";
        } else {
            description = error ? error : sqlite3_errmsg(m_pDb);
        }
        sqlite3_free(error);
        m_Rows.clear();
        SetOutcome(kResultFailed, description);
        return CAWString();
    }
    sqlite3_free(error);

    std::string json;
    try {
        Json::Value root;
        Json::Value data;
        for (const std::string& row : m_Rows) {
            // Each row goes in as a JSON string holding the row's own styled JSON text, so a
            // reader parses the data entries a second time.
            data.append(Json::Value(row));
        }
        root["data"] = data;
        json = root.toStyledString();
    } catch (const std::exception&) {
        m_Rows.clear();
        SetOutcome(kResultFailed, "result too large");
        return CAWString();
    }
    m_Rows.clear();
    // The statement ran; a bindlist that did not fit its rows is still told.
    if (!m_strBindFaultResult.empty()) {
        SetOutcome(m_strBindFaultResult.c_str(), m_strBindFaultDescription);
    } else {
        SetOutcome(kResultOk, kDescriptionOk);
    }
    m_strJson = CAWString(json.data(), json.size());
    return m_strJson;
}

// ---- CDBAdapterManager ----

CDBAdapterManager::CDBAdapterManager(INimbLangHost* aHost) : m_pHost(aHost) {}

CDBAdapterManager::~CDBAdapterManager() = default;

int CDBAdapterManager::AddAdapter(int32_t transportId, IDBAdapter* adapter) {
    // A null adapter is refused before the lock is taken.
    if (adapter == nullptr) {
        return AW_ERROR_FAILURE;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    // emplace leaves an existing entry in place, so a transportid already in use fails and the
    // temporary pointer lets go of the new adapter's reference.
    return m_Adapters.emplace(transportId, CAWAutoPtr<IDBAdapter>(adapter)).second
               ? AW_OK
               : AW_ERROR_FAILURE;
}

CAWAutoPtr<IDBAdapter> CDBAdapterManager::FindAdapter(int32_t transportId) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    auto it = m_Adapters.find(transportId);
    // The caller receives its own reference, so the adapter outlives a later RemoveAdapter while
    // the caller still uses it.
    return it == m_Adapters.end() ? CAWAutoPtr<IDBAdapter>() : it->second;
}

CAWAutoPtr<IDBAdapter> CDBAdapterManager::RemoveAdapter(int32_t transportId) {
    // The map's reference is dropped under the lock while this one survives, so the adapter's last
    // release, and with it the closing of its connection, happens in the caller after the lock is
    // gone.
    CAWAutoPtr<IDBAdapter> adapter;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    auto it = m_Adapters.find(transportId);
    if (it != m_Adapters.end()) {
        adapter = it->second;
        m_Adapters.erase(it);
    }
    return adapter;
}

int CDBAdapterManager::SendResponse(int64_t sessionId, const CAWString& transportId,
                                    const CAWString& result, const CAWString& description,
                                    const CAWString& eventData, uint64_t objectId) {
    // Without a host nothing is sent and the call fails.
    if (m_pHost == nullptr) {
        return AW_ERROR_FAILURE;
    }
    XMLParams params;
    params.AddParam("result", result);
    params.AddParam("description", description);
    params.AddParam("eventdata", eventData);
    params.AddParam("transportid", transportId);
    // db.response carries no payload beyond its parameters, so an empty message block goes with
    // it.
    CAWMessageBlock empty(static_cast<size_t>(0));
    return m_pHost->PostXmlEvent(sessionId, objectId, "db.response", &params, &empty);
}

void CDBAdapterManager::SetHome(const std::string& home) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    m_strHome = home;
}

bool CDBAdapterManager::ResolveDBPath(const std::string& dbName, std::string& path) {
    // Both names pass through unconfined; SQLite treats ":memory:" as an in-memory database and an
    // empty name as a private temporary one.
    if (dbName.empty() || dbName == ":memory:") {
        path = dbName;
        return true;
    }
    std::string homeText;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        if (m_strHome.empty()) {
            // The home is set on first use from the binary's home unless SetHome gave one before.
            m_strHome = GetBinHomePath().GetRawData();
        }
        homeText = m_strHome;
    }
    // An empty path from AWConfinePath counts as a refusal.
    path = AWConfinePath(homeText, dbName);
    return !path.empty();
}

int CDBAdapterManager::Open(int64_t sessionId, uint64_t objectId, XMLParams* params) {
    const XMLParams none;
    const XMLParams& in = params ? *params : none;
    // "username", "dbserver" and "password" mean nothing to SQLite and are
    // left unread.
    const CAWString dbName = in.GetParam("dbname");
    const CAWString transportText = in.GetParam("transportid");
    const CAWString dbType = in.GetParam("dbtype");

    // Each early exit answers the page and still returns AW_OK: the outcome travels in the
    // response, not in the return value.
    if (dbType != "sqlite") {
        CAWString description("can not support db type =");
        description += dbType;
        SendResponse(sessionId, transportText, "1", description, CAWString(), objectId);
        return AW_OK;
    }
    int32_t transportId = 0;
    if (!ParseTransportId(transportText, transportId)) {
        SendResponse(sessionId, transportText, kResultFailed, "invalid transportid", CAWString(),
                     objectId);
        return AW_OK;
    }
    std::string path;
    if (!ResolveDBPath(dbName.GetRawData(), path)) {
        AW_ERROR_TRACE(
            "db.Open: database path outside the project home refused, dbname=" << dbName);
        SendResponse(sessionId, transportText, kResultFailed,
                     "database path outside the project home", CAWString(), objectId);
        return AW_OK;
    }

    // The local pointer holds one reference; a successful AddAdapter takes a second, and a failed
    // open leaves the adapter to be freed when this pointer goes.
    CAWAutoPtr<IDBAdapter> adapter(new CDBSqliteAdaptor(CAWString(path.data(), path.size())));
    CAWString result;
    CAWString description;
    int rc;
    {
        // Holding the call lock across Open and both getters keeps another thread's call from
        // replacing the outcome before it is read.
        CAWMutexGuardT<CAWMutexThread> guard(adapter->GetCallLock());
        rc = adapter->Open();
        result = adapter->GetResult();
        description = adapter->GetDescription();
    }
    if (rc == AW_OK && AddAdapter(transportId, adapter.Get()) != AW_OK) {
        // The database already filed under this transportid stays; the new
        // connection goes with its last reference.
        adapter->Close();
        result = kResultFailed;
        description = "transportid already in use";
    }
    SendResponse(sessionId, transportText, result, description, CAWString(), objectId);
    return AW_OK;
}

int CDBAdapterManager::Close(int64_t sessionId, uint64_t objectId, XMLParams* params) {
    // An unreadable or unknown transportid still gets a success answer, so closing twice does no
    // harm.
    const CAWString transportText = params ? params->GetParam("transportid") : CAWString();
    int32_t transportId = 0;
    if (ParseTransportId(transportText, transportId)) {
        CAWAutoPtr<IDBAdapter> adapter = RemoveAdapter(transportId);
        if (adapter.Get() != nullptr) {
            // Close runs after RemoveAdapter has released the manager's lock, so only the
            // adapter's own lock is taken here.
            adapter->Close();
        }
    }
    SendResponse(sessionId, transportText, kResultOk, kDescriptionOk, CAWString(), objectId);
    return AW_OK;
}

int CDBAdapterManager::ExecSql(int64_t sessionId, uint64_t objectId, XMLParams* params) {
    const XMLParams none;
    const XMLParams& in = params ? *params : none;
    const CAWString sql = in.GetParam("stringsql");
    const CAWString transportText = in.GetParam("transportid");
    const CAWString bindList = in.GetParam("bindlist");

    int32_t transportId = 0;
    CAWAutoPtr<IDBAdapter> adapter;
    if (ParseTransportId(transportText, transportId)) {
        // Between this lookup and the statement another thread may close the adapter; its ExecSql
        // then answers "database not open".
        adapter = FindAdapter(transportId);
    }
    if (adapter.Get() == nullptr) {
        // Answered, so that a page waiting for "db.response" is not left waiting.
        SendResponse(sessionId, transportText, kResultFailed,
                     "no database open under this transportid", CAWString(), objectId);
        return AW_OK;
    }
    CAWString json;
    CAWString result;
    CAWString description;
    {
        CAWMutexGuardT<CAWMutexThread> guard(adapter->GetCallLock());
        json = adapter->ExecSql(sql, bindList);
        result = adapter->GetResult();
        description = adapter->GetDescription();
    }
    SendResponse(sessionId, transportText, result, description, json, objectId);
    return AW_OK;
}

// ---- the host functions ----

int CNimbLang::HandleDBOpen(int64_t sessionId, uint64_t objectId, const CAWString&,
                            XMLParams* params, CAWMessageBlock*) {
    // The method name and message block are unused; all three handlers only read the XML
    // parameters.
    return GetDBManager().Open(sessionId, objectId, params);
}

int CNimbLang::HandleDBClose(int64_t sessionId, uint64_t objectId, const CAWString&,
                             XMLParams* params, CAWMessageBlock*) {
    return GetDBManager().Close(sessionId, objectId, params);
}

int CNimbLang::HandleDBExecSql(int64_t sessionId, uint64_t objectId, const CAWString&,
                               XMLParams* params, CAWMessageBlock*) {
    return GetDBManager().ExecSql(sessionId, objectId, params);
}
