// A tiny program the logging tests run as a child process: logging and crash
// handlers are set up once per process, and some cases end the process.
// Each argument is one step, run in order:
//   init | init-debug | init-in=DIR | init-debug-in=DIR
//   log=TAG           one record per level: "TAG at DEBUG" ... "TAG at CRITICAL"
//   thread-log=TAG    "TAG from a thread" at INFO, from a thread named "probe-logger"
//   notes=TAG         "TAG notes info" and "TAG notes debug" through the notes logger
//   notes-on | notes-off
//   bridge            route Qt messages of warning and above into the log
//   crash | crash-in=DIR | crash-debug-in=DIR   prints "crash-path=PATH" or "crash-path=none"
//   qt                one Qt message of each kind
//   qt-warning=TEXT
//   flush | shutdown | sleep=MS
//   segv              with a named second thread waiting, raise SIGSEGV
//   throw=TEXT        an uncaught std::runtime_error on the main thread
//   thread-throw=TEXT the same on a thread named "probe-thrower"

#include "log/crash_handler.h"
#include "log/log.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace {

void print(const QString &text)
{
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

void log_each_level(const QString &tag)
{
    VY_LOG_DEBUG("{} at DEBUG", tag);
    VY_LOG_INFO("{} at INFO", tag);
    VY_LOG_WARNING("{} at WARNING", tag);
    VY_LOG_ERROR("{} at ERROR", tag);
    VY_LOG_CRITICAL("{} at CRITICAL", tag);
}

void log_from_thread(const QString &tag)
{
    std::thread([tag] {
        pthread_setname_np(pthread_self(), "probe-logger");
        VY_LOG_INFO("{} from a thread", tag);
    }).join();
}

void emit_qt_messages()
{
    qDebug("a debug");
    qInfo("an info");
    qWarning("plain warning");
    QMessageLogger("probe_file.cpp", 42, "probe_function").critical("with a file");
}

void report_crash_path(const std::optional<QString> &path)
{
    print(QStringLiteral("crash-path=") + (path ? *path : QStringLiteral("none")));
}

[[noreturn]] void raise_segv_with_worker()
{
    std::promise<void> named;
    std::thread([&named] {
        pthread_setname_np(pthread_self(), "probe-worker");
        named.set_value();
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        cv.wait(lock, [] { return false; });
    }).detach();
    named.get_future().wait();
    std::raise(SIGSEGV);
    std::_Exit(3); // not reached: the signal ends the process
}

[[noreturn]] void throw_on_thread(const std::string &text)
{
    std::thread worker([text] {
        pthread_setname_np(pthread_self(), "probe-thrower");
        throw std::runtime_error(text);
    });
    worker.join();
    std::_Exit(3);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    for (const QString &arg : args) {
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? arg : arg.left(eq);
        const QString value = eq < 0 ? QString() : arg.mid(eq + 1);
        if (key == QLatin1String("init"))
            vy::log::init_logging();
        else if (key == QLatin1String("init-debug"))
            vy::log::init_logging(true);
        else if (key == QLatin1String("init-in"))
            vy::log::init_logging(false, value);
        else if (key == QLatin1String("init-debug-in"))
            vy::log::init_logging(true, value);
        else if (key == QLatin1String("log"))
            log_each_level(value);
        else if (key == QLatin1String("thread-log"))
            log_from_thread(value);
        else if (key == QLatin1String("notes")) {
            VY_NOTES_INFO("{} notes info", value);
            VY_NOTES_DEBUG("{} notes debug", value);
        } else if (key == QLatin1String("notes-on"))
            vy::log::set_category_enabled("notes", true);
        else if (key == QLatin1String("notes-off"))
            vy::log::set_category_enabled("notes", false);
        else if (key == QLatin1String("bridge"))
            vy::log::install_qt_message_bridge();
        else if (key == QLatin1String("crash"))
            report_crash_path(vy::log::install_crash_handlers());
        else if (key == QLatin1String("crash-in"))
            report_crash_path(vy::log::install_crash_handlers(value, false));
        else if (key == QLatin1String("crash-debug-in"))
            report_crash_path(vy::log::install_crash_handlers(value, true));
        else if (key == QLatin1String("qt"))
            emit_qt_messages();
        else if (key == QLatin1String("qt-warning"))
            qWarning("%s", value.toUtf8().constData());
        else if (key == QLatin1String("flush"))
            vy::log::flush_logs();
        else if (key == QLatin1String("shutdown"))
            vy::log::shutdown_logging();
        else if (key == QLatin1String("sleep"))
            std::this_thread::sleep_for(std::chrono::milliseconds(value.toInt()));
        else if (key == QLatin1String("segv"))
            raise_segv_with_worker();
        else if (key == QLatin1String("throw"))
            throw std::runtime_error(value.toStdString());
        else if (key == QLatin1String("thread-throw"))
            throw_on_thread(value.toStdString());
        else {
            std::fprintf(stderr, "unknown step %s\n", arg.toUtf8().constData());
            return 2;
        }
    }
    return 0;
}
