/*
 * Loads the settings file into a hash, answers typed reads from it and routes callers' changes
 * through put() or removeName(). An ordinary change schedules one file write for the next turn of
 * the event loop. A token change goes through tokenChanged() to the credential store, or to the
 * file while m_secretsAvailable is false. The token coroutines can outlive the store, so they hold
 * a weak reference to m_alive and test it after a wait before touching members. SettingsLoader
 * lets concurrent callers share one load.
 */
#include "settings_store.h"

#include "platform/platform.h"
#include "platform/secure_files.h"
#include "secret_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace {

const QString kFileName = QStringLiteral("settings.json");
// One name serves as the key in memory, in the file and in the credential store; comparing with it
// is what sends a change down the token path.
const QString kTokenKey = QString::fromLatin1(keys::ssToken.name);

enum class Kind { Bool, Int, String };

// The kind of every known key; values of another kind in the file are dropped at load.
const QHash<QString, Kind>& knownKinds() {
    // Must agree with the SettingKey types: a wrong kind here would drop the saved value at every
    // load. QDateTime keys are listed as Int because they are stored in milliseconds. A key
    // missing from the table is accepted with any of the three kinds.
    static const QHash<QString, Kind> kinds = {
        {"device_id", Kind::String},
        {"want_connected", Kind::Bool},
        {"auto_connect", Kind::Bool},
        {"launch_at_startup", Kind::Bool},
        {"autostart_configured", Kind::Bool},
        {"proxy_port", Kind::Int},
        {"route_mode", Kind::String},
        {"rules_updated", Kind::Int},
        {"ss_token", Kind::String},
        {"ss_token_at", Kind::Int},
        {"ss_email", Kind::String},
        {"ss_status", Kind::String},
        {"ss_owner", Kind::Bool},
        {"sub_url", Kind::String},
        {"personal_sub", Kind::Bool},
        {"lan_seed", Kind::String},
        {"invite_code", Kind::String},
        {"sso_state", Kind::String},
    };
    return kinds;
}

Kind kindOf(const SettingsStore::Value& value) {
    if (std::holds_alternative<bool>(value))
        return Kind::Bool;
    if (std::holds_alternative<qint64>(value))
        return Kind::Int;
    return Kind::String;
}

// Needs at least 32 hex digits (8+4+4+4+12) and ignores the rest, so a 64-digit SHA-256
// contributes only its first half.
QString cutIdentity(const QString& hex) {
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

void warn(const QString& text) {
    std::fprintf(stderr, "settings: %s\n", qPrintable(text));
}

} // namespace

SettingsStore::SettingsStore(QString directory, SecretStore* secrets)
    : m_directory(std::move(directory)), m_secrets(secrets) {}

// writeFile(true) writes the whole map, so other pending changes go along with the token; flush()
// writes only when a save is pending.
SettingsStore::~SettingsStore() {
    // A token the credential store has not taken yet goes to the file rather than being lost;
    // the next start moves it into the store.
    if (m_tokenSyncRunning || m_tokenDirty)
        writeFile(true);
    else
        flush();
}

QString SettingsStore::filePath() const {
    return QDir(m_directory).filePath(kFileName);
}

