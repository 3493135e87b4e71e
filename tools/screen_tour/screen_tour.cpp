// Not a benchmark: walks the real program's pages and dialogs and takes a
// picture of the whole screen at each, to look at the layout by eye (under
// Xvfb, which has no window manager: dialogs have no title bar).
//   VY_TOUR_OUT=DIR [VY_TOUR_SIZE=1100x760] [VY_TOUR_LOGIN=EMAIL:PASSWORD] build/bin/screen_tour
// The edition, the data and the backend are the program's own (VY_EDITION,
// the data directory, config.json); with VY_TOUR_LOGIN the tour signs in
// first. Pictures are DIR/NN-name.png; the tour ends the program.

#include "main/entry_point.h"
#include "modules/core/auth_manager.h"
#include "ui/main_window_base.h"
#include "ui/navigation_panel.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <functional>

namespace {

QString g_out;
int g_shot = 0;
bool g_modal_expected = false; // a modal window is being opened by the tour
QPointer<QWidget> g_modal_owned; // the one the tour pictures and closes

void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void shot(const QString &name)
{
    wait_ms(400);
    const QString path
        = QDir(g_out).filePath(QStringLiteral("%1-%2.png").arg(++g_shot, 2, 10, QLatin1Char('0')).arg(name));
    QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s\n", qPrintable(path));
    std::fflush(stdout);
}

// The first visible, enabled button or action below `root` with this text.
bool press(QObject *root, const QString &text)
{
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>()) {
        if (b->text() == text && b->isVisible() && b->isEnabled()) {
            b->click();
            return true;
        }
    }
    for (QAction *a : root->findChildren<QAction *>()) {
        if (a->text() == text && a->isEnabled() && !a->menu()) {
            a->trigger();
            return true;
        }
    }
    std::printf("not found: %s\n", qPrintable(text));
    return false;
}

// Runs `open`, which may open a modal window; inside it takes the picture,
// runs `inside` and closes the window.
void modal_shot(
    const QString &name, const std::function<void()> &open, const std::function<void(QWidget *)> &inside = {})
{
    bool fired = false;
    g_modal_expected = true;
    QTimer::singleShot(1200, [&] {
        fired = true;
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            std::printf("no modal window for %s\n", qPrintable(name));
            return;
        }
        QPointer<QWidget> guard(modal);
        g_modal_owned = modal;
        shot(name);
        if (inside)
            inside(modal);
        if (guard) {
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        }
        // A box the window put over the one opened (a password prompt over
        // the settings, say) was the one pictured: close what is left.
        for (int i = 0; i < 3 && QApplication::activeModalWidget(); ++i) {
            wait_ms(300);
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
        }
    });
    open();
    while (!fired)
        wait_ms(100);
    g_modal_expected = false;
    g_modal_owned = nullptr;
    wait_ms(300);
}

// A box the program opens by itself (a password prompt after sign-in, an
// update offer) would stop the tour: it is pictured and closed.
void watch_stray_modals()
{
    auto *watch = new QTimer(QCoreApplication::instance());
    QObject::connect(watch, &QTimer::timeout, [] {
        static QPointer<QWidget> seen;
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == g_modal_owned || (g_modal_expected && !g_modal_owned)) {
            seen = nullptr;
            return;
        }
        if (seen != modal) {
            seen = modal;
            return;
        }
        const QPointer<QWidget> owned = g_modal_owned;
        g_modal_owned = modal;
        shot(
            QStringLiteral("unasked-") + (modal->objectName().isEmpty() ? QStringLiteral("box") : modal->objectName()));
        g_modal_owned = owned;
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    });
    watch->start(1500);
}

// Answers the program's own modal boxes that come up unasked (an update
// prompt at start, a notice) with a picture and Escape.
void close_stray_modals(const QString &name)
{
    for (int i = 0; i < 3; ++i) {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        shot(name);
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        wait_ms(300);
    }
}

