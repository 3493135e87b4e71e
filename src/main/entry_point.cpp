/*
 * Runs the program from process start to exit status. run_entry_point prepares the environment and
 * logging, then hands over to run_main_sequence, which opens the database, builds the context, the
 * QApplication and the window through the edition's provider, and blocks in the event loop.
 * Exceptions from that sequence are logged here and become status 1. Logging is set up before
 * anything that reports through it and is shut down last.
 */
#include "main/entry_point.h"

#include "app/app_context_base.h"
#include "platform/edition.h"
#include "platform/paths.h"
#include "main/service_provider.h"
#include "log/crash_handler.h"
#include "log/log.h"
#include "main/driver_check.h"
#include "main/startup_hook.h"
#include "main/termination_signals.h"
#include "modules/core/edition_services.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QMainWindow>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <memory>

namespace vy {

namespace {

// Qt's own texts (standard buttons, context menus of editors) in Russian.
void install_qt_translation(QTranslator &translator)
{
    // Looks for a qtbase file that suits the default locale, so the caller must set that locale
    // first. Qt keeps only a pointer to the translator, which is why the caller owns it.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"), folder))
        QCoreApplication::installTranslator(&translator);
    else
        VY_LOG_DEBUG("Qt translation for {} not found in {}", QLocale().name(), folder);
}

// Quotes each argument so that spaces and empty ones stay visible: prog and --x give ['prog',
// '--x'].
QString describe_arguments(int argc, char **argv)
{
    QStringList quoted;
    for (int i = 0; i < argc; ++i)
        quoted << QLatin1Char('\'') + QString::fromLocal8Bit(argv[i]) + QLatin1Char('\'');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Everything from the edition read to the showing of the window; an exception
// here means no window ever appears.
int run_main_sequence(int argc, char **argv, const ServiceProviderFactory &make_provider)
{
    VY_LOG_INFO("Запуск программы (main entrypoint)");
    const QString edition = get_edition();
    VY_LOG_INFO("Vornaly edition: {}", edition);
    if (edition == Edition::MULTI)
        check_multi_runtime_dependencies();
    VY_LOG_DEBUG("Аргументы командной строки: {}", describe_arguments(argc, argv));

    VY_LOG_INFO("Инициализация базы данных");
    // Locals are destroyed in reverse order, so the provider and the context outlive the
    // application object and the window.
    const std::unique_ptr<ServiceProvider> provider = make_provider();
    provider->init_db();
    VY_LOG_INFO("База данных успешно инициализирована");

    VY_LOG_INFO("Создание контекста приложения");
    const std::unique_ptr<AppContextBase> context = provider->create_context();
    VY_LOG_DEBUG("Контекст приложения создан");

    // Has to precede install_qt_translation, which picks its file by the default QLocale.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));

    VY_LOG_INFO("Создание объекта приложения");
    QApplication app(argc, argv);
    VY_LOG_DEBUG("Объект приложения создан");
    QTranslator qt_translator;
    install_qt_translation(qt_translator);
    // Created after the QApplication because its socket notifier needs the GUI thread's event
    // dispatcher.
    TerminationSignals termination;
    // Closing the last window ends exec() by Qt's default, so a signal leaves through the same
    // return path as the user does.
    QObject::connect(&termination, &TerminationSignals::termination_requested, &app,
                     [] { QApplication::closeAllWindows(); });

    VY_LOG_INFO("Создание главного окна");
    // Declared last and so destroyed first, while the context it refers to and the QApplication
    // still exist.
    const std::unique_ptr<QMainWindow> window = provider->create_main_window(*context);
    VY_LOG_DEBUG("Главное окно создано");
    window->show();
    VY_LOG_INFO("Главное окно отображено на экране");
    VY_LOG_DEBUG("Инициализация прошла успешно");

    VY_LOG_INFO("Запуск главного цикла программы");
    const int code = QApplication::exec();
    VY_LOG_INFO("Главный цикл завершён, код выхода={}", code);
    return code;
}

} // namespace

int run_entry_point(int argc, char **argv)
{
    return run_entry_point(argc, argv, get_service_provider);
}

int run_entry_point(int argc, char **argv, const ServiceProviderFactory &make_provider)
{
    set_application_names();
    // Qt reads these variables when it loads plugins, so they must be set before the QApplication
    // is built.
    run_startup_hook();

    // Only the exact value 1 turns debugging on; "true" or "yes" leaves it off.
    const bool debug = qEnvironmentVariable("VY_DEBUG") == QLatin1String("1");
    try {
        log::init_logging(debug);
        log::install_crash_handlers(std::nullopt, debug);
    } catch (const std::exception &e) {
        // Without a log folder there is nowhere to report to but the terminal.
        std::fprintf(stderr, "Vornaly: cannot set up logging: %s\n", e.what());
        // 2 tells a logging failure apart from a failed start, which returns 1.
        return 2;
    }

    install_backend_client_provider();

    int code = 0;
    try {
        // If this throws, unwinding has already destroyed the window, application, context and
        // provider by the time a handler below logs the failure.
        code = run_main_sequence(argc, argv, make_provider);
    } catch (const std::exception &e) {
        // The line carries the failure's text; its type and causes follow as the trace.
        VY_LOG_CRITICAL("Фатальная ошибка при запуске программы: {}\n  {}", e.what(), log::describe_exception(e));
        // A failed start must not read as success to a script or an installer.
        code = 1;
    } catch (...) {
        VY_LOG_CRITICAL("Фатальная ошибка при запуске программы: {}", "unknown exception");
        code = 1;
    }
    VY_LOG_DEBUG("main : Завершение работы");
    // Comes after the last log line on both the normal and the failed path.
    log::shutdown_logging();
    return code;
}

} // namespace vy