QCoro::Task<std::unique_ptr<SettingsStore>> SettingsStore::load(QString directory, SecretStore* secrets) {
    // The folder holds the program's secrets: this user's only, also when it was left wider.
    if (!makePrivateFolder(directory))
        throw std::runtime_error("cannot create the settings directory " + directory.toStdString());
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<SettingsStore> store(new SettingsStore(directory, secrets));

    QFile file(store->filePath());
    if (file.exists()) {
        // Carrying on with an empty store would let the next save replace a file that merely could
        // not be opened.
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + file.fileName().toStdString() + ": " +
                                     file.errorString().toStdString());
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        // Windows does not rename a file that is still open here, and the branch for damaged files
        // renames this one.
        file.close();
        if (doc.isObject()) {
            const QJsonObject object = doc.object();
            for (auto it = object.begin(); it != object.end(); ++it) {
                const QJsonValue v = it.value();
                // Stays empty for null, arrays, objects and fractions: 2080.0 becomes the integer
                // 2080, while toInteger() gives 0 for 2080.5, the comparison fails and the entry
                // is dropped.
                std::optional<Value> value;
                if (v.isBool())
                    value = v.toBool();
                else if (v.isString())
                    value = v.toString();
                else if (v.isDouble() && v.toDouble() == double(v.toInteger()))
                    value = v.toInteger();
                const auto known = knownKinds().constFind(it.key());
                if (!value || (known != knownKinds().cend() && *known != kindOf(*value))) {
                    warn(QStringLiteral("ignoring \"%1\": unexpected kind of value").arg(it.key()));
                    continue;
                }
                store->m_values.insert(it.key(), *value);
            }
        } else {
            // Keep the damaged file for inspection instead of silently losing it.
            const QString aside = file.fileName() + QStringLiteral(".corrupt-") +
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
            // QFile::rename() does not overwrite, and two damaged files set aside within the same
            // second get the same name.
            QFile::remove(aside);
            const bool moved = QFile::rename(file.fileName(), aside);
            warn(QStringLiteral("%1 could not be read (%2); %3")
                     .arg(file.fileName(),
                          doc.isNull() ? error.errorString() : QStringLiteral("not a JSON object"),
                          moved ? QStringLiteral("kept as ") + aside
                                : QStringLiteral("could not set it aside")));
        }
    }

    if (secrets) {
        // A token in the file is the newest one: the file holds it only after the credential
        // store refused it (or had not taken it yet at exit), so it wins over the store's copy.
        const std::optional<QString> fileToken = store->get(keys::ssToken);
        const SecretStore::ReadResult stored = co_await secrets->read(kTokenKey);
        switch (stored.status) {
        case SecretStore::Status::Found:
        case SecretStore::Status::NotFound:
            // Found and NotFound both prove that the store answers, so from here on
            // writeFile(false) leaves the token out of the file.
            store->m_secretsAvailable = true;
            if (fileToken) {
                // Move the token kept in the file into the credential store.
                const bool moved = co_await secrets->write(kTokenKey, *fileToken);
                if (moved)
                    store->scheduleSave(); // drops the copy from the file
                else
                    store->m_secretsAvailable = false;
            } else if (stored.status == SecretStore::Status::Found) {
                // Inserted directly, since set() would mark the token as changed in this run and
                // write the same value back to the store.
                store->m_values.insert(kTokenKey, stored.value);
            }
            break;
        case SecretStore::Status::Unavailable:
            store->m_secretsAvailable = false;
            // The store may come up later in the session (a keyring unlocked after log-on).
            if (!fileToken)
                store->recoverToken();
            break;
        }
    }
    co_return store;
}

// The pointer refers into m_values and holds only until the next insertion or removal; the getters
// copy the value out at once.
const SettingsStore::Value* SettingsStore::find(const char* name) const {
    const auto it = m_values.constFind(QString::fromLatin1(name));
    return it == m_values.cend() ? nullptr : &*it;
}

std::optional<bool> SettingsStore::get(SettingKey<bool> key) const {
    const Value* v = find(key.name);
    // A value of another kind reads as absent instead of making std::get throw.
    if (v && std::holds_alternative<bool>(*v))
        return std::get<bool>(*v);
    return std::nullopt;
}

std::optional<qint64> SettingsStore::get(SettingKey<qint64> key) const {
    const Value* v = find(key.name);
    if (v && std::holds_alternative<qint64>(*v))
        return std::get<qint64>(*v);
    return std::nullopt;
}

std::optional<QString> SettingsStore::get(SettingKey<QString> key) const {
    const Value* v = find(key.name);
    if (v && std::holds_alternative<QString>(*v))
        return std::get<QString>(*v);
    return std::nullopt;
}

std::optional<QDateTime> SettingsStore::get(SettingKey<QDateTime> key) const {
    // Reuses the integer getter under the same name, because a date is stored as a plain qint64.
    const std::optional<qint64> ms = get(SettingKey<qint64>{key.name});
    if (!ms)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
}

void SettingsStore::set(SettingKey<bool> key, bool value) {
    put(key.name, value);
}
void SettingsStore::set(SettingKey<qint64> key, qint64 value) {
    put(key.name, value);
}
void SettingsStore::set(SettingKey<QString> key, const QString& value) {
    put(key.name, value);
}
void SettingsStore::set(SettingKey<QDateTime> key, const QDateTime& value) {
    put(key.name, value.toMSecsSinceEpoch());
}

void SettingsStore::put(const char* name, Value value) {
    const QString key = QString::fromLatin1(name);
    // Memory must change first: tokenChanged() can start syncToken(), which runs at once up to its
    // first wait and reads the token from m_values.
    m_values.insert(key, std::move(value));
    if (key == kTokenKey)
        tokenChanged();
    else
        scheduleSave();
}

void SettingsStore::removeName(const QString& name) {
    if (!m_values.remove(name))
        return;
    if (name == kTokenKey)
        tokenChanged();
    else
        scheduleSave();
}

