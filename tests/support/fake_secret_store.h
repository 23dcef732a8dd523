#pragma once

#include "settings/secret_store.h"

#include <QHash>
#include <qcoro/qcorotimer.h>

namespace test {

// An in-memory credential store that can be switched off or made to refuse writes.
class FakeSecretStore : public SecretStore {
public:
    bool available = true;
    bool refuseWrites = false;
    QHash<QString, QString> entries;
    int writes = 0;

    QCoro::Task<ReadResult> read(const QString& key) override {
        if (!available)
            co_return ReadResult{Status::Unavailable, {}};
        if (!entries.contains(key))
            co_return ReadResult{Status::NotFound, {}};
        co_return ReadResult{Status::Found, entries.value(key)};
    }
    // Writes wait until this is false again (a slow credential store).
    bool holdWrites = false;

    QCoro::Task<bool> write(const QString& key, const QString& value) override {
        ++writes;
        while (holdWrites)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (!available || refuseWrites)
            co_return false;
        entries.insert(key, value);
        co_return true;
    }
    QCoro::Task<bool> remove(const QString& key) override {
        if (!available)
            co_return false;
        entries.remove(key);
        co_return true;
    }
};

} // namespace test
