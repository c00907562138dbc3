// Shared by the HTTP request and WebSocket client tests of the host: Python
// peers (http.server and websockets, plain or TLS with a test CA made by
// openssl), a reactor thread to call the managers on (their time limits live
// in the calling thread's timer queue) and the recording host.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../httpweave/PythonPeers.h"
#include "RecordingHost.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

namespace peers {

using namespace httptest;

inline const char* kHttpServer = R"(import http.server, json, ssl, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        if self.path.startswith('/slow'):
            time.sleep(4)
        if self.path.startswith('/big'):
            data = b'z' * 2000000
        else:
            data = json.dumps({'method': self.command, 'path': self.path, 'body': body.decode(),
                               'auth': self.headers.get('Authorization') or ''}).encode()
        self.send_response(201 if self.path.startswith('/created') else 200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.handle_error = lambda *a: None
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

inline const char* kWsServer = R"(import asyncio, ssl, sys, websockets
async def handler(ws, path=None):
    await ws.send('{"hello": "' + ws.path + '", "auth": "' + (ws.request_headers.get('Authorization') or '-') + '"}')
    async for m in ws:
        if m == 'close-me':
            await ws.close(1000)
            return
        await ws.send(m)
async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, '127.0.0.1', 0, ssl=ctx) as s:
        print(s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)";

class CFnEvent : public IAWEvent {
public:
    explicit CFnEvent(std::function<long()> aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override { return m_Fn(); }

private:
    std::function<long()> m_Fn;
};

// A reactor thread of the base framework, as the engine thread is.
class CHostThread {
public:
    CHostThread() {
        CAWThreadManager* mgr = CAWThreadManager::Instance();
        mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                 CAWThreadManager::CreateNetworkReactor(), m_pThread);
    }
    bool Ok() const { return m_pThread != nullptr; }
    // Runs aFn on the thread and returns its result.
    long Run(std::function<long()> aFn) {
        return m_pThread->GetEventQueue()->SendEvent(new CFnEvent(std::move(aFn)));
    }

private:
    CAWThread* m_pThread = nullptr;
};

inline std::string Param(const SRecordedEvent& aEvent, const char* aKey) {
    return aEvent.params.GetParam(aKey).c_str();
}

}  // namespace peers
