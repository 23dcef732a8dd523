#pragma once

#include <QByteArray>
#include <memory>

// A streaming SHA-256 digest. Uses the system's OpenSSL, loaded on first use, where present (hardware
// SHA instructions: an installer is hashed as fast as it downloads), else Qt's own.
class Sha256 {
public:
    Sha256();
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
