#include "app/app_context_local.h"
#include "storage/engine.h"
#include "modules/core/local_settings.h"
#include "host_window_double.h"
#include "log_capture.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/view/project_edit_host.h"
#include "modules/project/view/project_form_host.h"
#include "modules/project/view/project_info_dialog.h"
#include "modules/project/project_model.h"
#include "modules/project/project_status_service.h"
#include "test_support.h"
#include "modules/ui/host_window.h"
#include "workspace_test_support.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimeZone>
#include <QTimer>
#include <functional>
#include <stdexcept>

using namespace vy;

namespace {

using vy::test::FakeHostWindow;

const QString kNumber = QStringLiteral("0373200000125000001");

// The calendar page as the edit entry sees it: an editor of its own.
class FakeCalendarPage : public QWidget, public ProjectFormHost {
public:
    std::optional<bool> answer = true;
    bool throws = false;
    QList<Project> edited;

    ProjectModel *project_model() override { return nullptr; }
    std::optional<bool> _edit_project(const Project &project) override
    {
        edited << project;
        if (throws)
            throw std::runtime_error("editor broke");
        return answer;
    }
};

// The month view on that page, with its hover tool tip.
class FakeMonthView : public QWidget, public TooltipHider {
public:
    using QWidget::QWidget;
    int hidden = 0;
    void hide_tooltip() override { ++hidden; }
};

// A main window that holds the context.
// A page without a context that keeps its own session factory.
class FactoryPage : public QWidget, public SessionFactoryHolder {
public:
    explicit FactoryPage(db::SessionFactory factory)
        : m_factory(std::move(factory))
    {
    }
    std::optional<db::SessionFactory> own_session_factory() const override { return m_factory; }
    void set_factory(db::SessionFactory factory) { m_factory = std::move(factory); }

private:
    db::SessionFactory m_factory;
};

// Waits for a modal window of type W to come up, then runs `act` on it.
template <class W> void when_modal(std::function<void(W *)> act)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act, started] {
        if (W *w = qobject_cast<W *>(QApplication::activeModalWidget())) {
            timer->deleteLater();
            timer->stop();
            act(w);
        } else if (started->elapsed() > 10000) {
            timer->deleteLater();
            timer->stop();
            if (QWidget *other = QApplication::activeModalWidget())
                other->close();
        }
    });
    timer->start();
}

QStringList row_labels(QGroupBox *box)
{
    QStringList labels;
    auto *form = qobject_cast<QFormLayout *>(box->layout());
    for (int r = 0; form && r < form->rowCount(); ++r) {
        if (auto *item = form->itemAt(r, QFormLayout::LabelRole))
            labels << qobject_cast<QLabel *>(item->widget())->text();
    }
    return labels;
}


QString words(int count)
{
    QStringList w;
    for (int i = 0; i < count; ++i)
        w << QStringLiteral("слово");
    return w.join(QLatin1Char(' '));
}

} // namespace

