#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <variant>

class Platform;
class SecretStore;
class QTimer;

// A persistent key of a fixed kind: bool, qint64, QString, or QDateTime (stored as milliseconds
// since the epoch).
template <typename T> struct SettingKey { const char* name; };

namespace keys {
inline constexpr SettingKey<QString> deviceId{"device_id"};
inline constexpr SettingKey<bool> wantConnected{"want_connected"};
inline constexpr SettingKey<bool> autoConnect{"auto_connect"};
inline constexpr SettingKey<bool> launchAtStartup{"launch_at_startup"};
inline constexpr SettingKey<bool> autostartConfigured{"autostart_configured"};
inline constexpr SettingKey<qint64> proxyPort{"proxy_port"};
inline constexpr SettingKey<QString> routeMode{"route_mode"};
inline constexpr SettingKey<QDateTime> rulesUpdated{"rules_updated"};
inline constexpr SettingKey<QString> ssToken{"ss_token"};
inline constexpr SettingKey<QDateTime> ssTokenAt{"ss_token_at"};
inline constexpr SettingKey<QString> ssEmail{"ss_email"};
inline constexpr SettingKey<QString> ssStatus{"ss_status"};
inline constexpr SettingKey<bool> ssOwner{"ss_owner"};
inline constexpr SettingKey<QString> subUrl{"sub_url"};
inline constexpr SettingKey<bool> personalSub{"personal_sub"};
inline constexpr SettingKey<QString> lanSeed{"lan_seed"};
inline constexpr SettingKey<QString> inviteCode{"invite_code"};
inline constexpr SettingKey<QString> ssoState{"sso_state"};
} // namespace keys

// The program's persistent key-value store, held in memory. Reads are synchronous; a write
// changes memory at once and is persisted in the background to "settings.json" (atomically,
// readable only by the user). The account token goes to the system's credential store and only
// falls back to the file where the system offers none.
class SettingsStore {
public:
    using Value = std::variant<bool, qint64, QString>;

    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Reads the persistent copy of `directory`. Throws when the directory cannot be used. A file
    // that cannot be parsed is renamed aside, reported on stderr and replaced by an empty store.
    static QCoro::Task<std::unique_ptr<SettingsStore>> load(QString directory, SecretStore* secrets);

    std::optional<bool> get(SettingKey<bool> key) const;
    std::optional<qint64> get(SettingKey<qint64> key) const;
    std::optional<QString> get(SettingKey<QString> key) const;
    std::optional<QDateTime> get(SettingKey<QDateTime> key) const; // local time

    void set(SettingKey<bool> key, bool value);
    void set(SettingKey<qint64> key, qint64 value);
    void set(SettingKey<QString> key, const QString& value);
    void set(SettingKey<QDateTime> key, const QDateTime& value);

    // Nullable setters: none removes the key.
    template <typename T> void setOrRemove(SettingKey<T> key, const std::optional<T>& value) {
        if (value)
            set(key, *value);
        else
            remove(key);
    }

    template <typename T> void remove(SettingKey<T> key) { removeName(QString::fromLatin1(key.name)); }

    // Readers with the defaults that apply when the key is absent.
    bool wantConnected() const { return get(keys::wantConnected).value_or(true); }
    bool autoConnect() const { return get(keys::autoConnect).value_or(true); }
    bool launchAtStartup() const { return get(keys::launchAtStartup).value_or(false); }
    bool autostartConfigured() const { return get(keys::autostartConfigured).value_or(false); }
    qint64 proxyPort() const { return get(keys::proxyPort).value_or(2080); }
    QString routeMode() const { return get(keys::routeMode).value_or(QStringLiteral("smart")); }
    bool ssOwner() const { return get(keys::ssOwner).value_or(false); }
    QString subUrl() const { return get(keys::subUrl).value_or(QString()); }
    bool personalSub() const { return get(keys::personalSub).value_or(false); }

    // Creates "device_id" when absent: derived from the machine identity when it has at least 8
    // characters, else random. A stored id is never replaced.
    QCoro::Task<> ensureDeviceId(Platform& platform);
    // "device_id", created at random first when absent.
    QString deviceId();

    // SHA-256 of "torvex:" + the trimmed value, cut 8-4-4-4-12; none when shorter than 8 characters.
    static std::optional<QString> deriveDeviceId(const QString& machineGuid);
    // 16 bytes from a secure source, cut 8-4-4-4-12.
    static QString randomDeviceId();

    // Writes pending changes now (at exit). The background writes call this.
    void flush();
    // At exit: waits up to `limit` for a token write to the credential store still under way;
    // one that has not finished by then is kept in the settings file, so no sign-in is lost.
    QCoro::Task<> finishTokenWrite(std::chrono::milliseconds limit);
    // Called when a credential store that did not answer at load answers later with a token.
    void setTokenRecoveredHandler(std::function<void()> handler) { m_tokenRecovered = std::move(handler); }
    QString filePath() const;
    // True while the token is kept in the settings file because no credential store answered.
    bool tokenInFile() const { return !m_secretsAvailable; }

private:
    SettingsStore(QString directory, SecretStore* secrets);
    const Value* find(const char* name) const;
    void put(const char* name, Value value);
    void removeName(const QString& name);
    void scheduleSave();
    void tokenChanged();
    QCoro::Task<> syncToken();
    // Asks a credential store that did not answer at start-up again, a few times with growing pauses.
    void recoverToken();
    QCoro::Task<> tryRecoverToken();
    void writeFile(bool withToken);

    QString m_directory;
    SecretStore* m_secrets = nullptr;
    bool m_secretsAvailable = false;
    bool m_tokenDirty = false;
    bool m_tokenSyncRunning = false;
    bool m_savePending = false;
    bool m_tokenTouched = false; // the token was set or removed in this run
    std::function<void()> m_tokenRecovered;
    QHash<QString, Value> m_values;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Owned here so that nothing waits on behalf of a store that is gone.
    std::unique_ptr<QTimer> m_recoverTimer;
    int m_recoverAttempts = 0;
};

// Opens the store once per process: concurrent callers share the one load, and a failed load is
// tried again by the next caller.
class SettingsLoader {
public:
    SettingsLoader(QString directory, SecretStore* secrets);
    ~SettingsLoader();
    QCoro::Task<SettingsStore*> open();

private:
    QString m_directory;
    SecretStore* m_secrets;
    std::unique_ptr<SettingsStore> m_store;
    bool m_loading = false;
    std::unique_ptr<QObject> m_done; // signals waiting callers
};
