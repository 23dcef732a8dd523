#pragma once

#include <QFile>
#include <QString>

// The core's log: level filter, optional timestamps, written to the configured file or stderr.
class CoreLog {
public:
    enum Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };

    static CoreLog& instance();
    static bool parseLevel(const QString& name, Level* level);

    void configure(Level level, bool timestamp, bool disabled);
    // Opens (and truncates) the log file; returns an error text or an empty string.
    QString openFile(const QString& path);

    void write(Level level, const QString& text);
    void trace(const QString& text) { write(Trace, text); }
    void debug(const QString& text) { write(Debug, text); }
    void info(const QString& text) { write(Info, text); }
    void warn(const QString& text) { write(Warn, text); }
    void error(const QString& text) { write(Error, text); }

    // Writes a raw line to the log file (if any) regardless of level; used for fatal start-up lines.
    void rawToFile(const QString& line);

private:
    Level m_level = Info;
    bool m_timestamp = false;
    bool m_disabled = false;
    QFile m_file;
};
