#pragma once

#include <QByteArray>
#include <memory>

// A streaming SHA-256 digest. Uses OpenSSL, loaded on first use, where present (hardware SHA
// instructions: an installer is hashed as fast as it downloads), else Qt's own. On Windows OpenSSL is
// only taken from the program's own folder.
class Sha256 {
public:
    // QtOnly: Qt's digest even where OpenSSL is found (what a Windows build without the library runs).
    enum class Engine { Fastest, QtOnly };

    explicit Sha256(Engine engine = Engine::Fastest);
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qsizetype size);
    // Lower-case hexadecimal; ends the digest.
    QByteArray hexResult();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
