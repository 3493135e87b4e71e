#include "app/app_context_local.h"
#include "storage/engine.h"
#include "modules/core/local_settings.h"
#include "log_capture.h"
#include "modules/project/view/project_history_dialog.h"
#include "modules/project/project_model.h"
#include "modules/project/project_status_service.h"
#include "test_support.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using namespace vy;

namespace {

QStringList column_texts(QTableWidget *table, int column)
{
    QStringList texts;
    for (int r = 0; r < table->rowCount(); ++r)
        texts << table->item(r, column)->text();
    return texts;
}

void click_header(QTableWidget *table, int section)
{
    QHeaderView *header = table->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}


} // namespace

// The history window over a project with a dozen events: its rows, their
// order by event time, the cut details and the empty table when the
// database cannot be read.
class TestProjectHistoryDialog : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    test::EnvGuard m_token { "DADATA_TOKEN", std::nullopt };
    std::unique_ptr<AppContextLocal> m_context;
    Project m_project;
    QString m_long_details;

    void add_event(const QDateTime &at, const QString &type, const QString &meta, const QString &old_status = {},
        const QString &new_status = {})
    {
        ProjectEvent e;
        e.project_id = m_project.id;
        e.timestamp = at;
        e.event_type = type;
        e.meta = meta;
        e.old_status = old_status;
        e.new_status = new_status;
        db::Session s = m_context->workspace_session_factory->open();
        insert_project_event(s, e);
        s.commit();
    }

