// Shared parts of the host object's tests: a node root for the test process
// (VORN_ROOT, set before any thread starts), a process object that hands out
// real IPC acceptors, a host whose trace lines can be read back, and the
// host-function table the host must have.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipcweave/AWIPCManager.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "libvorn/VornProcess.h"
#include "nimblang/NimbLang.h"

namespace hosttest {

namespace fs = std::filesystem;

// The test process's node root, made and named in VORN_ROOT during static
// initialisation, before any thread runs; removed at exit.
class CProcessRoot {
public:
    CProcessRoot() {
        char pattern[] = "/tmp/vorn-host-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
        if (!m_path.empty()) {
            setenv("VORN_ROOT", m_path.c_str(), 1);
            std::error_code ec;
            fs::create_directories(m_path + "/scripts", ec);
        }
    }
    ~CProcessRoot() {
        std::error_code ec;
        if (!m_path.empty()) {
            fs::remove_all(m_path, ec);
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

inline CProcessRoot& Root() {
    static CProcessRoot root;
    return root;
}

// libvorn's process object as far as the library server uses it.
class CTestProcess : public IVornProcess {
public:
    uint16_t GetShmIPCId() override { return CAWIPCManager::Instance()->GetClientId(); }
    long CreateIPCAcceptor(CAWAutoPtr<IAWIPCAcceptor>& aAcceptor) override {
        return CAWIPCManager::Instance()->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, aAcceptor);
    }
    long Run() override { return m_nRunResult; }
    const CVornProcessSettings& GetSettings() override { return m_settings; }
    const std::string& GetRecordJson() override { return m_text; }
    const std::string& GetProcessName() override { return m_text; }

    // The socket path of the library server of this process.
    std::string ServerPath() {
        return CAWShmIPCAddr(GetShmIPCId(), CNimbLang::kLibServerPort)
            .ConvertToIPCAddr()
            .GetPath()
            .GetRawData();
    }

    long m_nRunResult = 4242;

private:
    CVornProcessSettings m_settings;
    std::string m_text;
};

class CTestHost : public CNimbLang {
public:
    CTestHost(IMarkupvm& aEngine, const std::string& aHome)
        : CNimbLang(aEngine, CAWString(aHome.c_str())) {}
    ~CTestHost() override { Stop(); }

    void HostTrace(const char* aText) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_traces.emplace_back(aText);
    }
    std::vector<std::string> Traces() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_traces;
    }
    bool Traced(const std::string& aLine) {
        for (const auto& t : Traces()) {
            if (t == aLine) {
                return true;
            }
        }
        return false;
    }
    // Waits (bounded) until a trace line contains aPart.
    bool WaitTrace(const std::string& aPart, int aMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        do {
            for (const auto& t : Traces()) {
                if (t.find(aPart) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_traces;
};

// The host-function table the host must have: every name pages call, each
// with the handler it reaches (written out here, not read from the host).
inline const std::vector<std::pair<const char*, CNimbLang::Handler>> kHostFunctions = {
    {"DiscoveryTestMethod", &CNimbLang::HandleDiscoveryTestMethod},
    {"db.Open", &CNimbLang::HandleDBOpen},
    {"db.Close", &CNimbLang::HandleDBClose},
    {"db.ExecSql", &CNimbLang::HandleDBExecSql},
    {"restful.SendWebSocketText", &CNimbLang::HandleSendWebSocketText},
    {"restful.AcceptWebSocket", &CNimbLang::HandleAcceptWebSocket},
    {"restful.HttpRequest", &CNimbLang::HandleHttpRequest},
    {"restful.SendHttpResponse", &CNimbLang::HandleSendHttpResponse},
    {"restful.WebSocketClientSendText", &CNimbLang::HandleWebSocketClientSendText},
    {"restful.WebSocketClient", &CNimbLang::HandleWebSocketClient},
    {"restful.DisconnectWebSocketClient", &CNimbLang::HandleDisconnectWebSocketClient},
    {"restful.CreateWebServer", &CNimbLang::HandleCreateWebServer},
    {"restful.DestroyWebServer", &CNimbLang::HandleDestroyWebServer},
    {"ssh.SendData", &CNimbLang::HandleSendSSHData},
    {"ssh.StartClient", &CNimbLang::HandleSSHStartClient},
    {"ssh.Disconnect", &CNimbLang::HandleSSHDisconnect},
    {"netconf.SendData", &CNimbLang::HandleSendNetConfData},
    {"netconf.StartClient", &CNimbLang::HandleNetConfStartClient},
    {"netconf.Disconnect", &CNimbLang::HandleNetConfDisconnect},
    {"nimblang.PostEvent", &CNimbLang::HandleNimbLangXmlPostEvent},
    {"nimblang.PostEventToAll", &CNimbLang::HandlePostEventToAll},
};

inline bool WaitUntil(const std::function<bool()>& aCond, int aMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    for (;;) {
        if (aCond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace hosttest
