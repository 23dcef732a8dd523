#pragma once

#include "cdn_runner.h"

#include <QString>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <vector>

class Platform;
class QProcess;

// The auxiliary core that carries the CDN-fronted transport: keeps the provider's outbound in
// "cdn.json", wraps it in "cdn-shim.json" (a local SOCKS5 server on 46807, TCP and UDP) and runs the
// core on it. Its output goes to core/xray.log beside the main core's log; an exit it was not asked
// for is written there and marks the transport as down until the next start.
class XrayRunner : public CdnRunner {
public:
    // `dataFolder` is the application-support directory; `executable` empty means
    // core/torvex-xray<suffix> beside the program.
    XrayRunner(Platform& platform, QString dataFolder, QString executable = {},
               std::chrono::milliseconds stopGrace = std::chrono::seconds(3));
    ~XrayRunner() override;

    // Keeps the first outbound tagged "cdn" of a ".xray" document; without one the old file stays.
    void saveCdnOutbound(const nlohmann::ordered_json& document);
    // "cdn.json" exists and the executable is present.
    bool cdnAvailable() const;

    QCoro::Task<bool> prepareCdn() override;
    QCoro::Task<> startCdn() override;
    QCoro::Task<> stopCdn() override;
    bool exitedOnItsOwn() const override { return m_exited; }
    QString logTail(int tailLines) const override;

    QString executable() const { return m_executable; }
    bool isRunning() const { return m_process != nullptr; }

    static QString defaultExecutable(const QString& executableSuffix);
    // core/xray.log in the data folder; the older part is kept as xray.log.1.
    QString logPath() const;
    // The log is rotated when a write would take it past this size (1 MiB by default).
    void setLogLimit(qint64 bytes) { m_logLimit = bytes; }

private:
    QString path(const QString& name) const;
    void appendLog(const QByteArray& bytes) const;
    // An exit or a failed start while the transport was wanted.
    void noteExit(const QString& what, const QByteArray& lastOutput);

    Platform& m_platform;
    QString m_dataFolder;
    QString m_executable;
    std::chrono::milliseconds m_stopGrace;
    QProcess* m_process = nullptr;
    std::vector<QProcess*> m_starting; // started, not yet known to run
    quint64 m_epoch = 0;               // moves on with every stop
    bool m_exited = false;
    qint64 m_logLimit = 1024 * 1024;
};
