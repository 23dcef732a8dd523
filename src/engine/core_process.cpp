#include "core_process.h"

#include "common/user_error.h"
#include "platform/child_lifetime.h"
#include "platform/command_runner.h"
#include "platform/platform.h"
#include "relay_bootstrap.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

namespace {
constexpr qsizetype kErrorBufferLimit = 4000;
} // namespace

CoreProcess::CoreProcess(Platform& platform, QString executable, std::chrono::milliseconds stopGrace)
    : m_platform(platform), m_executable(std::move(executable)), m_stopGrace(stopGrace) {}

CoreProcess::~CoreProcess() {
    if (m_child) {
        m_stopping = true;
        m_child->disconnect(this);
        m_child->kill();
        m_child->waitForFinished(1000);
        delete m_child;
    }
}

QCoro::Task<> CoreProcess::start(QString configPath) {
    co_await stop();
    const quint64 epoch = m_epoch;
    m_exit.reset();
    {
        // A bootstrap run uses the same executable; its core is no leftover.
        const std::shared_ptr<void> pause = co_await pauseBootstrapRuns();
        co_await m_platform.killProcesses(QFileInfo(m_executable).fileName());
    }
    if (m_epoch != epoch)
        throw StartSuperseded();
    if (!QFileInfo(m_executable).isFile())
        throw UserError(QStringLiteral("Не найдено ядро: ") + QDir::toNativeSeparators(m_executable));
    m_stopping = false;

    auto* child = new QProcess(this);
    child->setProgram(m_executable);
    child->setArguments(
        {QStringLiteral("run"), QStringLiteral("-c"), configPath, QStringLiteral("--disable-color")});
    child->setWorkingDirectory(QFileInfo(configPath).absolutePath());
    endWithThisProgram(*child);

    // Error output in the system's code page, kept up to about 4000 characters for the crash event.
    auto decoder = std::make_shared<QStringDecoder>(QStringConverter::System);
    auto errors = std::make_shared<QString>();
    QObject::connect(child, &QProcess::readyReadStandardError, child, [child, decoder, errors] {
        const QString piece = decoder->decode(child->readAllStandardError());
        if (errors->size() < kErrorBufferLimit)
            errors->append(piece);
    });
    QObject::connect(child, &QProcess::readyReadStandardOutput, child,
                     [child] { child->readAllStandardOutput(); });
    QObject::connect(child, &QProcess::finished, this, [this, child, errors] {
        // A child being stopped is deleted by stop() once its wait is over.
        if (m_child != child)
            return;
        m_child = nullptr;
        child->deleteLater();
        if (m_stopping)
            return;
        // The real code also for what Qt classes as a crash (0xC0000005 on Windows).
        m_exit = CoreExit{childExitCode(*child), errors->trimmed()};
        emit event(QStringLiteral("crashed:%1:%2").arg(m_exit->code).arg(m_exit->errorOutput));
    });

    m_child = child;
    const bool started = co_await startConsoleProcess(*child);
    // The stop that overtook this start took the child over and ends it.
    if (m_epoch != epoch)
        throw StartSuperseded();
    if (!started) {
        const QString why = child->errorString();
        m_child = nullptr;
        child->deleteLater();
        throw UserError(why);
    }
}

QCoro::Task<> CoreProcess::stop() {
    ++m_epoch;
    if (std::exchange(m_adopted, false)) {
        // No handle to it: by its name, sparing a bootstrap run's core of the same name.
        const std::shared_ptr<void> pause = co_await pauseBootstrapRuns();
        co_await m_platform.killProcesses(QFileInfo(m_executable).fileName());
    }
    if (!m_child)
        co_return;
    m_stopping = true;
    QProcess* child = m_child;
    m_child = nullptr;
    co_await stopProcess(*child, m_stopGrace);
    child->deleteLater();
}
