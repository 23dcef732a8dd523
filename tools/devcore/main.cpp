// devcore: a stand-in for the main proxy core, for tests and the demo. It reads the same documents,
// serves the same control API and carries traffic for direct, block, socks and http outbounds.
#include "core_config.h"
#include "core_log.h"
#include "dev_core.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

const char* const kVersion = "1.12.0-devcore";

int usage(const QString& problem) {
    if (!problem.isEmpty())
        std::fprintf(stderr, "Error: %s\n", problem.toUtf8().constData());
    std::fprintf(stderr, "Usage:\n"
                         "  devcore run -c <config> [-D <directory>] [--disable-color]\n"
                         "  devcore check -c <config> [-D <directory>]\n"
                         "  devcore version\n");
    return 1;
}

int fatal(const QString& text) {
    const QString line = QStringLiteral("FATAL[0000] ") + text;
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
    CoreLog::instance().rawToFile(line);
    return 1;
}

void onTerminate() {
    // The supervisor recognises a crash by this line on standard error.
    const char* what = "unknown exception";
    std::string text;
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
            what = text.c_str();
        } catch (...) {
        }
    }
    std::fprintf(stderr, "panic: %s\n", what);
    std::fflush(stderr);
    std::_Exit(2);
}

extern "C" void onCrashSignal(int signal) {
    const char* text = signal == SIGSEGV ? "panic: runtime error: invalid memory address (SIGSEGV)\n"
                                         : "panic: fatal signal\n";
#ifndef _WIN32
    (void)!::write(2, text, std::strlen(text));
#else
    std::fputs(text, stderr);
#endif
    std::_Exit(2);
}

extern "C" void onStopSignal(int) {
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::set_terminate(onTerminate);
    std::signal(SIGSEGV, onCrashSignal);
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);

    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage(QString());
    const QString command = args.takeFirst();
    if (command == QLatin1String("version")) {
        std::printf("devcore version %s\n", kVersion);
        return 0;
    }
    if (command != QLatin1String("run") && command != QLatin1String("check"))
        return usage(QStringLiteral("unknown command \"%1\"").arg(command));

    QString configPath, directory;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("-c") || arg == QLatin1String("--config") || arg == QLatin1String("-D") ||
            arg == QLatin1String("--directory")) {
            if (i + 1 >= args.size())
                return usage(QStringLiteral("flag needs an argument: %1").arg(arg));
            (arg.startsWith(QLatin1String("-c")) || arg == QLatin1String("--config") ? configPath
                                                                                     : directory) = args[++i];
        } else if (arg == QLatin1String("--disable-color")) {
            // This core never colours its output.
        } else {
            return usage(QStringLiteral("unknown flag: %1").arg(arg));
        }
    }
    if (configPath.isEmpty())
        return usage(QStringLiteral("missing -c <config>"));
    if (!directory.isEmpty()) {
        if (!QDir().mkpath(directory) || !QDir::setCurrent(directory))
            return fatal(QStringLiteral("set working directory %1: cannot enter it").arg(directory));
    }

    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        return fatal(QStringLiteral("read config at %1: %2").arg(configPath, file.errorString()));
    CoreConfig config;
    try {
        config = parseCoreConfig(file.readAll());
    } catch (const StartError& error) {
        return fatal(QString::fromUtf8(error.what()));
    } catch (const ConfigError& error) {
        return fatal(
            QStringLiteral("decode config at %1: %2").arg(configPath, QString::fromUtf8(error.what())));
    }
    if (command == QLatin1String("check"))
        return 0;

    // Test switches of a run: fail at start with this text on standard error only, as a core
    // does that cannot open its tunnel or bind a port; or take this long before anything listens.
    if (const QString failure = qEnvironmentVariable("TORVEX_DEVCORE_FAIL_START"); !failure.isEmpty()) {
        std::fprintf(stderr, "FATAL[0000] %s\n", failure.toUtf8().constData());
        std::fflush(stderr);
        return 1;
    }
    if (const int delay = qEnvironmentVariableIntValue("TORVEX_DEVCORE_START_DELAY_MS"); delay > 0)
        QThread::msleep(static_cast<unsigned long>(delay));

    CoreLog& log = CoreLog::instance();
    log.configure(config.logLevel, config.logTimestamp, config.logDisabled);
    if (!config.logOutput.isEmpty() && !config.logDisabled) {
        const QString error = log.openFile(config.logOutput);
        if (!error.isEmpty())
            return fatal(error);
    }
    DevCore core(std::move(config));
    const QString error = core.start();
    if (!error.isEmpty())
        return fatal(error);
    log.info(QStringLiteral("devcore %1 started").arg(QString::fromLatin1(kVersion)));
    // Tests wait for this line: every listener is bound by now, so a port collision has already
    // ended the process instead of being mistaken for readiness.
    if (qEnvironmentVariableIsSet("TORVEX_DEVCORE_ANNOUNCE")) {
        std::printf("devcore ready\n");
        std::fflush(stdout);
    }
    return app.exec();
}
