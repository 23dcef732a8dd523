/*
 * Log lines of the whole process pass through one shared object, which drops those below the
 * configured level and sends the rest to the opened file, or to standard error while no file is
 * open.
 */
#include "core_log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

CoreLog& CoreLog::instance() {
    static CoreLog log;
    return log;
}

bool CoreLog::parseLevel(const QString& name, Level* level) {
    // The position of a name becomes the enum value, so this list must keep the order of Level:
    // "warn" sits at 3, which is Warn.
    static const QStringList names = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
    const int index = names.indexOf(name);
    if (index < 0)
        return false;
    *level = static_cast<Level>(index);
    return true;
}

void CoreLog::configure(Level level, bool timestamp, bool disabled) {
    m_level = level;
    m_timestamp = timestamp;
    m_disabled = disabled;
}

QString CoreLog::openFile(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return QStringLiteral("open log file %1: %2").arg(path, m_file.errorString());
    return {};
}

void CoreLog::write(Level level, const QString& text) {
    if (m_disabled || level < m_level)
        return;
    static const char* const labels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
    QString line = QString::fromLatin1(labels[level]) + QLatin1Char(' ') + text;
    if (m_timestamp)
        line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + line;
    if (m_file.isOpen()) {
        m_file.write(line.toUtf8() + '\n');
        // Flushing each line keeps it even when the process ends through std::_Exit, which runs no
        // destructors.
        m_file.flush();
    } else {
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        std::fflush(stderr);
    }
}

void CoreLog::rawToFile(const QString& line) {
    // With no file there is nothing to do: fatal() has already printed the line to standard error.
    if (!m_file.isOpen())
        return;
    m_file.write(line.toUtf8() + '\n');
    m_file.flush();
}
