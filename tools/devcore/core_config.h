#pragma once

#include "core_log.h"
#include "route_match.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <stdexcept>
#include <vector>

// A document the core refuses; the text says what and where.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit ConfigError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// A document the core decodes but cannot start: what box.New or Start refuses. The text is the
// whole message, without the "decode config at" prefix of a decoding failure.
class StartError : public ConfigError {
public:
    using ConfigError::ConfigError;
};

struct InboundConfig {
    QString type, tag, listen;
    int listenPort = 0;
    QList<QPair<QString, QString>> users; // username, password
};

struct OutboundConfig {
    QString type, tag;
    // socks / http
    QString server;
    int serverPort = 0;
    QString username, password, detour;
    // selector / urltest
    QStringList members;
    QString defaultMember;
    QUrl url;
    std::chrono::milliseconds interval{std::chrono::minutes(3)};
    int tolerance = 50;
    bool interruptExisting = false;

    bool isGroup() const { return type == QLatin1String("selector") || type == QLatin1String("urltest"); }
    // Types this core only pretends to speak; they follow the conditions file.
    bool isSimulated() const;
};

// "experimental"."cache_file": where selector choices are kept across runs.
struct CacheFileOptions {
    bool enabled = false;
    QString path; // relative paths are taken from the working directory (-D)
    QString cacheId;
};

struct CoreConfig {
    CoreLog::Level logLevel = CoreLog::Info;
    bool logTimestamp = false;
    bool logDisabled = false;
    QString logOutput;

    std::vector<InboundConfig> inbounds;
    std::vector<OutboundConfig> outbounds;
    std::vector<RouteRule> rules;
    QString finalOutbound;

    QString controllerHost;
    int controllerPort = 0;
    QString secret;
    bool controllerEnabled = false;

    CacheFileOptions cacheFile;

    const OutboundConfig* outbound(const QString& tag) const;
};

// Parses and checks a document; relative rule-set paths are taken from the current directory.
// Throws ConfigError.
CoreConfig parseCoreConfig(const QByteArray& text);

// Go-style durations: "1m", "30s", "1m30s", "500ms", "1.5h".
std::optional<std::chrono::milliseconds> parseDuration(const QString& text);

QString outboundDisplayType(const QString& type);
