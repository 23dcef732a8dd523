#include "secure_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::WriteOther | QFileDevice::ExeOther;

// Drops every right of the group and of others; the owner's rights stay as they are. Windows
// keeps the rights the per-user folder gives (Qt would emulate these modes with new ACLs).
void narrow(const QFileInfo& entry) {
#ifdef Q_OS_UNIX
    const QFileDevice::Permissions now = entry.permissions();
    if (now & kOthers)
        QFile::setPermissions(entry.filePath(), now & ~kOthers);
#else
    Q_UNUSED(entry)
#endif
}

} // namespace

bool makePrivateFolder(const QString& path) {
    const QString folder = QDir::cleanPath(QDir(path).absolutePath());
    const QFileInfo info(folder);
    if (info.isDir()) {
        narrow(info);
        return true;
    }
#ifndef Q_OS_UNIX
    return QDir().mkpath(folder);
#else
    // Made one level at a time, each with its rights from the start: never open in between.
    const QString parent = QFileInfo(folder).path();
    if (parent != folder && !QFileInfo(parent).isDir() && !makePrivateFolder(parent))
        return false;
    if (QDir().mkdir(folder, kOwnerFolder))
        return true;
    return QFileInfo(folder).isDir(); // made by someone else meanwhile
#endif
}

bool makePrivateTree(const QString& path) {
    if (!makePrivateFolder(path))
        return false;
    QDirIterator entries(
        path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        entries.next();
        narrow(entries.fileInfo());
    }
    return true;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QString folder = QFileInfo(path).absolutePath();
    if (!makePrivateFolder(folder))
        return fail(QStringLiteral("cannot create the folder ") + QDir::toNativeSeparators(folder));
    QSaveFile file(path);
    // Unbuffered: QSaveFile misses a write that fails only when its buffer is flushed (a full disk)
    // and would replace the file with an empty one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // The new copy takes the rights of the one it replaces: set ours before it takes its place.
    if (!file.setPermissions(kOwnerFile))
        return fail(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

void restrictNewFilesToOwner() {
#ifdef Q_OS_UNIX
    ::umask(S_IRWXG | S_IRWXO);
#endif
}