// The information window of a project and the edit entry: the rows and
// their texts, the width rule and eliding, the hand-over to the calendar
// page's editor and the form saved through the store.
class TestProjectInfoDialog : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    test::EnvGuard m_token { "DADATA_TOKEN", std::nullopt };
    std::unique_ptr<AppContextLocal> m_context;

    ProjectModel &store() { return *m_context->projects; }

    Project stored_project(const QString &number = kNumber)
    {
        if (const std::optional<Project> existing = store().get_project_by_number(number))
            return *existing;
        const QTimeZone plus5(5 * 3600);
        const std::optional<Project> p = store().create_project({
            { QStringLiteral("number"), number },
            { QStringLiteral("name"), QStringLiteral("Поставка медицинских изделий") },
            { QStringLiteral("inn"), QStringLiteral("7701234567") },
            { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
            { QStringLiteral("publication_date"), QDateTime(QDate(2025, 3, 3), QTime(0, 0), plus5) },
            { QStringLiteral("submission_end"), QStringLiteral("10.03.2025 10:00") },
            { QStringLiteral("contract_deadline"), QDate(2025, 12, 31) },
            { QStringLiteral("city"), QStringLiteral("Москва") },
            { QStringLiteral("customer_name"), QStringLiteral("ГБУЗ «Городская поликлиника № 1»") },
            { QStringLiteral("customer_address"), QStringLiteral("г. Москва, ул. Мира, д. 1") },
            { QStringLiteral("platform"), QStringLiteral("https://www.rts-tender.ru") },
            { QStringLiteral("nmck"), QStringLiteral("1 234 567,80 руб.") },
            { QStringLiteral("bid_security"), QStringLiteral("5000") },
        });
        if (!p)
            qFatal("project not created");
        return *p;
    }

private Q_SLOTS:
    void initTestCase()
    {
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
        m_context = std::make_unique<AppContextLocal>();
        QVERIFY(m_context->projects);
    }

    void cleanupTestCase() { m_context.reset(); }

    void groupsAndRowsInOrder()
    {
        ProjectInfoDialog dialog(nullptr, stored_project());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Информация о проекте"));
        QCOMPARE(
            dialog.findChild<QLabel *>(QStringLiteral("statusCaption"))->text(), QStringLiteral("Статус проекта:"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("statusValue"))->text(), QStringLiteral("Подать заявку"));

        auto *dates = dialog.findChild<QGroupBox *>(QStringLiteral("groupNumbersDates"));
        auto *amounts = dialog.findChild<QGroupBox *>(QStringLiteral("groupAmounts"));
        auto *names = dialog.findChild<QGroupBox *>(QStringLiteral("groupNamesAddresses"));
        QVERIFY(dates && amounts && names);
        QCOMPARE(dates->title(), QStringLiteral("Номера / Даты / Время"));
        QCOMPARE(amounts->title(), QStringLiteral("Суммы"));
        QCOMPARE(names->title(), QStringLiteral("Наименования и адреса"));
        QCOMPARE(row_labels(dates),
            (QStringList { "Номер:", "Размещено:", "Старт:", "Окончание подачи:", "Дедлайн:", "Дата/время закупки:",
                "Подведение итогов:", "Срок исп. контракта:", "Заявка подана:", "Тип торгов:" }));
        QCOMPARE(row_labels(amounts), (QStringList { "НМЦК:", "Обеспечение заявки:", "Обеспечение контракта:" }));
        QCOMPARE(row_labels(names),
            (QStringList { "ИНН:", "Название:", "Город:", "Заказчик:", "Адрес заказчика:", "Почтовый адрес заказчика:",
                "Организация размещающая закупку:", "Адрес организатора:", "Почтовый адрес организатора:",
                "Площадка:" }));

        // Left column stacked, the names on the right over both rows; only
        // the right column stretches.
        auto *grid = qobject_cast<QGridLayout *>(dates->parentWidget()->layout()->itemAt(1)->layout());
        QVERIFY(grid);
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(names), &row, &column, &rows, &columns);
        QCOMPARE(QList<int>({ row, column, rows, columns }), QList<int>({ 0, 1, 2, 1 }));
        grid->getItemPosition(grid->indexOf(amounts), &row, &column, &rows, &columns);
        QCOMPARE(QList<int>({ row, column }), QList<int>({ 1, 0 }));
        QCOMPARE(grid->columnStretch(0), 0);
        QCOMPARE(grid->columnStretch(1), 1);

        QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("okButton"))->text(), QStringLiteral("OK"));
        QCOMPARE(
            dialog.findChild<QPushButton *>(QStringLiteral("editButton"))->text(), QStringLiteral("Редактировать"));
    }

    void valuesAsTheRegistryWritesThem_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("number") << "number" << kNumber;
        QTest::newRow("midnight with its offset") << "publication_date"
                                                  << "03.03.2025\tUTC+05:00";
        QTest::newRow("start from the publication") << "start_date"
                                                    << "03.03.2025";
        QTest::newRow("time with its offset") << "submission_end"
                                              << "10.03.2025\t10:00 UTC+03:00";
        QTest::newRow("working day before") << "application_deadline"
                                            << "07.03.2025";
        QTest::newRow("no procedure time") << "tender_date"
                                           << "-";
        QTest::newRow("no results") << "results_datetime"
                                    << "-";
        QTest::newRow("contract deadline") << "contract_deadline"
                                           << "31.12.2025";
        QTest::newRow("flag") << "application_submitted"
                              << "Нет";
        QTest::newRow("type") << "tender_type"
                              << "Электронный аукцион";
        QTest::newRow("money") << "nmck"
                               << "1 234 567.80";
        QTest::newRow("round money") << "bid_security"
                                     << "5 000";
        QTest::newRow("no money") << "contract_security"
                                  << "-";
        QTest::newRow("inn") << "inn"
                             << "7701234567";
        QTest::newRow("customer") << "customer_name"
                                  << "ГБУЗ «Городская поликлиника № 1»";
        QTest::newRow("empty postal address") << "customer_postal_address"
                                              << "-";
        QTest::newRow("platform") << "platform"
                                  << "https://www.rts-tender.ru";
    }

    void valuesAsTheRegistryWritesThem()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        ProjectInfoDialog dialog(nullptr, stored_project());
        QLabel *value = dialog.value_label(field);
        QVERIFY(value);
        QCOMPARE(value->objectName(), QStringLiteral("value_") + field);
        QCOMPARE(ProjectInfoDialog::full_text(value), text);
        QVERIFY(value->wordWrap());
        QVERIFY(value->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QVERIFY(value->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        QVERIFY(value->textInteractionFlags().testFlag(Qt::LinksAccessibleByMouse));
        QVERIFY(value->toolTip().isEmpty());
        if (field == QLatin1String("platform")) {
            // A web address is a link.
            QCOMPARE(value->textFormat(), Qt::RichText);
            QVERIFY(value->text().contains(QStringLiteral("<a href=\"https://www.rts-tender.ru\">")));
            QVERIFY(value->openExternalLinks());
        } else {
            QCOMPARE(value->text(), text);
        }
    }

    void widthFollowsTheScreen_data()
    {
        QTest::addColumn<std::optional<int>>("screen");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("value_width");
        QTest::newRow("no screen") << std::optional<int>() << 820 << 560;
        QTest::newRow("wide") << std::optional<int>(1920) << 820 << 560;
        QTest::newRow("850") << std::optional<int>(850) << 770 << 510;
        QTest::newRow("700") << std::optional<int>(700) << 620 << 360;
        QTest::newRow("500") << std::optional<int>(500) << 490 << 360;
    }

    void widthFollowsTheScreen()
    {
        QFETCH(std::optional<int>, screen);
        QFETCH(int, width);
        QCOMPARE(ProjectInfoDialog::dialog_width(screen), width);
        QTEST(ProjectInfoDialog::value_width(width), "value_width");
    }

    void dialogTakesTheScreenWidth()
    {
        ProjectInfoDialog dialog(nullptr, stored_project());
        const int expected
            = ProjectInfoDialog::dialog_width(QGuiApplication::primaryScreen()->availableGeometry().width());
        QCOMPARE(dialog.minimumWidth(), expected);
        QCOMPARE(dialog.maximumWidth(), expected);
        QCOMPARE(dialog.value_label(QStringLiteral("name"))->maximumWidth(), ProjectInfoDialog::value_width(expected));
        const QMargins m = dialog.layout()->contentsMargins();
        QCOMPARE(QList<int>({ m.left(), m.top(), m.right(), m.bottom() }), QList<int>({ 14, 14, 14, 10 }));
        QCOMPARE(dialog.layout()->spacing(), 12);
    }

    void longValuesAreElided_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("long_value");
        QTest::newRow("30 words") << words(30) << false;
        QTest::newRow("31 words") << words(31) << true;
        QTest::newRow("500 characters") << QString(500, QChar(0x0436)) << false;
        QTest::newRow("501 characters") << QString(501, QChar(0x0436)) << true;
    }

    void longValuesAreElided()
    {
        QFETCH(QString, text);
        QFETCH(bool, long_value);
        QCOMPARE(ProjectInfoDialog::is_long_value(text), long_value);

        Project p = stored_project();
        p.name = text;
        ProjectInfoDialog dialog(nullptr, p);
        QLabel *value = dialog.value_label(QStringLiteral("name"));
        QCOMPARE(ProjectInfoDialog::full_text(value), text);
        if (long_value) {
            QVERIFY(!value->wordWrap());
            QCOMPARE(value->toolTip(), text);
            QVERIFY(value->text().endsWith(QStringLiteral("…")));
            QVERIFY(value->fontMetrics().horizontalAdvance(value->text()) <= value->maximumWidth());
            // Once laid out, the cut follows the width the label really got.
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(value->width() <= value->maximumWidth());
            QVERIFY(value->text().endsWith(QStringLiteral("…")));
            QVERIFY(value->fontMetrics().horizontalAdvance(value->text()) <= value->contentsRect().width());
        } else {
            QVERIFY(value->wordWrap());
            QVERIFY(value->toolTip().isEmpty());
            QCOMPARE(value->text(), text);
        }
    }

    // On the calendar page the page's own editor does the edit.
    void editEntryHandsOverToTheParent_data()
    {
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<bool>("saved");
        QTest::newRow("saved") << std::optional<bool>(true) << true;
        QTest::newRow("not saved") << std::optional<bool>(false) << false;
        QTest::newRow("no answer counts as saved") << std::optional<bool>() << true;
    }

    void editEntryHandsOverToTheParent()
    {
        QFETCH(std::optional<bool>, answer);
        FakeCalendarPage page;
        page.answer = answer;
        auto *view = new FakeMonthView(&page);
        const Project project = stored_project();
        QTEST(open_project_edit_dialog(view, project), "saved");
        QCOMPARE(view->hidden, 1);
        QCOMPARE(page.edited.size(), 1);
        QCOMPARE(page.edited[0].id, project.id);
    }

    void editEntryTakesADictionary()
    {
        FakeCalendarPage page;
        auto *view = new FakeMonthView(&page);
        const QVariantMap fields { { QStringLiteral("id"), 42 }, { QStringLiteral("number"), kNumber },
            { QStringLiteral("name"), QStringLiteral("Поставка бумаги") },
            { QStringLiteral("start_date"), QDate(2025, 3, 3) }, { QStringLiteral("unknown_key"), 1 } };
        QVERIFY(open_project_edit_dialog(view, fields));
        QCOMPARE(page.edited.size(), 1);
        QCOMPARE(page.edited[0].id, qint64(42));
        QCOMPARE(page.edited[0].number, kNumber);
        QCOMPARE(page.edited[0].name, QStringLiteral("Поставка бумаги"));
        QCOMPARE(page.edited[0].start_date, std::optional<QDate>(QDate(2025, 3, 3)));
    }

    void failingEditorCountsAsNotSaved()
    {
        FakeCalendarPage page;
        page.throws = true;
        auto *view = new FakeMonthView(&page);
        test::LogCapture log;
        QCOMPARE(open_project_edit_dialog(view, stored_project()), false);
        QVERIFY(log.contains(spdlog::level::critical, QStringLiteral("open_project_edit_dialog")));
    }

    void infoWindowClosesWhenTheEditSaved_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::newRow("saved") << true;
        QTest::newRow("not saved") << false;
    }

    void infoWindowClosesWhenTheEditSaved()
    {
        QFETCH(bool, saved);
        FakeCalendarPage page;
        page.answer = saved;
        auto *view = new FakeMonthView(&page);
        ProjectInfoDialog dialog(view, stored_project());
        dialog.show();
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("editButton")), Qt::LeftButton);
        QCOMPARE(page.edited.size(), 1);
        QCOMPARE(dialog.isVisible(), !saved);
        if (saved)
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // Off the calendar page: the form opens, and an accepted form is saved
    // through the context's store.
    void formSavedThroughTheStore()
    {
        FakeHostWindow host(m_context.get());
        auto *page = new QWidget(&host);
        const Project before = stored_project();
        bool seen = false;
        when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) {
            seen = true;
            QVERIFY(form->is_edit());
            QCOMPARE(form->parentWidget(), page);
            form->le_name->setText(QStringLiteral("Поставка перевязочных материалов"));
            form->accept();
        });
        QVERIFY(open_project_edit_dialog(page, before));
        QVERIFY(seen);
        const std::optional<Project> after = store().get_project(before.id);
        QVERIFY(after);
        QCOMPARE(after->name, QStringLiteral("Поставка перевязочных материалов"));
        QCOMPARE(after->city, before.city);
        QCOMPARE(after->contract_deadline, before.contract_deadline);
        db::Session s = m_context->workspace_session_factory->open();
        QCOMPARE(get_project_events(s, before.id).first().event_type, event_types::PROJECT_UPDATED);
    }

    void cancelledFormSavesNothing()
    {
        FakeHostWindow host(m_context.get());
        auto *page = new QWidget(&host);
        const Project before = stored_project();
        when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) {
            form->le_name->setText(QStringLiteral("Не сохранять"));
            form->reject();
        });
        QCOMPARE(open_project_edit_dialog(page, before), false);
        QCOMPARE(store().get_project(before.id)->name, before.name);
    }

    // From the project list: "Редактировать" saves and closes the window;
    // a cancelled form leaves it open with the old values.
    void infoWindowEditFromTheList()
    {
        FakeHostWindow host(m_context.get());
        auto *list_page = new QWidget(&host);
        const Project before = stored_project();
        bool closed_by_edit = false;
        when_modal<ProjectInfoDialog>([&](ProjectInfoDialog *info) {
            when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) {
                form->le_name->setText(QStringLiteral("Отменённая правка"));
                form->reject();
            });
            info->findChild<QPushButton *>(QStringLiteral("editButton"))->click();
            QVERIFY(info->isVisible());
            QCOMPARE(ProjectInfoDialog::full_text(info->value_label(QStringLiteral("name"))), before.name);

            when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) {
                form->le_name->setText(QStringLiteral("Поставка шприцев"));
                form->accept();
            });
            info->findChild<QPushButton *>(QStringLiteral("editButton"))->click();
            closed_by_edit = !info->isVisible();
            if (!closed_by_edit)
                info->reject();
        });
        open_project_info_dialog(list_page, before, m_context.get());
        QVERIFY(closed_by_edit);
        QCOMPARE(store().get_project(before.id)->name, QStringLiteral("Поставка шприцев"));
    }

    void storeOnThePagesOwnFactory()
    {
        FactoryPage page(*m_context->workspace_session_factory);
        const Project before = stored_project();
        when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) {
            form->le_city->setText(QStringLiteral("Тверь"));
            form->accept();
        });
        QVERIFY(open_project_edit_dialog(&page, before));
        QCOMPARE(store().get_project(before.id)->city, QStringLiteral("Тверь"));
    }

    // A page without a context that is handed another database while the
    // form is open: the edit is saved into neither, and the typed values are
    // in the details of the box that says so.
    void pageHandedAnotherDatabaseMeanwhile()
    {
        const Project before = stored_project();
        const db::EnginePtr other = db::Engine::sqlite(m_sandbox.file(QStringLiteral("page-other.db")));
        test::open_workspace(other);
        ProjectModel other_store { db::SessionFactory(other) };
        qint64 id = 0;
        for (int i = 1; id < before.id; ++i)
            id = other_store
                     .create_project(QVariantMap { { QStringLiteral("number"), QString(kNumber + QString::number(i)) },
                         { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") } })
                     .value()
                     .id;
        QCOMPARE(id, before.id);

        FactoryPage page(*m_context->workspace_session_factory);
        QString title;
        QString details;
        when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) {
            form->le_city->setText(QStringLiteral("Тверь"));
            page.set_factory(db::SessionFactory(other));
            when_modal<QMessageBox>([&](QMessageBox *box) {
                title = box->windowTitle();
                details = box->detailedText();
                box->accept();
            });
            form->accept();
        });
        const ProjectEditOutcome outcome = run_project_edit(&page, before);
        QCOMPARE(store().get_project(before.id)->city, before.city);
        QCOMPARE(other_store.get_project(before.id)->city, QString());
        QCOMPARE(outcome, ProjectEditOutcome::Discarded);
        QCOMPARE(title, QStringLiteral("Изменения не сохранены"));
        QVERIFY2(details.contains(QStringLiteral("Тверь")), qPrintable(details));
        other->dispose();
    }

    void noStoreMeansNotSaved()
    {
        QWidget lonely;
        test::LogCapture log;
        when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) { form->accept(); });
        QCOMPARE(open_project_edit_dialog(&lonely, stored_project()), false);
        QVERIFY(log.contains(spdlog::level::warn,
            QStringLiteral("open_project_edit_dialog: project model unavailable; changes not saved")));
    }

    void failingUpdateIsLoggedNotSaved()
    {
        // A page whose own database lacks the program's tables.
        db::EnginePtr engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("broken.db")));
        FactoryPage page { db::SessionFactory(engine) };
        test::LogCapture log;
        when_modal<CreateProjectDialog>([&](CreateProjectDialog *form) { form->accept(); });
        QCOMPARE(open_project_edit_dialog(&page, stored_project()), false);
        QVERIFY(!log.records(spdlog::level::critical).empty());
        engine->dispose();
    }
};

QTEST_MAIN(TestProjectInfoDialog)
#include "tst_project_info_dialog.moc"
