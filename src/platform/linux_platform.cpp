/*
 * Answers the platform questions on Linux from small text files, the /proc folder and environment
 * variables instead of running child programs. Process listing feeds both the name list and the
 * killing of processes, which sends the signal first and then polls /proc until the processes are
 * gone. Apart from that polling, the coroutines here finish without suspending. Failures come back
 * as empty values, except for the autostart entry, whose failures are thrown as UserError.
 */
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
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// One entry of a /proc scan; the owner is kept so that killProcesses can leave other users'
// processes alone.
struct ProcessInfo {
    pid_t pid;
    uint ownerId;
    QString imageName;
};

// Gives an empty string both for an unreadable file and for an empty one, so callers treat the two
// alike. Anything beyond 64 KiB is cut off.
QString readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(64 * 1024));
}

// Image name as the executable's file name; the kernel's short name when the link is unreadable
// (processes of other users).
QString imageNameOf(const QByteArray& procDir) {
    char target[4096];
    // readlink does not add a terminating zero, so the returned length has to bound the copy
    // below.
    const ssize_t length = ::readlink((procDir + "/exe").constData(), target, sizeof target);
    if (length > 0) {
        QString path = QFile::decodeName(QByteArray(target, length));
        // The kernel adds this 10-character suffix once the executable file was removed or
        // replaced while running. Left in place, "app (deleted)" would not match the image name
        // "app".
        if (path.endsWith(QLatin1String(" (deleted)")))
            path.chop(10);
        // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole text.
        return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }
    // comm ends in a newline, hence the trim. The kernel cuts this name to 15 characters, so a
    // longer file name does not match it in full.
    return readSmallFile(QFile::decodeName(procDir + "/comm")).trimmed();
}

// Straight system calls: the game scan lists every process every few seconds while connected.
QList<ProcessInfo> listProcesses() {
    QList<ProcessInfo> result;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return result;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps entries that are a whole positive number: "self" has no digits to parse, and "12x"
        // leaves text behind the number.
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        const QByteArray dir = QByteArray("/proc/") + entry->d_name;
        const QString name = imageNameOf(dir);
        struct stat info {};
        // A process can end between readdir and these calls; it is then left out instead of
        // failing the whole scan.
        if (name.isEmpty() || ::stat(dir.constData(), &info) != 0)
            continue; // gone meanwhile
        result.append(ProcessInfo{pid_t(pid), info.st_uid, name});
    }
    ::closedir(proc);
    return result;
}

// Tells whether a process has stopped running, which includes having no readable stat file any
// more.
bool isGone(pid_t pid) {
    const QString stat = readSmallFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return true;
    // A killed child of ours stays a zombie until it is reaped; it no longer runs.
    const qsizetype close = stat.lastIndexOf(QLatin1Char(')'));
    // The name in parentheses may itself hold spaces or a closing parenthesis, so the search runs
    // from the end. In "12 (a) b) Z 1" the last one is followed by a space and then the state
    // letter, hence close + 2.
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
    // A readable /proc lists at least this process, so an empty list means the scan failed.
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
    // imageName is a reference, and it is read in this loop alone, before the first suspension
    // below; a later use would depend on the caller keeping the string alive.
    for (const ProcessInfo& p : listProcesses()) {
        // The comparison is exact and case-sensitive. Skipping our own pid keeps the program from
        // ending itself when it shares the name.
        if (p.pid == self || p.ownerId != me || p.imageName != imageName)
            continue;
        // A process that could not be signalled is not waited for, as it would use up the whole
        // time limit.
        if (::kill(p.pid, SIGKILL) == 0)
            killed << p.pid;
    }
    // Like taskkill, return once they are gone, so the caller can reuse their ports and files.
    for (int waited = 0; waited < 2000 && !killed.isEmpty(); waited += 20) {
        // Up to 100 rounds of 20 ms give about two seconds; after that the method returns even if
        // a process is still there.
        killed.removeIf(isGone);
        if (!killed.isEmpty())
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
}

// An unset variable and an empty one both read as empty here, and both lead to the folder below
// the home directory.
QString LinuxPlatform::autostartEntryPath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QLatin1String("/.config");
    return config + QLatin1String("/autostart/torvex.desktop");
}

// Each failure goes through the lambda, which throws, so the code after a fail call runs on
// success alone.
QCoro::Task<> LinuxPlatform::registerAutostart(const QString& executable) {
    const QString path = autostartEntryPath();
    const auto fail = [](const QString& why) {
        throw UserError(QStringLiteral("Не удалось включить автозапуск: ") + why);
    };
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        fail(QStringLiteral("cannot create ") + QFileInfo(path).absolutePath());
    // The text goes to a temporary file that commit moves into place, so a failure leaves an
    // earlier entry as it was.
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
    // The result is not tested here because QSaveFile remembers a write error and makes commit
    // return false.
    file.write(entry.toUtf8());
    if (!file.commit())
        fail(file.errorString());
    // This keyword makes the function a coroutine, so that a thrown UserError reaches the caller
    // when it awaits the task.
    co_return;
}

bool LinuxPlatform::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

QCoro::Task<std::optional<QString>> LinuxPlatform::nativePhoneHost() { co_return std::nullopt; }

QString LinuxPlatform::hostName() const { return QSysInfo::machineHostName(); }

QString LinuxPlatform::osVersion() const { return QSysInfo::prettyProductName(); }

// Qt builds this path from the organization and application names, so they must be set before the
// first call.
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
