#include "sha256.h"

#include <QCryptographicHash>
#include <optional>

#ifdef Q_OS_WIN
// Both MSVC's and MinGW-w64's windows.h define min and max as macros unless told not to.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Older SDK headers declare these only for Windows 8 targets; the values are the system's own and
// Windows 7 with KB2533623 honours them too. Defined only where missing, so MSVC's and MinGW-w64's
// headers both compile this.
#ifndef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif
#else
#include <QLibrary>
#endif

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
            // The digest decides whether a downloaded installer runs, in a program that usually has
            // administrator rights: the library comes from the program's own folder only (and what
            // it loads from there or System32), never from the current folder or PATH, where
            // another user may have left a file of that name. Nothing found: Qt's digest.
            HMODULE library =
                LoadLibraryExW(L"libcrypto-3-x64.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (!library)
                return std::nullopt;
            // GetProcAddress returns FARPROC; through void* the casts read the same with both compilers.
            const auto resolve = [library](const char* name) {
                return reinterpret_cast<void*>(GetProcAddress(library, name));
            };
#else
            QLibrary library(QStringLiteral("crypto"), 3);
            const auto resolve = [&library](const char* name) {
                return reinterpret_cast<void*>(library.resolve(name));
            };
#endif
            OpenSslDigest d;
            d.newContext = reinterpret_cast<NewContext>(resolve("EVP_MD_CTX_new"));
            d.freeContext = reinterpret_cast<FreeContext>(resolve("EVP_MD_CTX_free"));
            d.sha256 = reinterpret_cast<Sha256Method>(resolve("EVP_sha256"));
            d.init = reinterpret_cast<Init>(resolve("EVP_DigestInit_ex"));
            d.update = reinterpret_cast<Update>(resolve("EVP_DigestUpdate"));
            d.final = reinterpret_cast<Final>(resolve("EVP_DigestFinal_ex"));
            if (!d.newContext || !d.freeContext || !d.sha256 || !d.init || !d.update || !d.final)
                return std::nullopt;
            return d; // the library stays loaded for the rest of the run
        }();
        return digest ? &*digest : nullptr;
    }
};

} // namespace

// OpenSSL where the system has it (hardware SHA instructions: an installer is hashed as fast as
// it downloads), else Qt's own.
struct Sha256::State {
    const OpenSslDigest* openssl;
    void* context = nullptr;
    std::optional<QCryptographicHash> qt;

    explicit State(Engine engine) : openssl(engine == Engine::Fastest ? OpenSslDigest::get() : nullptr) {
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

Sha256::Sha256(Engine engine) : m_state(std::make_unique<State>(engine)) {}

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
