// "settings.json" as found at start, then the typed reads. (No write: a write syncs to disk and
// would slow the run to a few inputs a second.)
#include "fuzz_support.h"
#include "settings/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::app();
    const QString directory = fuzz::scratch().path() + QStringLiteral("/settings");
    QDir(directory).removeRecursively();
    fuzz::writeFile(directory + QStringLiteral("/settings.json"), fuzz::bytes(data, size));
    fuzz::run([](QString directory) -> QCoro::Task<> {
        std::unique_ptr<SettingsStore> store = co_await SettingsStore::load(directory, nullptr);
        store->wantConnected();
        store->autoConnect();
        store->proxyPort();
        store->routeMode();
        store->get(keys::deviceId);
        store->get(keys::ssToken);
        store->get(keys::subUrl);
        if (const auto at = store->get(keys::rulesUpdated))
            at->msecsTo(QDateTime::currentDateTime());
        if (const auto at = store->get(keys::ssTokenAt))
            at->msecsTo(QDateTime::currentDateTime());
    }(directory));
    return 0;
}