void SettingsStore::tokenChanged() {
    // Tells tryRecoverToken() that this run has decided about the token, so a late answer from the
    // credential store cannot overwrite it.
    m_tokenTouched = true;
    if (!m_secretsAvailable) {
        scheduleSave();
        return;
    }
    // Set before the call, as the loop in syncToken() does nothing without it. If a sync is
    // already running, the flag alone makes it go round again.
    m_tokenDirty = true;
    if (!m_tokenSyncRunning)
        syncToken();
}

// Writes the latest token to the credential store, one write at a time, so a quick set and
// remove always end with the store holding the last value.
QCoro::Task<> SettingsStore::syncToken() {
    m_tokenSyncRunning = true;
    const std::weak_ptr<bool> alive = m_alive;
    while (m_tokenDirty && m_secretsAvailable) {
        // Cleared before the wait, so a change made meanwhile sets it again. Example: the token is
        // removed while "A" is being written; the flag is true once the write returns, and the
        // second round removes the entry.
        m_tokenDirty = false;
        const std::optional<QString> token = get(keys::ssToken);
        bool ok = false;
        if (token)
            ok = co_await m_secrets->write(kTokenKey, *token);
        else
            ok = co_await m_secrets->remove(kTokenKey);
        if (alive.expired())
            co_return;
        if (!ok) {
            warn(QStringLiteral(
                "the credential store refused the account token; keeping it in the settings file"));
            // Ends the loop and makes writeFile(false) include the token, so it has to precede the
            // scheduled save.
            m_secretsAvailable = false;
            scheduleSave();
            // An older token left in the store must not come back at the next start.
            co_await m_secrets->remove(kTokenKey);
            if (alive.expired())
                co_return;
        }
    }
    m_tokenSyncRunning = false;
}

void SettingsStore::recoverToken() {
    static const std::chrono::milliseconds kRetries[] = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                         std::chrono::seconds(10), std::chrono::seconds(30),
                                                         std::chrono::seconds(60)};
    // The pauses are 1, 3, 10, 30 and 60 seconds, one per attempt; after the fifth failed read the
    // token stays with the file for this run.
    if (m_recoverAttempts >= int(std::size(kRetries)))
        return;
    if (!m_recoverTimer) {
        m_recoverTimer = std::make_unique<QTimer>();
        m_recoverTimer->setSingleShot(true);
        QObject::connect(m_recoverTimer.get(), &QTimer::timeout, [this] {
            // The store is passed as a parameter because the coroutine keeps its parameters across
            // a wait, whereas captures would vanish with this temporary lambda. Exceptions stop
            // here, as nobody awaits the task.
            [](SettingsStore& self) -> QCoro::Task<> {
                try {
                    co_await self.tryRecoverToken();
                } catch (...) {
                }
            }(*this);
        });
    }
    m_recoverTimer->start(kRetries[m_recoverAttempts++]);
}

QCoro::Task<> SettingsStore::tryRecoverToken() {
    const std::weak_ptr<bool> alive = m_alive;
    if (m_tokenTouched || m_secretsAvailable)
        co_return;
    const SecretStore::ReadResult stored = co_await m_secrets->read(kTokenKey);
    // Checked again because a sign-in or sign-out may have happened during the read, and that
    // newer decision wins. The expiry test comes first, since the members are gone once it is
    // true.
    if (alive.expired() || m_tokenTouched || m_secretsAvailable)
        co_return;
    if (stored.status == SecretStore::Status::Unavailable) {
        recoverToken();
        co_return;
    }
    // The store has answered, so later token changes go to it, even when it held no entry.
    m_secretsAvailable = true;
    if (stored.status == SecretStore::Status::Found) {
        m_values.insert(kTokenKey, stored.value);
        if (m_tokenRecovered)
            m_tokenRecovered();
    }
}

QCoro::Task<> SettingsStore::finishTokenWrite(std::chrono::milliseconds limit) {
    const std::weak_ptr<bool> alive = m_alive;
    QElapsedTimer waited;
    waited.start();
    // Polls every 20 ms and checks the limit before each sleep, so the wait may overrun slightly:
    // with a limit of 50 ms it sleeps three times and ends at about 60 ms.
    while ((m_tokenSyncRunning || m_tokenDirty) && waited.elapsed() < limit.count()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        if (alive.expired())
            co_return;
    }
    if (m_tokenSyncRunning || m_tokenDirty)
        writeFile(true);
}

