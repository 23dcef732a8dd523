#include "linux_platform.h"

#include "common/user_error.h"
#include "linux_parsers.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <qcoro/qcorotimer.h>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct ProcessInfo {
    pid_t pid;
    uint ownerId;
    QString imageName;
};

QString readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(64 * 1024));
}

// Image name as the executable's file name; the kernel's short name when the link is unreadable
// (processes of other users).
QString imageNameOf(const QString& procDir) {
    QString target = QFileInfo(procDir + QLatin1String("/exe")).symLinkTarget();
    if (!target.isEmpty()) {
        if (target.endsWith(QLatin1String(" (deleted)")))
            target.chop(10);
        return QFileInfo(target).fileName();
    }
    return readSmallFile(procDir + QLatin1String("/comm")).trimmed();
}

QList<ProcessInfo> listProcesses() {
    QList<ProcessInfo> result;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        const QString dir = proc.filePath(entry);
        const QString name = imageNameOf(dir);
        if (name.isEmpty())
            continue;
        result.append(ProcessInfo{pid, QFileInfo(dir).ownerId(), name});
    }
    return result;
}

bool isGone(pid_t pid) {
    const QString stat = readSmallFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return true;
    // A killed child of ours stays a zombie until it is reaped; it no longer runs.
    const qsizetype close = stat.lastIndexOf(QLatin1Char(')'));
    return close >= 0 && stat.mid(close + 2, 1) == QLatin1String("Z");
}

} // namespace

QCoro::Task<std::optional<QString>> LinuxPlatform::machineGuid() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        const QString id = readSmallFile(QString::fromLatin1(path)).trimmed();
        if (!id.isEmpty())
            co_return id;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> LinuxPlatform::defaultGateway() {
    co_return linuxsys::parseDefaultGateway(readSmallFile(QStringLiteral("/proc/net/route")));
}

QCoro::Task<std::optional<QStringList>> LinuxPlatform::runningProcessNames() {
    const QList<ProcessInfo> processes = listProcesses();
    if (processes.isEmpty())
        co_return std::nullopt;
    QStringList names;
    for (const ProcessInfo& p : processes)
        names << p.imageName;
    co_return names;
}

QCoro::Task<> LinuxPlatform::killProcesses(const QString& imageName) {
    const uid_t me = getuid();
    const pid_t self = getpid();
    QList<pid_t> killed;
    for (const ProcessInfo& p : listProcesses()) {
        if (p.pid == self || p.ownerId != me || p.imageName != imageName)
            continue;
        if (::kill(p.pid, SIGKILL) == 0)
            killed << p.pid;
    }
    // Like taskkill, return once they are gone, so the caller can reuse their ports and files.
    for (int waited = 0; waited < 2000 && !killed.isEmpty(); waited += 20) {
        killed.removeIf(isGone);
        if (!killed.isEmpty())
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
}

QString LinuxPlatform::autostartEntryPath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QLatin1String("/.config");
    return config + QLatin1String("/autostart/torvex.desktop");
}

QCoro::Task<> LinuxPlatform::registerAutostart(const QString& executable) {
    const QString path = autostartEntryPath();
    const auto fail = [](const QString& why) {
        throw UserError(QStringLiteral("Не удалось включить автозапуск: ") + why);
    };
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        fail(QStringLiteral("cannot create ") + QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail(file.errorString());
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=TORVEX\n") +
                          linuxsys::autostartExecLine(executable) +
                          QStringLiteral("\nTerminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n"
                                         "X-GNOME-Autostart-Delay=10\n");
    file.write(entry.toUtf8());
    if (!file.commit())
        fail(file.errorString());
    co_return;
}

bool LinuxPlatform::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

QCoro::Task<std::optional<QString>> LinuxPlatform::nativePhoneHost() { co_return std::nullopt; }

QString LinuxPlatform::hostName() const { return QSysInfo::machineHostName(); }

QString LinuxPlatform::osVersion() const { return QSysInfo::prettyProductName(); }

QString LinuxPlatform::appDataDir() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString LinuxPlatform::localDataDir() const {
    // Per user: a shared /tmp would let another local user drop a link for this user's program.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QLatin1String("/.local/state");
    return state + QLatin1String("/TORVEX");
}

QString LinuxPlatform::executableSuffix() const { return QString(); }
