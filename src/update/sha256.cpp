#include "sha256.h"

#include <QCryptographicHash>
#include <QLibrary>
#include <optional>

namespace {

// OpenSSL's digest, loaded on the first installer download rather than at start: linking it
// kept the library's pages resident in a program that hashes one file an hour at most.
struct OpenSslDigest {
    using NewContext = void* (*)();
    using FreeContext = void (*)(void*);
    using Sha256Method = const void* (*)();
    using Init = int (*)(void*, const void*, void*);
    using Update = int (*)(void*, const void*, size_t);
    using Final = int (*)(void*, unsigned char*, unsigned int*);

    NewContext newContext = nullptr;
    FreeContext freeContext = nullptr;
    Sha256Method sha256 = nullptr;
    Init init = nullptr;
    Update update = nullptr;
    Final final = nullptr;

    static const OpenSslDigest* get() {
        static const std::optional<OpenSslDigest> digest = []() -> std::optional<OpenSslDigest> {
#ifdef Q_OS_WIN
            QLibrary library(QStringLiteral("libcrypto-3-x64"));
#else
            QLibrary library(QStringLiteral("crypto"), 3);
#endif
            OpenSslDigest d;
            d.newContext = reinterpret_cast<NewContext>(library.resolve("EVP_MD_CTX_new"));
            d.freeContext = reinterpret_cast<FreeContext>(library.resolve("EVP_MD_CTX_free"));
            d.sha256 = reinterpret_cast<Sha256Method>(library.resolve("EVP_sha256"));
            d.init = reinterpret_cast<Init>(library.resolve("EVP_DigestInit_ex"));
            d.update = reinterpret_cast<Update>(library.resolve("EVP_DigestUpdate"));
            d.final = reinterpret_cast<Final>(library.resolve("EVP_DigestFinal_ex"));
            if (!d.newContext || !d.freeContext || !d.sha256 || !d.init || !d.update || !d.final)
                return std::nullopt;
            return d; // the library stays loaded: QLibrary does not unload on destruction
        }();
        return digest ? &*digest : nullptr;
    }
};

} // namespace

// OpenSSL where the system has it (hardware SHA instructions: an installer is hashed as fast as
// it downloads), else Qt's own.
struct Sha256::State {
    const OpenSslDigest* openssl = OpenSslDigest::get();
    void* context = nullptr;
    std::optional<QCryptographicHash> qt;

    State() {
        if (openssl && (context = openssl->newContext()) &&
            openssl->init(context, openssl->sha256(), nullptr) == 1)
            return;
        if (context)
            openssl->freeContext(context);
        context = nullptr;
        qt.emplace(QCryptographicHash::Sha256);
    }
    ~State() {
        if (context)
            openssl->freeContext(context);
    }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::addData(const char* data, qsizetype size) {
    if (m_state->qt)
        m_state->qt->addData(QByteArrayView(data, size));
    else
        m_state->openssl->update(m_state->context, data, size_t(size));
}

QByteArray Sha256::hexResult() {
    if (m_state->qt)
        return m_state->qt->result().toHex();
    unsigned char digest[64];
    unsigned int length = 0;
    m_state->openssl->final(m_state->context, digest, &length);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}