// Presses a button of the modal window `owner`; a box that the press opens
// on top of it is pictured and closed.
bool press_in(QWidget *owner, const QString &text, const QString &name)
{
    QPointer<QWidget> guard(owner);
    QTimer::singleShot(1500, [guard, name] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == guard)
            return;
        shot(name);
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
    });
    const bool pressed = press(owner, text);
    wait_ms(1800);
    return pressed;
}

// Fills the organisation storage form below `root` with a server that does
// not answer and tests it, for the form's longest outcome text.
void test_storage_form(QWidget *root, const QString &name)
{
    const std::pair<const char *, const char *> fields[] = { { "storageHostEdit", "127.0.0.1" },
        { "storagePortEdit", "1" }, { "storageDbnameEdit", "vornaly" }, { "storageUserEdit", "vornaly" },
        { "storagePasswordEdit", "secret" }, { "storageShareEdit", "/srv/tenders" } };
    for (const auto &[object, value] : fields) {
        if (auto *edit = root->findChild<QLineEdit *>(QString::fromLatin1(object)); edit && edit->isEnabled()) {
            edit->setText(QString::fromLatin1(value));
            Q_EMIT edit->textEdited(edit->text());
        }
    }
    auto *test = root->findChild<QAbstractButton *>(QStringLiteral("storageTestButton"));
    if (!test || !test->isVisible() || !test->isEnabled())
        return;
    test->click();
    wait_ms(5000);
    shot(name);
}

template <typename W> W *child_named(QObject *root, const char *name)
{
    return root->findChild<W *>(QString::fromLatin1(name));
}

