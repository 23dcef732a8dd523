// Writes settings as fast as it can until it is killed; the settings tests kill it mid-write.
// After each change it prints "ack <n>": the value the store has accepted; it is persisted
// in the background (here: by the flush right after).
#include "settings/settings_store.h"
#include "support/await.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto store = test::await(SettingsStore::load(QString::fromLocal8Bit(argv[1]), nullptr));
    // Large enough that a write takes a noticeable moment.
    const QString padding(20000, QLatin1Char('x'));
    for (qint64 i = 0;; ++i) {
        store->set(keys::subUrl, QStringLiteral("https://sub.example/%1/").arg(i) + padding);
        store->set(keys::proxyPort, i);
        std::printf("ack %lld\n", static_cast<long long>(i));
        std::fflush(stdout);
        store->flush();
    }
}
