#include "xray_runner.h"

#include "platform/child_lifetime.h"
#include "platform/command_runner.h"
#include "platform/platform.h"
#include "platform/secure_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <nlohmann/json.hpp>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

using nlohmann::ordered_json;

namespace {

constexpr int kSocksPort = 46807;

// The outbound's credentials: readable by this user only.
bool writeFile(const QString& path, const QByteArray& bytes) {
    return writePrivateFile(path, bytes);
}

QByteArray shimDocument(const ordered_json& outbound) {
    ordered_json inbound;
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = kSocksPort;
    inbound["protocol"] = "socks";
    ordered_json settings;
    settings["udp"] = false;
    settings["auth"] = "noauth";
    inbound["settings"] = settings;

    ordered_json doc;
    doc["log"] = {{"loglevel", "warning"}};
    doc["inbounds"] = ordered_json::array({inbound});
    doc["outbounds"] = ordered_json::array({outbound});
    return QByteArray::fromStdString(doc.dump());
}

} // namespace

XrayRunner::XrayRunner(Platform& platform, QString dataFolder, QString executable,
                       std::chrono::milliseconds stopGrace)
    : m_platform(platform), m_dataFolder(std::move(dataFolder)),
      m_executable(executable.isEmpty() ? defaultExecutable(platform.executableSuffix())
                                        : std::move(executable)),
      m_stopGrace(stopGrace) {}

XrayRunner::~XrayRunner() {
    // One still starting is ended too: nothing else would end it.
    if (m_process)
        m_starting.push_back(m_process);
    for (QProcess* process : m_starting) {
        process->disconnect();
        process->kill();
        process->waitForFinished(1000);
        delete process;
    }
}

QString XrayRunner::defaultExecutable(const QString& executableSuffix) {
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("core/torvex-xray") + executableSuffix);
}

QString XrayRunner::path(const QString& name) const {
    return QDir(m_dataFolder).filePath(name);
}

void XrayRunner::saveCdnOutbound(const ordered_json& document) {
    if (!document.is_object())
        return;
    const auto outbounds = document.find("outbounds");
    if (outbounds == document.end() || !outbounds->is_array())
        return;
    for (const ordered_json& outbound : *outbounds) {
        if (!outbound.is_object())
            continue;
        const auto tag = outbound.find("tag");
        if (tag != outbound.end() && tag->is_string() && tag->get<std::string>() == "cdn") {
            // A failed write keeps the older file, which is what a missing element does too.
            writeFile(path(QStringLiteral("cdn.json")), QByteArray::fromStdString(outbound.dump()));
            return;
        }
    }
}

bool XrayRunner::cdnAvailable() const {
    return QFileInfo::exists(path(QStringLiteral("cdn.json"))) && QFileInfo::exists(m_executable);
}

QCoro::Task<bool> XrayRunner::prepareCdn() {
    if (!cdnAvailable())
        co_return false;
    QFile file(path(QStringLiteral("cdn.json")));
    if (!file.open(QIODevice::ReadOnly))
        co_return false;
    const QByteArray bytes = file.readAll();
    const ordered_json outbound =
        ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (outbound.is_discarded() || !outbound.is_object())
        co_return false;
    co_return writeFile(path(QStringLiteral("cdn-shim.json")), shimDocument(outbound));
}

QCoro::Task<> XrayRunner::startCdn() {
    co_await stopCdn();
    const quint64 epoch = m_epoch;
    const QString shim = path(QStringLiteral("cdn-shim.json"));
    // Without either the main core's "CDN" outbound finds no listener and the group shows no delay.
    if (!QFileInfo::exists(m_executable) || !QFileInfo::exists(shim))
        co_return;

    auto* process = new QProcess;
    process->setProgram(m_executable);
    const QStringList arguments = {QStringLiteral("run"), QStringLiteral("-c"), shim};
    process->setArguments(arguments);
    process->setWorkingDirectory(m_dataFolder);
    // Nobody reads its output; discarding it keeps the child from blocking on a full pipe.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    endWithThisProgram(*process);

    m_starting.push_back(process);
    const bool started = co_await startConsoleProcess(*process);
    std::erase(m_starting, process);
    if (!started) {
        process->deleteLater();
        co_return;
    }
    // A stop while it started (a disconnect, or the next start): it must not stay up.
    if (m_epoch != epoch) {
        co_await stopProcess(*process, m_stopGrace);
        process->deleteLater();
        co_return;
    }

    m_process = process;
    // Its exit is not reported; the handle is only dropped.
    QObject::connect(process, &QProcess::finished, process, [this, process] {
        if (m_process == process) {
            m_process = nullptr;
            process->deleteLater();
        }
    });
}

QCoro::Task<> XrayRunner::stopCdn() {
    ++m_epoch;
    if (QProcess* process = std::exchange(m_process, nullptr)) {
        // Waiting for the exit lets the next instance bind the SOCKS port on every system.
        co_await stopProcess(*process, m_stopGrace);
        process->deleteLater();
    }
    co_await m_platform.killProcesses(QStringLiteral("torvex-xray") + m_platform.executableSuffix());
}