void SettingsStore::scheduleSave() {
    // Changes made in the same turn of the event loop share one write: ten set() calls queue a
    // single timer.
    if (m_savePending)
        return;
    m_savePending = true;
    const std::weak_ptr<bool> alive = m_alive;
    QTimer::singleShot(0, [this, alive] {
        if (!alive.expired())
            flush();
    });
}

void SettingsStore::flush() {
    // When an explicit flush() has already written everything, the timer queued earlier finds
    // nothing pending and stops here.
    if (!m_savePending)
        return;
    writeFile(false);
}

void SettingsStore::writeFile(bool withToken) {
    m_savePending = false;
    QJsonObject object;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        // The token is left out when the credential store is in charge of it, unless withToken
        // asks for a copy because the store's write has not finished.
        if (it.key() == kTokenKey && m_secretsAvailable && !withToken)
            continue;
        std::visit([&](const auto& v) { object.insert(it.key(), QJsonValue(v)); }, it.value());
    }
    // Written to a temporary file and renamed over the old one, so a crash never leaves half a file.
    QString error;
    if (!writePrivateFile(filePath(), QJsonDocument(object).toJson(QJsonDocument::Indented), &error))
        warn(QStringLiteral("cannot write %1: %2").arg(filePath(), error));
}

std::optional<QString> SettingsStore::deriveDeviceId(const QString& machineGuid) {
    const QString value = machineGuid.trimmed();
    if (value.size() < 8)
        return std::nullopt;
    // The prefix and the cut are part of the identity: changing either gives the same machine a
    // different derived id.
    const QByteArray digest =
        QCryptographicHash::hash((QStringLiteral("torvex:") + value).toUtf8(), QCryptographicHash::Sha256);
    return cutIdentity(QString::fromLatin1(digest.toHex()));
}

QString SettingsStore::randomDeviceId() {
    QByteArray bytes(16, Qt::Uninitialized);
    // Four 32-bit words fill all 16 bytes, which make exactly the 32 hex digits that cutIdentity()
    // needs.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return cutIdentity(QString::fromLatin1(bytes.toHex()));
}

QCoro::Task<> SettingsStore::ensureDeviceId(Platform& platform) {
    if (get(keys::deviceId))
        co_return;
    std::optional<QString> derived;
    try {
        if (const std::optional<QString> guid = co_await platform.machineGuid())
            derived = deriveDeviceId(*guid);
    } catch (const std::exception& e) {
        // A failed lookup is not fatal: derived stays empty, as it does for a missing or too short
        // identity, and a random id is used.
        warn(QStringLiteral("machine identity unavailable: ") + QString::fromUtf8(e.what()));
    }
    // Another caller may have created one while we waited.
    if (get(keys::deviceId))
        co_return;
    set(keys::deviceId, derived ? *derived : randomDeviceId());
}

// For callers that cannot wait. An id created here while ensureDeviceId() is still waiting stays,
// because that method looks again before it sets one.
QString SettingsStore::deviceId() {
    if (const std::optional<QString> id = get(keys::deviceId))
        return *id;
    const QString id = randomDeviceId();
    set(keys::deviceId, id);
    return id;
}

// ---- SettingsLoader ----

namespace {
// Gives the waiting callers of open() a signal to await; it carries no result, so they look at
// m_loading and m_store themselves.
class LoadDone : public QObject {
    Q_OBJECT
signals:
    void finished();
};
} // namespace

SettingsLoader::SettingsLoader(QString directory, SecretStore* secrets)
    : m_directory(std::move(directory)), m_secrets(secrets), m_done(std::make_unique<LoadDone>()) {}

SettingsLoader::~SettingsLoader() = default;

QCoro::Task<SettingsStore*> SettingsLoader::open() {
    auto* done = static_cast<LoadDone*>(m_done.get());
    // Wait for a load in progress; when it failed, the next waiter in line loads again.
    while (m_loading)
        co_await qCoro(done, &LoadDone::finished);
    if (m_store)
        co_return m_store.get();
    // Set before the first wait, so a caller arriving during the load queues up instead of
    // starting a second one.
    m_loading = true;
    try {
        m_store = co_await SettingsStore::load(m_directory, m_secrets);
    } catch (...) {
        // Cleared before the signal, because a resumed waiter that still saw true would wait
        // again. The first one to resume sets it back and loads, and the others keep waiting.
        m_loading = false;
        emit done->finished();
        // Only the caller that ran this load gets its error; the waiters get the outcome of a
        // later attempt.
        throw;
    }
    m_loading = false;
    emit done->finished();
    co_return m_store.get();
}

#include "settings_store.moc"
