#pragma once

#include "launch_options.h"

#include <QObject>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class Platform;
class SecretStore;
class SettingsLoader;
class SettingsStore;
class VpnController;
class MainWindow;
class TrayController;
struct BuildConfig;

// Owns the program's long-lived objects and runs the start-up sequence and the exit.
class Application : public QObject {
    Q_OBJECT
public:
    // Plugs the engine, account and update services into a new controller.
    using ServiceInstaller = std::function<void(VpnController&)>;

    Application(LaunchOptions options, std::unique_ptr<Platform> platform, std::unique_ptr<SecretStore> secrets,
                ServiceInstaller installServices);
    ~Application() override;

    // Settings, controller, window, autostart, interface, controller start-up, then the links
    // given on the command line. Throws when the settings cannot be loaded.
    QCoro::Task<> start();
    // Disconnects but keeps the user's intent for the next start, then ends the event loop.
    // Runs once: the tray, a signal or the end of the session may all ask for it.
    QCoro::Task<> exitProgram();
    // A later start of the program: shows and focuses the window and reads the pending link now.
    void wake();

    const LaunchOptions& options() const { return m_options; }
    VpnController* controller() const { return m_controller.get(); }
    MainWindow* window() const { return m_window.get(); }
    TrayController* tray() const { return m_tray.get(); }

signals:
    // The exit sequence has finished and the event loop is ending.
    void exitFinished();

private:
    LaunchOptions m_options;
    std::unique_ptr<Platform> m_platform;
    std::unique_ptr<SecretStore> m_secrets;
    ServiceInstaller m_installServices;
    std::unique_ptr<BuildConfig> m_config;
    std::unique_ptr<SettingsLoader> m_loader;
    SettingsStore* m_settings = nullptr;
    std::unique_ptr<VpnController> m_controller;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<TrayController> m_tray;
    bool m_initialized = false;
    bool m_exiting = false;
};

// The program's entry point.
int runApplication(int argc, char** argv);