void tour(vy::MainWindowBase *window)
{
    watch_stray_modals();
    const QStringList size = qEnvironmentVariable("VY_TOUR_SIZE", QStringLiteral("1100x760")).split(QLatin1Char('x'));
    window->move(0, 0);
    window->resize(size.value(0).toInt(), size.value(1).toInt());
    wait_ms(1500);
    close_stray_modals(QStringLiteral("start-modal"));

    const QStringList login = qEnvironmentVariable("VY_TOUR_LOGIN").split(QLatin1Char(':'));
    if (login.size() == 2) {
        vy::AuthManager &auth = vy::get_auth_manager();
        auth.async_login(login.at(0), login.at(1));
        QElapsedTimer timer;
        timer.start();
        while (!auth.is_authenticated() && timer.elapsed() < 15000)
            wait_ms(200);
        wait_ms(4000);
        close_stray_modals(QStringLiteral("login-modal"));
    }

    const QList<QPushButton *> nav = window->nav()->buttons();
    const QStringList nav_names { "home", "search", "calendar", "contracts", "analytics", "reports" };
    for (int i = 0; i < nav.size(); ++i) {
        nav.at(i)->click();
        wait_ms(1200);
        shot(QStringLiteral("page-") + nav_names.value(i));
    }

    // Contracts: a selected contract, its block collapsed, the window and the log.
    nav.at(3)->click();
    wait_ms(600);
    if (auto *table = child_named<QTableView>(window, "contractsTable"); table && table->model()->rowCount() > 0) {
        table->selectRow(0);
        wait_ms(800);
        shot(QStringLiteral("contracts-selected"));
        if (auto *collapse = child_named<QToolButton>(window, "specCollapseButton")) {
            collapse->click();
            shot(QStringLiteral("contracts-spec-collapsed"));
            collapse->click();
        }
        modal_shot(QStringLiteral("contracts-spec-window"), [&] { press(window, QStringLiteral("Открыть")); });
        modal_shot(QStringLiteral("contracts-change-log"), [&] { press(window, QStringLiteral("Журнал")); });
    }
    modal_shot(QStringLiteral("contract-dialog"), [&] { press(window, QStringLiteral("Добавить контракт")); });

    // Calendar and the pages behind its toolbar.
    nav.at(2)->click();
    wait_ms(600);
    modal_shot(QStringLiteral("create-project"), [&] { press(window, QStringLiteral("Создать проект")); });
    for (const char *page : { "Список проектов", "Архив", "Список заметок", "Мои задачи" }) {
        nav.at(2)->click();
        wait_ms(600);
        press(window, QString::fromUtf8(page));
        wait_ms(1500);
        shot(QStringLiteral("page-") + QString::fromUtf8(page).replace(QLatin1Char(' '), QLatin1Char('-')));
    }

    // Search: a purchase card when the backend found any.
    nav.at(1)->click();
    wait_ms(800);
    press(window, QStringLiteral("Найти"));
    wait_ms(3000);
    shot(QStringLiteral("search-results"));
    if (QWidget *card = window->findChild<QWidget *>(QStringLiteral("purchaseCard"))) {
        modal_shot(QStringLiteral("purchase-details"), [&] {
            QMouseEvent press_event(QEvent::MouseButtonDblClick, QPointF(20, 10), card->mapToGlobal(QPointF(20, 10)),
                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(card, &press_event);
            wait_ms(3000);
        });
    }

    // The window's dialogs.
    modal_shot(
        QStringLiteral("settings"), [&] { press(window->menuBar(), QStringLiteral("Настройки")); },
        [](QWidget *dialog) {
            int page = 0;
            for (QAbstractButton *b : dialog->findChildren<QAbstractButton *>(QStringLiteral("navButton"))) {
                b->click();
                shot(QStringLiteral("settings-page-%1").arg(++page));
            }
            for (QAbstractButton *b : dialog->findChildren<QAbstractButton *>(QStringLiteral("navButton")))
                if (b->text() == QStringLiteral("Настройки БД"))
                    b->click();
            test_storage_form(dialog, QStringLiteral("settings-storage-tested"));
        });
    modal_shot(
        QStringLiteral("wizard"), [&] { press(window->menuBar(), QStringLiteral("Мастер настройки…")); },
        [](QWidget *wizard) {
            test_storage_form(wizard, QStringLiteral("wizard-storage-tested"));
            for (int page = 2; page <= 6; ++page) {
                if (!press_in(wizard, QStringLiteral("Далее"), QStringLiteral("wizard-box-%1").arg(page)))
                    break;
                shot(QStringLiteral("wizard-page-%1").arg(page));
            }
        });
    modal_shot(QStringLiteral("account"), [&] { press(window->menuBar(), QStringLiteral("Аккаунт")); });
    modal_shot(
        QStringLiteral("organization"), [&] { press(window->menuBar(), QStringLiteral("Аккаунт организации")); });
    modal_shot(QStringLiteral("about"), [&] { press(window->menuBar(), QStringLiteral("Версия")); });
    modal_shot(QStringLiteral("support"), [&] { press(window->menuBar(), QStringLiteral("Техническая поддержка")); });
    modal_shot(QStringLiteral("updates"), [&] { press(window->menuBar(), QStringLiteral("Обновления")); });
    if (login.size() != 2) {
        modal_shot(QStringLiteral("login"), [&] { press(window, QStringLiteral("Войти")); });
        modal_shot(QStringLiteral("register"), [&] { press(window, QStringLiteral("Регистрация")); });
    }
    if (auto *bell = child_named<QAbstractButton>(window, "notifications_button"))
        modal_shot(QStringLiteral("notifications"), [&] { bell->click(); });

    nav.at(1)->click();
    wait_ms(600);
    shot(QStringLiteral("search-at-end"));
    std::fflush(stdout);
    ::_exit(0);
}

void install()
{
    g_out = qEnvironmentVariable("VY_TOUR_OUT", QStringLiteral("."));
    QDir().mkpath(g_out);
    auto *poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [poll] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *window = qobject_cast<vy::MainWindowBase *>(w);
            if (window && window->isVisible()) {
                poll->stop();
                tour(window);
                return;
            }
        }
    });
    poll->start(200);
}

} // namespace

int main(int argc, char **argv)
{
    qAddPreRoutine(install);
    return vy::run_entry_point(argc, argv);
}
