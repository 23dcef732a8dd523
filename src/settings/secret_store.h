#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

// Keeps secrets (the account token) in the operating system's credential store.
class SecretStore {
public:
    enum class Status { Found, NotFound, Unavailable };
    struct ReadResult {
        Status status = Status::Unavailable;
        QString value;
    };

    virtual ~SecretStore() = default;
    virtual QCoro::Task<ReadResult> read(const QString& key) = 0;
    // False when the credential store could not take it.
    virtual QCoro::Task<bool> write(const QString& key, const QString& value) = 0;
    // True when the entry is gone afterwards (also when there was none).
    virtual QCoro::Task<bool> remove(const QString& key) = 0;
};

// Windows Credential Manager, Secret Service on Linux (QtKeychain), under the service "TORVEX".
class KeychainSecretStore : public SecretStore {
public:
    QCoro::Task<ReadResult> read(const QString& key) override;
    QCoro::Task<bool> write(const QString& key, const QString& value) override;
    QCoro::Task<bool> remove(const QString& key) override;
};
