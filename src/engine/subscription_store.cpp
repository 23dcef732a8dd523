/*
 * Keeps one JSON document as a file in a given folder. Nothing is held in memory between calls, so
 * loading, saving, dating and removing all go to the disk through the same path. Loading reports
 * trouble as an empty result, while saving throws.
 */
#include "subscription_store.h"

#include "common/user_error.h"
#include "platform/secure_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

SubscriptionStore::SubscriptionStore(QString directory) : m_directory(std::move(directory)) {}

QString SubscriptionStore::filePath() const {
    return QDir(m_directory).filePath(QStringLiteral("subscription.json"));
}

std::optional<nlohmann::ordered_json> SubscriptionStore::load() const {
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // With exceptions off, malformed or empty text yields a discarded value, which the next check
    // turns into "none".
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    return doc;
}

void SubscriptionStore::save(const nlohmann::ordered_json& document) const {
    // The order matters: indexing a const object by a missing key is undefined, so presence is
    // tested first.
    if (!document.is_object() || !document.contains("outbounds") || !document["outbounds"].is_array())
        throw UserError(QStringLiteral("нет outbounds"));
    if (!makePrivateFolder(m_directory))
        throw UserError(QStringLiteral("Не удалось создать папку ") + QDir::toNativeSeparators(m_directory));
    // Replaced atomically: a crash mid-write must not destroy the last good copy. The user's servers
    // and their credentials: readable by this user only.
    QString error;
    if (!writePrivateFile(filePath(), QByteArray::fromStdString(document.dump()), &error))
        throw UserError(error);
}

std::optional<QDateTime> SubscriptionStore::modifiedAt() const {
    // Built afresh on each call because QFileInfo caches what it read.
    const QFileInfo info(filePath());
    if (!info.exists())
        return std::nullopt;
    return info.lastModified();
}

void SubscriptionStore::remove() const {
    QFile::remove(filePath());
}
