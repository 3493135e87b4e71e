/*
 * Tests guards that stop exceptions from leaving UI handlers, message boxes that shorten long
 * texts and hide internal error wording, and a yes/no question. The guard tests throw inside
 * guarded callables and read the result from the return value and from the captured log. The box
 * tests call functions that block until the box closes, so a ModalDriver has to exist before the
 * call; its timer finds the box by object name, copies what is needed and closes it. The checks
 * then run on those copies once the blocking call has returned.
 */
#include "log_capture.h"
#include "modules/ui/ui.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>
#include <stdexcept>

using namespace vy;

namespace {

// Derived so that a test can tell whether the log names the type actually thrown or merely its
// std::runtime_error base.
struct RegistryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Failure { Runtime, Derived, NonStd };

// Being noreturn lets lambdas declared to return int or bool consist of this call alone, with no
// return statement.
[[noreturn]] void raise(Failure kind)
{
    switch (kind) {
    case Failure::Runtime:
        throw std::runtime_error("boom");
    case Failure::Derived:
        throw RegistryError("ошибка реестра");
    case Failure::NonStd:
        throw 42;
    }
    // Reached only by a value outside the enumerators; throwing keeps the noreturn promise, which
    // falling off the end would break.
    throw std::logic_error("unreachable");
}

// A widget-like owner whose handlers are guarded under their own names.
class Probe {
public:
    std::optional<int> compute(bool fail)
    {
        // The macro is given the class but not the method. The expected log text "Probe.compute
        // failed: no data" shows that the method part comes from the enclosing function, so
        // renaming this method changes the log line.
        return VY_UI_GUARD(Probe, [&] {
            if (fail)
                throw std::runtime_error("no data");
            return 7;
        });
    }

    bool eventFilter(bool fail)
    {
        // This variant yields a plain bool, false after an exception. For a Qt event filter, false
        // means the event goes on to its target.
        return VY_UI_GUARD_BOOL(Probe, [&] {
            if (fail)
                throw std::runtime_error("filter broke");
            return true;
        });
    }
};

// Runs `act` on the question box once it is up; the box runs its own
// modal loop, so this has to come from a timer.
class ModalDriver {
public:
    explicit ModalDriver(std::function<void(QMessageBox *)> act, QString name = QString::fromLatin1(kAskYesNoBoxName))
        : m_act(std::move(act))
        , m_name(std::move(name))
    {
        // The lambda captures this without a context object, which holds because the sending timer
        // is a member: the connection ends when the driver is destroyed.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Anything but the expected, visible box is left alone and looked for again at the
            // next tick, 10 ms later. The name check keeps the driver from acting on some other
            // modal box.
            if (!box || box->objectName() != m_name || !box->isVisible())
                return;
            // Stopped before acting, because the action may process events, and another tick could
            // then act on the same box twice.
            m_timer.stop();
            m_act(box);
        });
        m_timer.start(10);
    }

private:
    QTimer m_timer;
    std::function<void(QMessageBox *)> m_act;
    QString m_name;
};

// What a shown box looked like.
struct SeenBox {
    // Copied while the box is up, so the checks do not depend on the box outliving the call that
    // showed it.
    QString text;
    QString details;
    QRect frame;
    QRect screen;
    bool buttonVisible = false;
};

// Runs show(), which must open a modal box named "fitBox", and returns what the box looked like.
// The driver is created first because show() does not return until the box is accepted. The record
// is declared before the driver, so the reference held by the lambda stays valid throughout.
SeenBox run_box(const std::function<void()> &show)
{
    SeenBox seen;
    ModalDriver driver(
        [&seen](QMessageBox *box) {
            seen.text = box->text();
            seen.details = box->detailedText();
            seen.frame = box->frameGeometry();
            seen.screen = box->screen()->availableGeometry();
            const QList<QAbstractButton *> buttons = box->buttons();
            // A button's own position is relative to its parent, so its top-left corner is mapped
            // to global coordinates before the comparison with the screen. The flag needs the
            // first button to be visible and wholly on screen; with no buttons it stays false.
            seen.buttonVisible = !buttons.isEmpty() && buttons.first()->isVisible()
                && seen.screen.contains(QRect(buttons.first()->mapToGlobal(QPoint(0, 0)), buttons.first()->size()));
            box->accept();
        },
        QStringLiteral("fitBox"));
    show();
    return seen;
}

} // namespace

