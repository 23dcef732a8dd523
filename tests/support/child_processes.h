#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace test {

// Pids of this process's own children that run `executable` (the same program started by other
// tests that run beside this one is not among them).
inline QList<pid_t> ownChildren(const QString& executable) {
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks, so read from its closing bracket.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toInt() != ::getpid())
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).canonicalFilePath() != wanted)
            continue;
        pids << pid;
    }
    return pids;
}

// Kills this process's own children that run `executable`. Returns how many were killed.
inline int killOwnChildren(const QString& executable) {
    int killed = 0;
    for (const pid_t pid : ownChildren(executable))
        if (::kill(pid, SIGKILL) == 0)
            ++killed;
    return killed;
}

} // namespace test

namespace test {

// Whether process `pid` holds the listening TCP socket on 127.0.0.1:`port` (and not some other
// program that took the port first).
inline bool processListensOn(qint64 pid, quint16 port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QByteArray inode;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() > 9 && fields[1] == local && fields[3] == "0A")
            inode = fields[9];
    }
    if (inode.isEmpty())
        return false;
    const QString wanted = QStringLiteral("socket:[%1]").arg(QString::fromLatin1(inode));
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget().endsWith(wanted) || QFile::symLinkTarget(fd.filePath()) == wanted)
            return true;
    return false;
}

} // namespace test
