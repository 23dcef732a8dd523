/*
 * Checks the cache file's options and keeps selector choices in a JSON document shaped {cache id:
 * {"selected": {group: member}}}. The constructor reads the file once into m_document;
 * loadSelected() answers from that copy, while storeSelected() changes it and rewrites the whole
 * file. When the cache is disabled the file is not touched and both return empty.
 */
#include "cache_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

using nlohmann::json;

namespace {

constexpr const char* kSelected = "selected";

// `what` continues the field path: ".path: expected a string" becomes
// "experimental.cache_file.path: expected a string".
[[noreturn]] void fail(const QString& what) {
    throw ConfigError(QStringLiteral("experimental.cache_file") + what);
}

} // namespace

CacheFileOptions parseCacheFileOptions(const json& object) {
    if (!object.is_object())
        fail(QStringLiteral(": expected an object"));
    CacheFileOptions options;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const QString where = QStringLiteral(".") + QString::fromStdString(key);
        // Null counts as not set. This comes before the name check, so a null under an unknown key
        // passes too.
        if (it->is_null())
            continue;
        // Only "enabled" is kept from this group; the other two are checked for type and dropped.
        // "rdrc_timeout" below is likewise only checked to be a string.
        if (key == "enabled" || key == "store_fakeip" || key == "store_rdrc") {
            if (!it->is_boolean())
                fail(where + QStringLiteral(": expected a boolean"));
            if (key == "enabled")
                options.enabled = it->get<bool>();
        } else if (key == "path" || key == "cache_id" || key == "rdrc_timeout") {
            if (!it->is_string())
                fail(where + QStringLiteral(": expected a string"));
            if (key == "path")
                options.path = QString::fromStdString(it->get<std::string>());
            else if (key == "cache_id")
                options.cacheId = QString::fromStdString(it->get<std::string>());
        } else {
            fail(QStringLiteral(": unknown field \"%1\"").arg(QString::fromStdString(key)));
        }
    }
    return options;
}

CacheFile::CacheFile(const CacheFileOptions& options)
    : m_enabled(options.enabled),
      // The real core resolves a relative path against its working directory (-D).
      m_path(QDir::current().absoluteFilePath(options.path.isEmpty() ? QStringLiteral("cache.db")
                                                                     : options.path)),
      m_bucket(options.cacheId.toStdString()) {
    if (!m_enabled)
        return;
    // Opened (and made) at start, as the real core opens its database: a folder that is not
    // there fails the start.
    QFile file(m_path);
    // ReadWrite creates a missing file but not a missing folder. The failure is only recorded, so
    // the caller has to look at openError().
    if (!file.open(QIODevice::ReadWrite)) {
        m_openError = QStringLiteral("open %1: %2").arg(m_path, file.errorString());
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = file.readAll();
    // With exceptions off, bad input gives a discarded value. A file just created is empty and
    // ends up here too, leaving m_document an empty object.
    json document = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!document.is_discarded() && document.is_object())
        m_document = std::move(document);
}

QString CacheFile::loadSelected(const QString& group) const {
    if (!m_enabled)
        return {};
    // find() and a type check at each level, because the file may hold any JSON and operator[] on
    // a const object must not be used with a missing key.
    const auto bucket = m_document.find(m_bucket);
    if (bucket == m_document.end() || !bucket->is_object())
        return {};
    const auto selected = bucket->find(kSelected);
    if (selected == bucket->end() || !selected->is_object())
        return {};
    const auto member = selected->find(group.toStdString());
    if (member == selected->end() || !member->is_string())
        return {};
    return QString::fromStdString(member->get<std::string>());
}

QString CacheFile::storeSelected(const QString& group, const QString& member) {
    if (!m_enabled)
        return {};
    // operator[] adds a missing key as null; the check then turns null, or a value of another
    // type, into an object that can be indexed by name.
    json& bucket = m_document[m_bucket];
    if (!bucket.is_object())
        bucket = json::object();
    json& selected = bucket[kSelected];
    if (!selected.is_object())
        selected = json::object();
    selected[group.toStdString()] = member.toStdString();

    // The new text goes to a temporary file that commit() renames over the old one, so a failed
    // store leaves the old file whole. m_document has already changed by then, and loadSelected()
    // returns the new member even so.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result needs no check here: QSaveFile remembers a write error and commit() then fails.
    file.write(QByteArray::fromStdString(m_document.dump()));
    if (!file.commit())
        return file.errorString();
    return {};
}
