/*
 * Picks the default gateway out of the kernel's routing table text and builds the Exec line of a
 * desktop entry. Both functions work on strings alone, so the caller reads and writes the files.
 */
#include "linux_parsers.h"

#include <QRegularExpression>
#include <QStringList>

namespace linuxsys {

std::optional<QString> parseDefaultGateway(const QString& procNetRoute) {
    static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
    constexpr unsigned routeUp = 0x1;
    constexpr unsigned routeGateway = 0x2;
    std::optional<QString> best;
    qint64 bestMetric = 0;
    const QStringList lines = procNetRoute.split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i) { // first line is the header
        const QStringList f = lines[i].trimmed().split(blanks, Qt::SkipEmptyParts);
        // The mask in field 7 is the last one needed; this also drops the empty piece after the
        // final newline.
        if (f.size() < 8)
            continue;
        bool ok = true;
        const quint32 destination = f[1].toUInt(&ok, 16);
        // toUInt gives 0 on a parse error, which would pass for the default destination, so ok has
        // to be checked too.
        if (!ok || destination != 0)
            continue;
        const quint32 mask = f[7].toUInt(&ok, 16);
        if (!ok || mask != 0)
            continue;
        const unsigned flags = f[3].toUInt(&ok, 16);
        if (!ok || (flags & routeUp) == 0 || (flags & routeGateway) == 0)
            continue;
        const quint32 gatewayLittleEndian = f[2].toUInt(&ok, 16);
        if (!ok || gatewayLittleEndian == 0)
            continue;
        const qint64 metric = f[6].toLongLong(&ok);
        if (!ok)
            continue;
        // The kernel prints the network-order address as a native (little-endian) word.
        const QString address = QStringLiteral("%1.%2.%3.%4")
                                    .arg(gatewayLittleEndian & 0xff)
                                    .arg((gatewayLittleEndian >> 8) & 0xff)
                                    .arg((gatewayLittleEndian >> 16) & 0xff)
                                    .arg(gatewayLittleEndian >> 24);
        // Without the test for an empty best, the starting metric of 0 would reject a first route
        // with metric 100.
        if (!best || metric < bestMetric) {
            best = address;
            bestMetric = metric;
        }
    }
    return best;
}

QString autostartExecLine(const QString& executable) {
    // Desktop entry quoting: inside double quotes, escape " ` $ and \ with a backslash; a literal
    // percent sign is written twice.
    QString quoted;
    // For example /opt/a$b/50% becomes Exec="/opt/a\$b/50%%" --autostart.
    for (const QChar c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return QStringLiteral("Exec=\"") + quoted + QStringLiteral("\" --autostart");
}

} // namespace linuxsys