private Q_SLOTS:
    void initTestCase()
    {
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
        m_context = std::make_unique<AppContextLocal>();
        QVERIFY(m_context->projects);
        const std::optional<Project> p
            = m_context->projects->create_project({ { QStringLiteral("number"), QStringLiteral("0373200000125000007") },
                { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") } });
        QVERIFY(p);
        m_project = *p;

        // A dozen events of earlier dates besides the creation (written now).
        auto at = [](int month, int day, int hour = 10) {
            return QDateTime(QDate(2025, month, day), QTime(hour, 0), Qt::UTC);
        };
        const QString status_meta = QStringLiteral(R"({"actor": "%1", "old_status": "%2", "new_status": "%3"})");
        add_event(at(1, 31), event_types::STATUS_CHANGED,
            status_meta.arg("user@example.com", statuses::NEW, statuses::PREPARING_AUCTION), statuses::NEW,
            statuses::PREPARING_AUCTION);
        add_event(at(2, 1), event_types::STATUS_CHANGED,
            status_meta.arg("local", statuses::PREPARING_AUCTION, statuses::WON_SIGNING), statuses::PREPARING_AUCTION,
            statuses::WON_SIGNING);
        add_event(at(1, 5), QStringLiteral("deadline_changed"), QStringLiteral("перенос срока"));
        add_event(at(1, 6), event_types::PROJECT_UPDATED,
            QStringLiteral(R"({"changes": {"city": {"old": "Москва", "new": "Казань"}}})"));
        add_event(at(1, 7), event_types::APPLICATION_CHECKBOX_CHANGED,
            QStringLiteral(R"({"old": false, "new": true, "source": "ui.project_dialog"})"));
        add_event(at(1, 8), event_types::RESTORED_FROM_ARCHIVE,
            QStringLiteral(
                R"({"old_status": "Архив", "restored_status": "Подать заявку", "actor": null, "new_status": "Подать заявку"})"),
            statuses::ARCHIVED, statuses::NEW);
        add_event(
            at(1, 9), QStringLiteral("status_change"), QStringLiteral(R"({"from": "Подать заявку", "to": "Архив"})"));
        add_event(at(1, 10), QStringLiteral("custom"), QString());
        add_event(at(1, 11), QStringLiteral("comment"), QStringLiteral("{broken"));
        add_event(at(1, 12), QStringLiteral("status_change_rollback"), QStringLiteral("[1, 2]"));
        m_long_details = QString();
        while (m_long_details.size() < 300)
            m_long_details += QStringLiteral("подробность ");
        m_long_details = m_long_details.left(300);
        add_event(at(1, 13), QStringLiteral("note"), m_long_details);
        add_event(at(1, 14), QStringLiteral("deadline_changed"), QStringLiteral(R"({"actor": "user@example.com"})"));
    }

    void cleanupTestCase() { m_context.reset(); }

    void windowAndTable()
    {
        ProjectHistoryDialog dialog(nullptr, m_context.get(), m_project);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("История проекта 0373200000125000007"));
        QCOMPARE(dialog.size(), QSize(840, 420));
        QTableWidget *table = dialog.findChild<QTableWidget *>(QStringLiteral("historyTable"));
        QVERIFY(table);
        QStringList headers;
        for (int c = 0; c < table->columnCount(); ++c)
            headers << table->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList { "Дата / время", "Действие", "Подробности", "Пользователь" }));
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(table->alternatingRowColors());
        QVERIFY(table->isSortingEnabled());
        QVERIFY(table->horizontalHeader()->stretchLastSection());

        QCOMPARE(table->rowCount(), 13);

        // Shown, the columns take their contents' widths and all four stay in
        // view: the long details give way.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QHeaderView *header = table->horizontalHeader();
        QVERIFY(header->sectionSize(0) >= header->sectionSizeHint(0));
        QVERIFY(header->sectionSize(1)
            >= table->fontMetrics().horizontalAdvance(QStringLiteral("Событие: application_checkbox_changed")));
        QVERIFY(header->sectionViewportPosition(3) + header->sectionSizeHint(3) <= table->viewport()->width());

        auto *close = dialog.findChild<QPushButton *>(QStringLiteral("closeButton"));
        QCOMPARE(close->text(), QStringLiteral("Закрыть"));
        close->click();
        QVERIFY(!dialog.isVisible());
    }

    void rowsNewestFirst()
    {
        ProjectHistoryDialog dialog(nullptr, m_context.get(), m_project);
        QTableWidget *table = dialog.table();
        // The creation happened today, after every other event.
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Проект создан"));
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("Источник: создан из интерфейса; Тип: Электронный аукцион"));
        QCOMPARE(table->item(1, 0)->text(), QStringLiteral("01.02.2025 10:00"));
        QCOMPARE(table->item(1, 1)->text(), QStringLiteral("Изменение статуса"));
        QCOMPARE(table->item(1, 2)->text(), QStringLiteral("Статус: \"Подготовка к торгам\" → \"Победа в закупке\""));
        QCOMPARE(table->item(1, 3)->text(), QStringLiteral("local"));
        QCOMPARE(table->item(2, 0)->text(), QStringLiteral("31.01.2025 10:00"));
        QCOMPARE(table->item(2, 2)->text(), QStringLiteral("Статус: \"Подать заявку\" → \"Подготовка к торгам\""));
        QCOMPARE(table->item(2, 3)->text(), QStringLiteral("user@example.com"));
        QCOMPARE(column_texts(table, 1).mid(3),
            (QStringList { "Изменение срока", "Событие: note", "Событие: status_change_rollback", "Событие: comment",
                "Событие: custom", "Изменение статуса", "Событие: restored_from_archive",
                "Событие: application_checkbox_changed", "Событие: project_updated", "Изменение срока" }));
        QCOMPARE(column_texts(table, 2).mid(5, 4),
            (QStringList { "[1, 2]", "{broken", "—", "Статус: \"Подать заявку\" → \"Архив\"" }));
        QCOMPARE(table->item(9, 3)->text(), QString()); // restored without an actor
    }

    void longDetailsAreCut()
    {
        ProjectHistoryDialog dialog(nullptr, m_context.get(), m_project);
        QTableWidgetItem *details = nullptr;
        for (int r = 0; r < dialog.table()->rowCount(); ++r) {
            if (dialog.table()->item(r, 1)->text() == QStringLiteral("Событие: note"))
                details = dialog.table()->item(r, 2);
        }
        QVERIFY(details);
        QVERIFY(details->text().size() <= 120);
        QVERIFY(details->text().endsWith(QStringLiteral("…")));
        QVERIFY(m_long_details.startsWith(details->text().chopped(1)));
        QCOMPARE(details->toolTip(), m_long_details);
    }

    // The time column orders by the event time: 1 February comes after
    // 31 January although its text sorts first.
    void timeHeaderSortsByTime()
    {
        ProjectHistoryDialog dialog(nullptr, m_context.get(), m_project);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableWidget *table = dialog.table();
        click_header(table, 0);
        QStringList ascending = column_texts(table, 0);
        QCOMPARE(ascending.first(), QStringLiteral("05.01.2025 10:00"));
        QVERIFY(ascending.indexOf(QStringLiteral("31.01.2025 10:00"))
            < ascending.indexOf(QStringLiteral("01.02.2025 10:00")));
        QCOMPARE(table->item(table->rowCount() - 1, 1)->text(), QStringLiteral("Проект создан"));
        click_header(table, 0);
        const QStringList descending = column_texts(table, 0);
        QVERIFY(descending.indexOf(QStringLiteral("01.02.2025 10:00"))
            < descending.indexOf(QStringLiteral("31.01.2025 10:00")));
        std::reverse(ascending.begin(), ascending.end());
        QCOMPARE(descending, ascending);

        // The other columns order by their text.
        click_header(table, 1);
        QStringList actions = column_texts(table, 1);
        QStringList sorted = actions;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(actions, sorted);
    }

    void unreadableDatabaseLeavesTheTableEmpty()
    {
        db::EnginePtr engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("no_tables.db")));
        const std::optional<db::SessionFactory> saved = m_context->workspace_session_factory;
        m_context->workspace_session_factory = db::SessionFactory(engine);
        test::LogCapture log;
        {
            ProjectHistoryDialog dialog(nullptr, m_context.get(), m_project);
            QCOMPARE(dialog.table()->rowCount(), 0);
        }
        m_context->workspace_session_factory = saved;
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Не удалось загрузить историю проекта")));
        engine->dispose();
    }

    void noContextOrIdLeavesTheTableEmpty()
    {
        test::LogCapture log;
        ProjectHistoryDialog without_context(nullptr, nullptr, m_project);
        QCOMPARE(without_context.table()->rowCount(), 0);
        Project unsaved;
        unsaved.number = QStringLiteral("0373200000125000099");
        ProjectHistoryDialog without_id(nullptr, m_context.get(), unsaved);
        QCOMPARE(without_id.table()->rowCount(), 0);
        QCOMPARE(without_id.windowTitle(), QStringLiteral("История проекта 0373200000125000099"));
        QVERIFY(log.contains(spdlog::level::warn, QStringLiteral("Отсутствует соединение с БД для загрузки истории проекта")));
        QCOMPARE(log.records(spdlog::level::warn).size(), size_t(2));
    }
};

QTEST_MAIN(TestProjectHistoryDialog)
#include "tst_project_history_dialog.moc"
