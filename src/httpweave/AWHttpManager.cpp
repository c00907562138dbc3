/*
 * Implements the process-wide manager. Each create call first touches CAWHttpIo::Get, so the I/O
 * and callback thread pools and the timeout settings exist before any object is made, and then
 * hands off to MakeServer or MakeClient. The HTTPS server path builds a TLS server context with
 * SSL 2, SSL 3, TLS 1.0 and TLS 1.1 turned off, loads the PEM chain and the key, and checks that
 * they match. Any failure returns AW_ERROR_INVALID_ARG with the out pointer still null. The
 * manager itself is a function-local static.
 */
#include "httpweave/AWHttpManager.h"

#include "httpweave/AWHttpIo.h"

namespace awhttp {
namespace {

class CAWHttpManagerImpl : public IAWHttpManager {
public:
    AwResult CreateHttpServer(CAWAutoPtr<IAWHttpServer>& aServer) override {
        aServer = nullptr;
        CAWHttpIo::Get();
        return MakeServer(nullptr, aServer);
    }

    AwResult CreateHttpsServer(CAWAutoPtr<IAWHttpServer>& aServer, const CAWString& aCertFile,
                               const CAWString& aKeyFile) override {
        aServer = nullptr;
        CAWHttpIo::Get();
        auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
        beast::error_code ec;
        ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                             net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                             net::ssl::context::no_tlsv1_1,
                         ec);
        if (!ec) {
            ctx->use_certificate_chain_file(std::string(aCertFile.data(), aCertFile.size()), ec);
        }
        if (!ec) {
            ctx->use_private_key_file(std::string(aKeyFile.data(), aKeyFile.size()),
                                      net::ssl::context::pem, ec);
        }
        // Both files may load and still not belong together; OpenSSL's key check catches a key
        // that does not match the certificate.
        if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
            return AW_ERROR_INVALID_ARG;
        }
        return MakeServer(std::move(ctx), aServer);
    }

    AwResult CreateHttpClient(CAWAutoPtr<IAWHttpClientChannel>& aChannel,
                              const CAWString& aUrl) override {
        aChannel = nullptr;
        CAWHttpIo::Get();
        return MakeClient(std::string(aUrl.data(), aUrl.size()), aChannel);
    }

    AwResult CreateHttpsClient(CAWAutoPtr<IAWHttpClientChannel>& aChannel,
                               const CAWString& aUrl) override {
        // The URL's scheme already decides TLS in MakeClient, so the HTTPS variant has nothing to
        // add.
        return CreateHttpClient(aChannel, aUrl);
    }
};

}  // namespace
}  // namespace awhttp

IAWHttpManager* IAWHttpManager::Instance() {
    static awhttp::CAWHttpManagerImpl s_Manager;
    return &s_Manager;
}
