// Downloads a 200 MB installer from devbackend on loopback the way the program does (streamed
// into the file and the SHA-256 digest, with the main screen following the progress) and
// compares it with curl saving the same file and sha256sum hashing it. Also reports the peak
// memory during the download against the memory before it.
//
//   build/dev/bench/update_download_bench [megabytes]
#include "common/clock.h"
#include "engine/vpn_controller.h"
#include "platform/platform.h"
#include "settings/secret_store.h"
#include "settings/settings_store.h"
#include "ui/app_root.h"
#include "update/update_service.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace {

// Holds nothing: a read reports Unavailable and a write reports failure, so the settings load here
// without a system secret store.
class NoSecrets : public SecretStore {
public:
    QCoro::Task<ReadResult> read(const QString&) override { co_return ReadResult{Status::Unavailable, {}}; }
    QCoro::Task<bool> write(const QString&, const QString&) override { co_return false; }
    QCoro::Task<bool> remove(const QString&) override { co_return true; }
};

// Gives the first number after `field`: "VmRSS:   51200 kB" yields 51200. The colon belongs in
// `field`, or the rest of the line would not start with the number. The result is -1 when the file
// does not open or has no such line.
qint64 statusKiB(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(strlen(field))).trimmed().split(' ').first().toLongLong();
    return -1;
}

// On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size, so the next
// reading covers only what came after this call.
void resetPeak() {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

// Coroutines, timers and sockets advance only while events are processed, so main drives them from
// here. The condition is tested first, so work that has already finished returns at once; nothing
// but the condition ends the loop.
template <typename F> void runUntil(F condition) {
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

// Sorts its own copy, so the caller's runs stay in order for printing. The list must not be empty;
// 30, 10, 20 gives 20.
double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when constructed; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to 1.
    const int megabytes = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    QTemporaryDir dir;
    const QString installer = dir.filePath(QStringLiteral("setup.bin"));
    {
        QFile file(installer);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < megabytes; ++i) {
            // Each block is filled anew, so the file does not repeat itself. 1 MiB divides evenly
            // into 32-bit words, so the range covers the whole block.
            QRandomGenerator::global()->generate(reinterpret_cast<quint32*>(block.data()),
                                                 reinterpret_cast<quint32*>(block.data() + block.size()));
            file.write(block);
        }
    }
    {
        QFile state(dir.filePath(QStringLiteral("state.json")));
        state.open(QIODevice::WriteOnly);
        // The installer name is that of the file written above, and build 31 is the number in the
        // file name removed in each round.
        state.write(R"({"update": {"build": 31, "version": "1.0.30", "installer": "setup.bin"}})");
    }
    QProcess backend;
    backend.start(QStringLiteral(DEVBACKEND_BINARY),
                  {QStringLiteral("--state"), dir.filePath(QStringLiteral("state.json"))});
    // Also ends when the process is not running, so a backend that fails to start does not leave
    // the loop waiting for its line.
    runUntil([&] { return backend.canReadLine() || backend.state() == QProcess::NotRunning; });
    const QString base = QString::fromUtf8(backend.readLine().trimmed().mid(10));
    const QString url = base + QStringLiteral("/download/torvex-setup.exe");

    // The program's side: a controller, the main screen, the real update service.
    std::unique_ptr<Platform> platform = createPlatform();
    NoSecrets secrets;
    SettingsStore* settings = nullptr;
    bool loaded = false;
    auto load = [&]() -> QCoro::Task<> {
        // Static, because the controller keeps using the store through `settings` after this
        // coroutine has ended.
        static std::unique_ptr<SettingsStore> kept;
        kept = co_await SettingsStore::load(dir.filePath(QStringLiteral("appdata")), &secrets);
        settings = kept.get();
        loaded = true;
    };
    auto loading = load();
    runUntil([&] { return loaded; });
    BuildConfig config = BuildConfig::defaults();
    config.updateSiteBase = base;
    VpnController controller(*settings, *platform, config, Clock::system());
    UpdateService::Options options;
    options.downloadFolder = dir.path();
    // Reports success without starting anything, so the downloaded random bytes are never run as
    // an installer.
    options.startDetached = [](const QString&, const QStringList&) {
        return true;
    };
    bool handedOver = false;
    options.exitProgram = [&handedOver]() -> QCoro::Task<> {
        handedOver = true;
        co_return;
    };
    // The controller takes ownership below; the raw pointer lets the rounds go on calling the
    // service.
    auto service = std::make_unique<UpdateService>(controller, options);
    UpdateService* update = service.get();
    controller.setUpdateJobs(std::move(service));
    AppRoot root(controller);
    root.resize(420, 760);
    root.show();

    QList<double> ours, theirs;
    qint64 idleKiB = 0, peakKiB = 0;
    int notifications = 0;
    controller.addListener([&] { ++notifications; });
    for (int round = 0; round < 3; ++round) {
        bool checked = false;
        // The lambda needs a name: its coroutine reaches the captures through the lambda object
        // after each suspension, so that object must live until the coroutine ends.
        auto check = [&]() -> QCoro::Task<> {
            co_await update->runUpdateCheck(true);
            checked = true;
        };
        auto checking = check();
        runUntil([&] { return checked; });
        QFile::remove(dir.filePath(QStringLiteral("torvex-update-31")));
        // Lets events still queued from the check run out before the idle memory is read.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        // Idle is read before the peak is reset, so both start from about the same level.
        idleKiB = statusKiB("VmRSS:");
        resetPeak();
        handedOver = false;
        notifications = 0;
        QElapsedTimer timer;
        timer.start();
        bool done = false;
        auto install = [&]() -> QCoro::Task<> {
            co_await update->installUpdate();
            done = true;
        };
        auto installing = install();
        runUntil([&] { return done; });
        ours << timer.elapsed();
        // Keeps the largest rise of the three rounds: 81920 KiB idle and a peak of 92160 give
        // 10240, printed as 10.0 MiB.
        peakKiB = std::max(peakKiB, statusKiB("VmHWM:") - idleKiB);
        // installUpdate ends normally on failure too; the exit callback is what tells a finished
        // download apart.
        if (!handedOver) {
            std::fprintf(stderr, "download failed: %s\n",
                         qPrintable(controller.state().updateMessage.value_or("?")));
            return 1;
        }

        const QString copy = dir.filePath(QStringLiteral("curl-copy"));
        QFile::remove(copy);
        timer.restart();
        QProcess curl;
        curl.start(QStringLiteral("sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("curl -s -o '%1' '%2' && sha256sum '%1' > /dev/null").arg(copy, url)});
        // Saving and hashing run one after the other, so their times add up, along with starting
        // the shell. The -1 lifts the default time limit of the wait.
        curl.waitForFinished(-1);
        theirs << timer.elapsed();
    }
    backend.kill();
    backend.waitForFinished();

    // 1500 ms against 1000 ms prints 1.50. The limits are only printed: a run above them still
    // exits with 0.
    const double ratio = median(ours) / median(theirs);
    std::printf("installer: %d MB\n", megabytes);
    std::printf("program download + digest: median %.0f ms (runs:", median(ours));
    for (double v : ours)
        std::printf(" %.0f", v);
    std::printf(")\ncurl + sha256sum:           median %.0f ms (runs:", median(theirs));
    for (double v : theirs)
        std::printf(" %.0f", v);
    std::printf(")\nratio: %.2f (limit 1.5)\n", ratio);
    std::printf("peak memory above idle during the download: %.1f MiB (limit 20)\n", peakKiB / 1024.0);
    std::printf("notifications in the last download: %d\n", notifications);
    return 0;
}
