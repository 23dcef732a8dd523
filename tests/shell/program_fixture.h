#pragma once

// The real program started as a user would, in a throwaway home, against local stand-ins only.

#include "support/await.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace test {

class ProgramHome {
public:
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;
    // A program ended by force leaves its cores behind (the main one, or a relay bootstrap run
    // for a backend request); they hold the fixed ports that later tests need.
    ~ProgramHome() {
        for (qint64 pid : corePids(true))
            ::kill(pid_t(pid), SIGKILL);
        runUntil([&] { return corePids(true).isEmpty(); }, std::chrono::seconds(10));
    }
    ProgramHome() {
        // Nothing leaves the machine: every service address points at a closed local port until
        // a test starts devbackend.
        useBackend(QStringLiteral("http://127.0.0.1:9"));
    }
    QString path() const { return m_dir.path(); }
    QString settingsPath() const { return m_dir.filePath(".local/share/TORVEX/settings.json"); }
    QString appDataDir() const { return m_dir.filePath(".local/share/TORVEX"); }
    QString stateDir() const { return m_dir.filePath(".local/state/TORVEX"); }
    QString lockPath() const { return m_dir.filePath(".local/state/TORVEX/instance.lock"); }
    QString pendingLinkPath() const { return m_dir.filePath(".local/state/TORVEX/pending-link.txt"); }

    void useBackend(const QString& base) {
        QFile file(m_dir.filePath("endpoints.json"));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QJsonDocument(QJsonObject{{"ACCOUNT_API_BASE", base},
                                             {"VPN_API_BASE", base},
                                             {"VPN_WEB_BASE", base},
                                             {"UPDATE_SITE_BASE", base},
                                             {"PROBE_URL", base + "/generate_204"},
                                             {"GEO_LOOKUP_URL", base},
                                             {"VPN_SERVER_ADDRESS", "127.0.0.1"},
                                             {"RELAY_SERVER_ADDRESS", "127.0.0.1"}})
                       .toJson());
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                 "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TORVEX_ENDPOINTS", m_dir.filePath("endpoints.json"));
        // Under the sanitizers: the program ends its event loop with background requests still
        // in flight (the exit sequence does not wait for them), and their suspended coroutine
        // frames are not freed at exit; LeakSanitizer would report them. Other checks stay on.
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        return env;
    }

    QJsonObject settings() const {
        QFile f(settingsPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // Pid written into the single-instance lock; 0 when there is none.
    qint64 lockOwner() const {
        QFile f(lockPath());
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        return f.readLine().trimmed().toLongLong();
    }

    // Pids of the main cores started from this home (the core inherits the program's HOME). The
    // relay bootstrap runs the same executable on its own document ("bootstrap/config.json")
    // beside the main core while backend requests need it; that one counts only with `all`.
    QList<qint64> corePids(bool all = false) const {
        QList<qint64> pids;
        const QByteArray home = "HOME=" + path().toUtf8();
        const QByteArray mainConfig = appDataDir().toUtf8() + "/config.json";
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric)
                continue;
            if (!QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry)).endsWith("/torvex-core"))
                continue;
            QFile environ(QStringLiteral("/proc/%1/environ").arg(entry));
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(home) &&
                (all ||
                 (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(mainConfig))))
                pids << pid;
        }
        return pids;
    }

private:
    QTemporaryDir m_dir;
};

// A started program that is ended (SIGKILL) when the test leaves.
struct Program {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    Program() = default;
    Program(Program&&) = default;
    Program& operator=(Program&& other) noexcept {
        end();
        process = std::move(other.process);
        return *this;
    }
    ~Program() { end(); }
    void end() {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    }
    qint64 pid() const { return process->processId(); }
    // Waits until the process ended; returns its exit code, or -1 when it crashed or still runs.
    int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!runUntil([&] { return process->state() == QProcess::NotRunning; }, limit))
            return -1;
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }
    void signal(int number) const { ::kill(pid_t(process->processId()), number); }
};

inline Program startProgram(const ProgramHome& home, const QStringList& arguments = {}) {
    Program program;
    program.process->setProcessEnvironment(home.environment());
    program.process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    program.process->start(TORVEX_BINARY, arguments);
    EXPECT_TRUE(program.process->waitForStarted());
    return program;
}

// devbackend on a system-chosen port with the demo's accounts, invites and subscription.
class Backend {
public:
    // `edit` changes the demo's state before devbackend reads it.
    explicit Backend(const ProgramHome& home, const std::function<void(QJsonObject&)>& edit = {}) {
        const QString state = home.path() + "/backend-state.json";
        QFile::copy(TORVEX_DEMO_STATE, state);
        QFile::setPermissions(state, QFile::ReadOwner | QFile::WriteOwner);
        if (edit) {
            QFile file(state);
            file.open(QIODevice::ReadOnly);
            QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
            edit(document);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(QJsonDocument(document).toJson());
        }
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(DEVBACKEND_BINARY, {"--state", state});
        QByteArray out;
        runUntil(
            [&] {
                out += m_process.readAllStandardOutput();
                return out.contains('\n') || m_process.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(20));
        if (out.startsWith("listening "))
            m_base = QString::fromUtf8(out.mid(10).trimmed());
    }
    ~Backend() {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    QString base() const { return m_base; }

private:
    QProcess m_process;
    QString m_base;
};

// Open TCP connections from process `pid` to 127.0.0.1:`port`.
inline int connectionsTo(qint64 pid, quint16 port) {
    QSet<QByteArray> sockets;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const auto length = ::readlink(qPrintable(fds.filePath(fd)), target, sizeof target - 1);
        const QByteArray link(target, length > 0 ? length : 0);
        if (link.startsWith("socket:["))
            sockets.insert(link.mid(8, link.size() - 9));
    }
    int count = 0;
    const QByteArray remote = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // header
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() > 9 && fields[2].endsWith(remote) && fields[3] == "01" &&
                sockets.contains(fields[9]))
                ++count;
        }
    }
    return count;
}

} // namespace test
