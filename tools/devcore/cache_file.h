#pragma once

#include "core_config.h"

#include <QString>
#include <nlohmann/json.hpp>

// Checks "experimental"."cache_file" as the real core decodes it (option/experimental.go,
// CacheFileOptions); throws ConfigError.
CacheFileOptions parseCacheFileOptions(const nlohmann::json& object);

// The selector choices kept across runs, as sing-box keeps them in its cache file
// (experimental/cachefile/cache.go, LoadSelected and StoreSelected): a selector starts on its
// stored member, ahead of its "default". The file is this core's own JSON, not the real bbolt
// database; anything else found at the path is taken as empty and replaced on the next store,
// as the real core removes a database it cannot open.
class CacheFile {
public:
    explicit CacheFile(const CacheFileOptions& options);

    bool enabled() const { return m_enabled; }
    // Why the file could not be opened at start, or empty.
    QString openError() const { return m_openError; }
    QString path() const { return m_path; }
    // The member stored for `group`, or empty.
    QString loadSelected(const QString& group) const;
    // Returns the failure text, or empty.
    QString storeSelected(const QString& group, const QString& member);

private:
    bool m_enabled = false;
    QString m_path;
    QString m_openError;
    std::string m_bucket; // the cache id's own part of the file
    nlohmann::json m_document = nlohmann::json::object();
};