// Lets the type be stored in QTest data columns and fetched again. The macro has to stand at
// global scope, after the type is declared.
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(std::exception_ptr)

class TestUi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void guardLogsAndSwallows_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("expectedLine");
        QTest::addColumn<QString>("expectedType");

        QTest::newRow("runtime_error") << Failure::Runtime << QStringLiteral("ProjectForm.accept failed: boom")
                                       << QStringLiteral("std::runtime_error");
        QTest::newRow("derived error, russian text")
            << Failure::Derived << QStringLiteral("ProjectForm.accept failed: ошибка реестра")
            << QStringLiteral("RegistryError");
        // A thrown int has no what() text, so the first line falls back to a fixed phrase, yet the
        // type name is still expected in the message.
        QTest::newRow("not a std::exception")
            << Failure::NonStd << QStringLiteral("ProjectForm.accept failed: unknown exception")
            << QStringLiteral("int");
    }

    void guardLogsAndSwallows()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, expectedLine);
        QFETCH(QString, expectedType);
        test::LogCapture log;

        // The return type is spelled out because raise() returns nothing; it makes the guard's
        // result an optional int. The two-part name here and the ready-made string below must lead
        // to the same log line.
        const std::optional<int> value = ui_guard(GuardName("ProjectForm", "accept"), [&]() -> int { raise(failure); });
        QCOMPARE(value, std::nullopt);
        bool voidRan = false;
        ui_guard("ProjectForm.accept", [&] {
            voidRan = true;
            raise(failure);
        });
        // Shows that the callable was entered and then threw, as opposed to never having been
        // called.
        QVERIFY(voidRan);
        QCOMPARE(ui_guard_bool("ProjectForm.accept", [&]() -> bool { raise(failure); }), false);

        const auto critical = log.records(spdlog::level::critical);
        // One record for each of the three guard calls. The later check over all levels proves
        // that nothing else was logged beside them.
        QCOMPARE(critical.size(), size_t(3));
        for (const auto &record : critical) {
            // Just the first line is compared exactly; the type name is searched for in the whole
            // message, since it may stand on a later line.
            QCOMPARE(record.message.section(QLatin1Char('\n'), 0, 0), expectedLine);
            QVERIFY2(record.message.contains(expectedType), qPrintable(record.message));
        }
        QCOMPARE(log.records().size(), size_t(3));
    }

    void guardPassesResults()
    {
        test::LogCapture log;
        QCOMPARE(ui_guard("f", [] { return QStringLiteral("ok"); }), std::optional(QStringLiteral("ok")));
        // A result that is already optional is not wrapped twice.
        const auto maybe = ui_guard("f", [] { return std::optional<int>(); });
        static_assert(std::is_same_v<decltype(maybe), const std::optional<int>>);
        QCOMPARE(maybe, std::nullopt);
        // The result is converted to bool by the usual rules: 1 gives true and a null pointer
        // gives false.
        QCOMPARE(ui_guard_bool("f", [] { return 1; }), true);
        QCOMPARE(ui_guard_bool("f", [] { return static_cast<QObject *>(nullptr); }), false);
        QVERIFY(log.records().empty());
    }

    void macroNamesClassAndMethod()
    {
        test::LogCapture log;
        Probe probe;
        QCOMPARE(probe.compute(false), std::optional(7));
        QCOMPARE(probe.eventFilter(false), true);
        QCOMPARE(probe.compute(true), std::nullopt);
        QCOMPARE(probe.eventFilter(true), false);

        const auto critical = log.records(spdlog::level::critical);
        QCOMPARE(critical.size(), size_t(2));
        QVERIFY(critical[0].message.startsWith(QStringLiteral("Probe.compute failed: no data")));
        QVERIFY(critical[1].message.startsWith(QStringLiteral("Probe.eventFilter failed: filter broke")));
    }

    // Two zero timers are queued and the first one's handler throws inside its guard. The second
    // must still run, and exactly one critical record must exist, so the failure neither broke the
    // loop nor went unlogged.
    void eventLoopCarriesOn()
    {
        test::LogCapture log;
        bool later = false;
        QTimer::singleShot(0, [] { ui_guard("Page.on_refresh", [] { throw std::runtime_error("db gone"); }); });
        QTimer::singleShot(0, [&] { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, 5000);
        QCOMPARE(log.records(spdlog::level::critical).size(), size_t(1));
    }

    void longTextsAreCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("cut");

        // An unbroken run of 5000 letters offers no place to wrap, so without special handling it
        // could push the box wider than the screen.
        const QString name = QString(5000, QLatin1Char('a')) + QStringLiteral(".txt");
        QTest::newRow("5,000-character member name")
            << QStringLiteral("Файл «%1» не удалось записать.").arg(name) << true;
        QString detail;
        // Each piece is 25 characters plus the digits of the number: 150 × 25 + 10 + 180 + 150 =
        // 4090 characters, with plenty of spaces to wrap at.
        for (int i = 0; i < 150; ++i)
            detail += QStringLiteral("Поле %1 заполнено неверно. ").arg(i);
        QTest::newRow("long 422 detail") << detail << true;
        QStringList lines;
        // Just 789 characters with the line breaks, but 80 lines, so this row is aimed at the line
        // limit and the height of the box.
        for (int i = 0; i < 80; ++i)
            lines << QStringLiteral("Строка %1").arg(i);
        QTest::newRow("many short lines") << lines.join(QLatin1Char('\n')) << true;
        QTest::newRow("short text") << QStringLiteral("Проект сохранён.") << false;
    }

    void longTextsAreCut()
    {
        QFETCH(QString, text);
        QFETCH(bool, cut);

        QWidget parent;
        parent.show();
        const SeenBox seen = run_box([&] {
            show_message_box(
                &parent, QMessageBox::Warning, QStringLiteral("Ошибка"), text, QString(), QStringLiteral("fitBox"));
        });
        QString shown = seen.text;
        // Zero-width spaces are invisible break points that the shown text may contain; they are
        // removed so that the rest can be compared with the source text.
        shown.remove(QChar(0x200B));
        QVERIFY2(seen.screen.contains(seen.frame),
            qPrintable(QStringLiteral("%1x%2 box on a %3x%4 screen")
                           .arg(seen.frame.width())
                           .arg(seen.frame.height())
                           .arg(seen.screen.width())
                           .arg(seen.screen.height())));
        QVERIFY(seen.buttonVisible);
        if (!cut) {
            QCOMPARE(shown, text);
            QVERIFY(seen.details.isEmpty());
            return;
        }
        // The extra 1 is room for the ellipsis, U+2026, that marks a cut text.
        QVERIFY(shown.size() <= kMaxBoxTextChars + 1);
        QVERIFY(shown.endsWith(QChar(0x2026)));
        // A text of n lines has n - 1 line breaks, hence strictly less than the line limit.
        QVERIFY(shown.count(QLatin1Char('\n')) < kMaxBoxTextLines);
        // With the ellipsis and outer whitespace taken off, what remains must be the beginning of
        // the original: text is dropped from the end, not altered in the middle. The full original
        // goes to the details.
        QVERIFY(text.startsWith(shown.chopped(1).trimmed()));
        QCOMPARE(seen.details, text);
    }

    void internalErrorsBecomeSentences_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("details");

        const QString generic = QStringLiteral("Не удалось загрузить данные.");
        // The expected details are the what() text that libstdc++ and libc++ give for this
        // exception.
        QTest::newRow("out of memory") << std::make_exception_ptr(std::bad_alloc()) << generic
                                       << QStringLiteral("std::bad_alloc");
        QTest::newRow("decoder text") << std::make_exception_ptr(
            std::runtime_error("[json.exception.parse_error.101] parse error"))
                                      << generic << QStringLiteral("[json.exception.parse_error.101] parse error");
        QTest::newRow("English status text")
            << std::make_exception_ptr(std::runtime_error("Not Found")) << generic << QStringLiteral("Not Found");
        // A Russian opening is not enough to keep a message: the English reason in parentheses
        // sends the whole sentence to the details and the generic text is shown instead.
        QTest::newRow("English inside a Russian sentence")
            << std::make_exception_ptr(std::runtime_error("Не удалось создать папку (File name too long)")) << generic
            << QStringLiteral("Не удалось создать папку (File name too long)");
        QTest::newRow("system reason in a Russian sentence")
            << std::make_exception_ptr(
                   std::runtime_error("не удалось создать папку «/a/Документация» (Not a directory)"))
            << generic << QStringLiteral("не удалось создать папку «/a/Документация» (Not a directory)");
        // Here the Latin words are a folder name inside « » rather than a reason in parentheses,
        // so the message is shown unchanged and the details stay empty.
        QTest::newRow("Russian text stays")
            << std::make_exception_ptr(std::runtime_error("Не удалось создать папку «My Documents»"))
            << QStringLiteral("Не удалось создать папку «My Documents»") << QString();
        QTest::newRow("non-standard exception")
            << std::make_exception_ptr(42) << generic << QStringLiteral("unknown exception");
    }

    void internalErrorsBecomeSentences()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, text);
        QFETCH(QString, details);

        QWidget parent;
        parent.show();
        const SeenBox seen = run_box([&] {
            show_error_box(&parent, QStringLiteral("Ошибка"), error, QStringLiteral("Не удалось загрузить данные."),
                QStringLiteral("fitBox"));
        });
        // Compared without removing zero-width spaces, so short messages must reach the box with
        // no break points inserted.
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.details, details);
    }

    void askYesNo_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("defaultNo");
        QTest::addColumn<bool>("expected");

        // Enter follows the default button, so its answer flips with defaultNo. Escape and closing
        // the box mean no; the row with escape and default yes proves that escape does not simply
        // take the default.
        QTest::newRow("enter at once") << "enter" << true << false;
        QTest::newRow("enter, default yes") << "enter" << false << true;
        QTest::newRow("click yes") << "yes" << true << true;
        QTest::newRow("click no") << "no" << true << false;
        QTest::newRow("escape") << "escape" << true << false;
        QTest::newRow("escape, default yes") << "escape" << false << false;
        QTest::newRow("close the box") << "close" << true << false;
    }

    void askYesNo()
    {
        QFETCH(QString, action);
        QFETCH(bool, defaultNo);
        QFETCH(bool, expected);

        QWidget parent;
        parent.show();
        QString title, text, defaultText;
        QStringList buttons;
        QList<QMessageBox::ButtonRole> roles;
        bool modal = false;
        QMessageBox::Icon icon = QMessageBox::NoIcon;

        // Everything is recorded before the action, because the action ends the box. The captured
        // locals are declared ahead of the driver and so outlive it.
        ModalDriver driver([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            modal = box->isModal() && box->parentWidget() == &parent;
            for (QAbstractButton *b : box->buttons()) {
                buttons << b->text();
                roles << box->buttonRole(b);
            }
            // With no default button the text stays empty, which matches neither expected label
            // and fails the last check.
            defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();

            // Keys go to the box itself, so Enter tests the default button and not one picked by
            // the test. Clicks find their button by object name; an action other than the three
            // named ones and "yes" clicks No.
            if (action == QLatin1String("enter"))
                QTest::keyClick(box, Qt::Key_Return);
            else if (action == QLatin1String("escape"))
                QTest::keyClick(box, Qt::Key_Escape);
            else if (action == QLatin1String("close"))
                box->close();
            else
                QTest::mouseClick(box->findChild<QPushButton *>(QLatin1String(
                                      action == QLatin1String("yes") ? kAskYesNoYesName : kAskYesNoNoName)),
                    Qt::LeftButton);
        });

        const bool answer = ask_yes_no(
            &parent, QStringLiteral("Удаление проекта"), QStringLiteral("Удалить проект «Поставка»?"), defaultNo);

        QCOMPARE(answer, expected);
        QCOMPARE(title, QStringLiteral("Удаление проекта"));
        QCOMPARE(text, QStringLiteral("Удалить проект «Поставка»?"));
        QCOMPARE(icon, QMessageBox::Question);
        QVERIFY(modal);
        // The outer parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        QCOMPARE(buttons, (QStringList { QStringLiteral("Да"), QStringLiteral("Нет") }));
        QCOMPARE(roles, (QList<QMessageBox::ButtonRole> { QMessageBox::YesRole, QMessageBox::NoRole }));
        QCOMPARE(defaultText, defaultNo ? QStringLiteral("Нет") : QStringLiteral("Да"));
    }
};

QTEST_MAIN(TestUi)
#include "tst_ui.moc"
