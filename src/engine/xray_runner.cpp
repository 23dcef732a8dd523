#include "xray_runner.h"

#include "platform/child_lifetime.h"
#include "platform/command_runner.h"
#include "platform/platform.h"
#include "platform/secure_files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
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
// What is kept of a run's latest output for the note on its exit.
constexpr qsizetype kLastOutputBytes = 4000;
constexpr int kExitNoteLines = 6;
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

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
    // The main core sends UDP here too (its "CDN" socks outbound, the "udp" selector through
    // "proxy"); without this the auxiliary core refuses UDP ASSOCIATE.
    settings["udp"] = true;
    settings["auth"] = "noauth";
    inbound["settings"] = settings;

    ordered_json doc;
    doc["log"] = {{"loglevel", "warning"}};
    doc["inbounds"] = ordered_json::array({inbound});
    doc["outbounds"] = ordered_json::array({outbound});
    return QByteArray::fromStdString(doc.dump());
}

QStringList nonBlankLines(const QByteArray& bytes) {
    QStringList lines;
    for (QString line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.trimmed().isEmpty())
            lines << line;
    }
    return lines;
}

// Appends to the log, owner-only like every file of the program. A write that would take it past
// `limit` first moves it to <log>.1 (replacing an older one), so two files at most are kept.
void appendToLog(const QString& path, qint64 limit, const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    makePrivateFolder(QFileInfo(path).path());
    const QString older = path + QStringLiteral(".1");
    if (QFileInfo(path).size() + bytes.size() > limit && QFileInfo::exists(path)) {
        QFile::remove(older);
        QFile::rename(path, older);
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, kOwnerOnly))
        return;
    if (file.permissions() & ~(kOwnerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser))
        file.setPermissions(kOwnerOnly);
    // One run's burst larger than the limit keeps only its end.
    file.write(bytes.size() > limit ? bytes.right(limit) : bytes);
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

QString XrayRunner::logPath() const {
    return path(QStringLiteral("core/xray.log"));
}

void XrayRunner::appendLog(const QByteArray& bytes) const {
    appendToLog(logPath(), m_logLimit, bytes);
}

QString XrayRunner::logTail(int tailLines) const {
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = nonBlankLines(file.readAll());
    return lines.mid(std::max<qsizetype>(0, lines.size() - tailLines)).join(QLatin1Char('\n'));
}

void XrayRunner::noteExit(const QString& what, const QByteArray& lastOutput) {
    m_exited = true;
    const QString note = QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")) +
                         QStringLiteral(" [torvex] the auxiliary core ") + what +
                         QStringLiteral(" while the CDN route was in use; the route counts as down "
                                        "until the next start");
    appendLog(note.toUtf8() + '\n');
    const QStringList lines = nonBlankLines(lastOutput);
    const QStringList last = lines.mid(std::max<qsizetype>(0, lines.size() - kExitNoteLines));
    qWarning().noquote() << note + (last.isEmpty() ? QString() : QStringLiteral(":\n  ")) +
                                last.join(QStringLiteral("\n  "));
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
    // Xray writes its log and its refusal of a document to standard output, panics to standard
    // error: both go to its log file, read as they come so the child never blocks on a full pipe.
    process->setProcessChannelMode(QProcess::MergedChannels);
    auto lastOutput = std::make_shared<QByteArray>();
    const auto take = [process, lastOutput, log = logPath(), limit = m_logLimit] {
        const QByteArray bytes = process->readAll();
        appendToLog(log, limit, bytes);
        lastOutput->append(bytes);
        if (lastOutput->size() > kLastOutputBytes)
            lastOutput->remove(0, lastOutput->size() - kLastOutputBytes);
    };
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, take);
    endWithThisProgram(*process);

    m_starting.push_back(process);
    const bool started = co_await startConsoleProcess(*process);
    std::erase(m_starting, process);
    if (!started) {
        if (m_epoch == epoch)
            noteExit(QStringLiteral("could not start (") + process->errorString() + QLatin1Char(')'), {});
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
    // An exit nobody asked for (a document the core refuses, a crash) is written to its log and
    // takes the CDN route down; a stop has already dropped the handle.
    const auto ended = [this, process, take, lastOutput] {
        if (m_process != process)
            return;
        take();
        m_process = nullptr;
        const QString how = process->exitStatus() == QProcess::CrashExit
                                ? QStringLiteral("crashed (code %1)").arg(childExitCode(*process))
                                : QStringLiteral("exited with code %1").arg(childExitCode(*process));
        noteExit(how, *lastOutput);
        process->deleteLater();
    };
    QObject::connect(process, &QProcess::finished, process, ended);
    // The start is seen by polling: a core that refused its document may be gone already.
    if (process->state() == QProcess::NotRunning)
        ended();
}

QCoro::Task<> XrayRunner::stopCdn() {
    ++m_epoch;
    m_exited = false;
    if (QProcess* process = std::exchange(m_process, nullptr)) {
        // Waiting for the exit lets the next instance bind the SOCKS port on every system.
        co_await stopProcess(*process, m_stopGrace);
        process->deleteLater();
    }
    co_await m_platform.killProcesses(QStringLiteral("torvex-xray") + m_platform.executableSuffix());
}
