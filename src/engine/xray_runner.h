#pragma once

#include "cdn_runner.h"

#include <QString>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <vector>

class Platform;
class QProcess;

// The auxiliary core that carries the CDN-fronted transport: keeps the provider's outbound in
// "cdn.json", wraps it in "cdn-shim.json" (a local SOCKS5 server on 46807) and runs the core on it.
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

    QString executable() const { return m_executable; }
    bool isRunning() const { return m_process != nullptr; }

    static QString defaultExecutable(const QString& executableSuffix);

private:
    QString path(const QString& name) const;

    Platform& m_platform;
    QString m_dataFolder;
    QString m_executable;
    std::chrono::milliseconds m_stopGrace;
    QProcess* m_process = nullptr;
    std::vector<QProcess*> m_starting; // started, not yet known to run
    quint64 m_epoch = 0;               // moves on with every stop
};
