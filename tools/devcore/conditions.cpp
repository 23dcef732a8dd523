/*
 * Looks up one tag in the conditions file and turns its entry into a Condition. No variable, an
 * unreadable file, bad JSON or an unknown tag all give the defaults: not blocked, 50 ms.
 */
#include "conditions.h"

#include "core_log.h"

#include <QFile>
#include <nlohmann/json.hpp>

Condition conditionFor(const QString& tag) {
    Condition condition;
    const QString path = qEnvironmentVariable("TORVEX_DEVCORE_CONDITIONS");
    if (path.isEmpty())
        return condition;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return condition;
    const QByteArray bytes = file.readAll();
    const auto document =
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        // Usually a test rewriting the file at this moment; treat it as unset.
        CoreLog::instance().warn(QStringLiteral("conditions: %1 is not a JSON object").arg(path));
        return condition;
    }
    const auto it = document.find(tag.toStdString());
    if (it == document.end())
        return condition;
    // Fractions are cut and the result is at least 1: 2.9 gives 2, 0 gives 1. Strings other than
    // "block" keep the defaults.
    if (it->is_number()) {
        condition.delayMs = qMax(1, it->get<int>());
    } else if (it->is_string() && it->get<std::string>() == "block") {
        condition.blocked = true;
    }
    return condition;
}
