#include "application.h"

#include "account/account_service.h"
#include "autostart.h"
#include "common/build_config.h"
#include "common/clock.h"
#include "common/detach.h"
#include "engine/controller_services.h"
#include "engine/core_engine.h"
#include "engine/relay_bootstrap.h"
#include "engine/vpn_controller.h"
#include "exit_signals.h"
#include "main_window.h"
#include "platform/font_warm_up.h"
#include "platform/heap_tuning.h"
#include "platform/platform.h"
#include "platform/update_target.h"
#include "settings/secret_store.h"
#include "settings/settings_store.h"
#include "single_instance.h"
#include "tray_controller.h"
#include "ui/app_root.h"
#include "ui/theme/font_preparation.h"
#include "update/update_service.h"

#include <QApplication>
#include <QDir>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>

Application::Application(LaunchOptions options, std::unique_ptr<Platform> platform,
                         std::unique_ptr<SecretStore> secrets, ServiceInstaller installServices)
    : m_options(std::move(options)), m_platform(std::move(platform)), m_secrets(std::move(secrets)),
      m_installServices(std::move(installServices)),
      m_config(std::make_unique<BuildConfig>(BuildConfig::load())),
      m_loader(std::make_unique<SettingsLoader>(m_platform->appDataDir(), m_secrets.get())) {}

Application::~Application() {
    m_tray.reset();
    m_window.reset();
    m_controller.reset();
}

QCoro::Task<> Application::start() {
    m_settings = co_await m_loader->open();
    m_controller = std::make_unique<VpnController>(*m_settings, *m_platform, *m_config, Clock::system());
    if (m_installServices)
        m_installServices(*m_controller);

    // The theme before the first widget: one made earlier starts with the default font and its
    // text is measured twice. The page is built before the window shows, so the first layout and
    // the first frame are the finished page's.
    AppRoot::applyTheme();
    m_window = std::make_unique<MainWindow>();
    m_window->setContent(new AppRoot(*m_controller, m_window.get()));
    m_tray = std::make_unique<TrayController>(*m_controller, *m_window, [this] { return exitProgram(); });
    m_tray->init(m_options.autostartLaunch);

    co_await registerAutostartIfDue(*m_settings, *m_platform, m_options.launcherPath,
                                    QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));

    co_await m_controller->initialize(m_options.autostartLaunch);
    m_initialized = true;
    // The first frames are painted by now; what start-up freed goes back to the system rather than
    // staying resident for the hours the program sits in the tray.
    QTimer::singleShot(500, [] {
        releaseFreeHeap();
        theme::releaseFontFilePages();
    });

    for (const QString& link : std::as_const(m_options.links)) {
        try {
            co_await m_controller->account().acceptInvite(link);
        } catch (...) {
            // acceptInvite reports its own failures on the controller
        }
    }
}

QCoro::Task<> Application::exitProgram() {
    if (m_exiting)
        co_return;
    m_exiting = true;
    if (m_controller) {
        const bool wanted = m_settings->wantConnected();
        co_await m_controller->disconnect();
        m_settings->set(keys::wantConnected, wanted);
        co_await m_settings->finishTokenWrite(std::chrono::seconds(3));
        m_settings->flush();
        // A backend request still in flight may hold a bootstrap core; it must not outlive us.
        co_await stopBootstrapRuns(m_controller->timings().bootstrapStopGrace);
    }
    if (m_tray)
        m_tray->removeIcon();
    QCoreApplication::exit(0);
    emit exitFinished();
}

void Application::wake() {
    if (m_exiting)
        return;
    if (m_window)
        m_window->showAndFocus();
    // Before start-up has reached the poll the file waits for its first pass.
    if (m_initialized)
        detach(m_controller->pendingLinkPass());
}

namespace {

// The real services of this build; parts not built yet keep the controller's stand-ins.
void installProductServices(VpnController& controller, Application& application) {
    controller.setTunnelEngine(std::make_unique<CoreEngine>(
        controller, CoreEngine::defaultCoreExecutable(controller.platform().executableSuffix())));
    controller.setAccountLink(std::make_unique<AccountService>(controller));
    UpdateService::Options updates;
    updates.launcherPath = application.options().launcherPath;
    updates.runningExecutable = QCoreApplication::applicationFilePath();
    updates.installsUpdates = installsOwnUpdates();
#ifdef TORVEX_ENDPOINTS_OVERRIDE
    // Development builds only: lets the whole-program update test run the installer path here.
    if (qEnvironmentVariable("TORVEX_SELF_UPDATE") == QLatin1String("1"))
        updates.installsUpdates = true;
#endif
    updates.exitProgram = [&application] {
        return application.exitProgram();
    };
    controller.setUpdateJobs(std::make_unique<UpdateService>(controller, std::move(updates)));
}

QCoro::Task<> startOrQuit(Application& application) {
    try {
        co_await application.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TORVEX could not start: %s\n", e.what());
        QCoreApplication::exit(1);
    }
}

// A later start: leaves the links for the running instance, wakes it and ends with code 0.
QCoro::Task<> handOverAndQuit(SingleInstance& instance, QStringList links) {
    const bool answered = co_await instance.handOver(links);
    if (!answered)
        std::fprintf(stderr,
                     "TORVEX is already running but did not answer; it will read the link on its next "
                     "check\n");
    QCoreApplication::exit(0);
}

} // namespace

int runApplication(int argc, char** argv) {
    shareOneHeapArena();
    FontWarmUp fontWarmUp;
    QApplication app(argc, argv);
    // Qt's raster painting hands every large fill to the global thread pool in pieces and waits;
    // for a window that repaints a few hundred pixels a frame the hand-off costs more than it saves
    // (it doubled the CPU of the connected window's pulse). One worker keeps the hand-off cheap.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QCoreApplication::setApplicationName(QStringLiteral("TORVEX"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.29"));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // As early as the application object allows: the window's first text waits for it. Declared
    // after that object, so it is gone (its thread joined) before that is. A later start that only
    // hands its links over does not need it, and waits for it on the way out (a few milliseconds).
    theme::FontPreparation fontPreparation;

    LaunchOptions options =
        parseLaunchOptions(QCoreApplication::arguments().mid(1), QCoreApplication::applicationDirPath());
    std::unique_ptr<Platform> platform = createPlatform();
    SingleInstance instance(platform->localDataDir());
    if (!instance.claim()) {
        QTimer::singleShot(0, &instance,
                           [&instance, links = options.links] { detach(handOverAndQuit(instance, links)); });
        const int code = app.exec();
        fontWarmUp.wait();
        return code;
    }

    Application* running = nullptr; // set right below; services are installed later, in start()
    Application application(
        std::move(options), std::move(platform), std::make_unique<KeychainSecretStore>(),
        [&running](VpnController& controller) { installProductServices(controller, *running); });
    running = &application;
    ExitSignals exitSignals;
    QObject::connect(&exitSignals, &ExitSignals::exitRequested, &application,
                     [&application] { detach(application.exitProgram()); });
    QObject::connect(&application, &Application::exitFinished, &exitSignals, &ExitSignals::exitDone);
    QObject::connect(&instance, &SingleInstance::woken, &application, &Application::wake);
    QTimer::singleShot(0, &application, [&application] { detach(startOrQuit(application)); });
    const int code = app.exec();
    fontWarmUp.wait();
    return code;
}
