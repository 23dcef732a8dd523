#pragma once

#include "common/user_error.h"
#include "platform/platform.h"
#include "platform/system_events.h"

#include <QTemporaryDir>
#include <QUrl>

namespace test {

// A scriptable platform whose directories live in a temporary folder.
class FakePlatform : public Platform {
public:
    FakePlatform() : m_appData(m_root.path() + "/appdata"), m_localData(m_root.path() + "/local") {}

    std::optional<QString> machineGuidValue;
    std::optional<QString> gateway;
    QStringList processNames;
    std::optional<QString> autostartFailure; // registerAutostart throws with this text
    QStringList autostartCalls;
    QStringList killed;
    QList<QUrl> openedUrls;
    QString suffix; // the executable suffix it reports
    // The system's wake-ups and network changes: a test emits them by hand.
    SystemEvents events;

    // Copies: QCoro 0.8 moves from a non-const lvalue given to co_return, members included.
    QCoro::Task<std::optional<QString>> machineGuid() override { co_return std::optional<QString>(machineGuidValue); }
    QCoro::Task<std::optional<QString>> defaultGateway() override { co_return std::optional<QString>(gateway); }
    QCoro::Task<std::optional<QStringList>> runningProcessNames() override {
        co_return std::optional<QStringList>(processNames);
    }
    QCoro::Task<> killProcesses(const QString& imageName) override {
        killed << imageName;
        co_return;
    }
    QCoro::Task<> registerAutostart(const QString& executable) override {
        autostartCalls << executable;
        if (autostartFailure)
            throw UserError(*autostartFailure);
        co_return;
    }
    bool openUrl(const QUrl& url) override {
        openedUrls << url;
        return true;
    }
    QCoro::Task<std::optional<QString>> nativePhoneHost() override { co_return std::nullopt; }
    QString hostName() const override { return QStringLiteral("test-host"); }
    QString osVersion() const override { return QStringLiteral("Test OS 1"); }
    QString appDataDir() const override { return m_appData; }
    QString localDataDir() const override { return m_localData; }
    QString executableSuffix() const override { return suffix; }
    SystemEvents& systemEvents() override { return events; }

private:
    QTemporaryDir m_root;
    QString m_appData;
    QString m_localData;
};

} // namespace test
