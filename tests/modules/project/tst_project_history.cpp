/*
 * Checks the path from a stored ProjectEvent to the HistoryRow that a reader sees. The first tests
 * build events in memory with event_of and compare the results of format_event, history_row,
 * shorten_details and history_time_text with exact texts. The later ones open SQLite files in the
 * sandbox, write through ProjectModel or insert_project, and read back with load_history_rows.
 * That reader is expected to log and return an empty list when it has no connection, no id or no
 * tables to read. Qt Test runs a slot once per row of the slot with the same name plus "_data",
 * and the two share column names.
 */
#include "storage/engine.h"
#include "storage/session.h"
#include "log_capture.h"
#include "modules/project/project_history.h"
#include "modules/project/project_model.h"
#include "modules/project/project_status_service.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QTest>

using namespace vy;

namespace {

// Id, project and time are fixed, so a result can differ only through the type, the meta text and
// the two status columns. The statuses are separate from meta because the formatter may take them
// from either place.
ProjectEvent event_of(
    const QString &type, const QString &meta, const QString &old_status = {}, const QString &new_status = {})
{
    ProjectEvent e;
    e.id = 7;
    e.project_id = 1;
    e.timestamp = QDateTime(QDate(2025, 3, 14), QTime(7, 5), Qt::UTC);
    e.event_type = type;
    e.meta = meta;
    e.old_status = old_status;
    e.new_status = new_status;
    return e;
}


} // namespace

// How audit events read in a project's history, from the meta texts the
// store writes and from older or odd ones, and the rows read back from a
// real workspace file.
class TestProjectHistory : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    test::EnvGuard m_token { "DADATA_TOKEN", std::nullopt };
    // Raised before each use, so the files are named ws1.db, ws2.db and so on, and no test meets
    // rows left by another.
    int m_files = 0;

    // Each call gives a new file prepared by open_workspace. The role is set on the factory before
    // it is returned, so sessions opened by a test come from a factory that already has it.
    db::SessionFactory workspace()
    {
        db::EnginePtr engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("ws%1.db").arg(++m_files)));
        test::open_workspace(engine);
        db::SessionFactory factory(engine);
        factory.set_vy_db_role(QStringLiteral("local"));
        return factory;
    }

private Q_SLOTS:
    // The first four columns are the input and the last two the expected output. The names must
    // match those in formatsEvent(), because QFETCH and QTEST look columns up by text at run time.
    void formatsEvent_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("meta");
        QTest::addColumn<QString>("old_column");
        QTest::addColumn<QString>("new_column");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("details");

        // A known source code is replaced by a phrase, and the parts are joined with "; " in a
        // fixed order, source before type.
        QTest::newRow("created from the form")
            << "project_created"
            << R"({"source": "ui.create_project", "tender_type": "Электронный аукцион"})"
            << ""
            << ""
            << "Проект создан"
            << "Источник: создан из интерфейса; Тип: Электронный аукцион";
        // A null tender_type counts as absent, so the regime fills the type part.
        QTest::newRow("created by the parser, regime for the type")
            << "project_created"
            << R"({"source": "parser", "tender_type": null, "regime": "44-ФЗ"})"
            << ""
            << ""
            << "Проект создан"
            << "Источник: создан парсером; Тип: 44-ФЗ";
        // A source without a phrase of its own keeps its code, here "import". With no type and no
        // regime the type part is left out rather than shown empty.
        QTest::newRow("created elsewhere, no type") << "project_created"
                                                    << R"({"source": "import", "tender_type": null})"
                                                    << ""
                                                    << ""
                                                    << "Проект создан"
                                                    << "Источник: источник: import";
        // With neither tender_type nor regime present, mode supplies the type, and a missing
        // source adds no text.
        QTest::newRow("created, mode only") << "project_created"
                                            << R"({"mode": "Котировка"})"
                                            << ""
                                            << ""
                                            << "Проект создан"
                                            << "Тип: Котировка";
        // A valid object with nothing to show gives the dash, the same result as no meta at all.
        QTest::newRow("created, empty object") << "project_created"
                                               << "{}"
                                               << ""
                                               << ""
                                               << "Проект создан"
                                               << "—";
        // Meta that does not parse as JSON is shown as it stands, so hand-written notes stay
        // readable.
        QTest::newRow("created, plain text") << "project_created"
                                             << "создан вручную"
                                             << ""
                                             << ""
                                             << "Проект создан"
                                             << "создан вручную";
        QTest::newRow("created, no meta") << "project_created"
                                          << ""
                                          << ""
                                          << ""
                                          << "Проект создан"
                                          << "—";

        // For a status change only the two statuses reach the details. The actor is left out here
        // because it has its own field, HistoryRow::user, and the null reason adds nothing.
        QTest::newRow("status changed")
            << "status_changed"
            << R"({"reason": null, "actor": "user@example.com", "old_status": "Подать заявку", "new_status": "Подготовка к торгам"})"
            << "Подать заявку"
            << "Подготовка к торгам"
            << "Изменение статуса"
            << "Статус: \"Подать заявку\" → \"Подготовка к торгам\"";
        // Both the type name status_change and the keys from and to must stay understood, or rows
        // stored in that form would lose their status sentence.
        QTest::newRow("older type with from/to") << "status_change"
                                                 << R"({"from": "Победа в закупке", "to": "Подписание контракта"})"
                                                 << ""
                                                 << ""
                                                 << "Изменение статуса"
                                                 << "Статус: \"Победа в закупке\" → \"Подписание контракта\"";
        // Meta is an object but names no status, so the old_status and new_status columns of the
        // event are used instead.
        QTest::newRow("statuses from the columns") << "status_changed"
                                                   << R"({"actor": "local"})"
                                                   << "Архив"
                                                   << "Подать заявку"
                                                   << "Изменение статуса"
                                                   << "Статус: \"Архив\" → \"Подать заявку\"";
        // A status the program does not know passes through unchanged, and empty meta does not
        // stop the columns from being used.
        QTest::newRow("status outside the table kept as its text") << "status_changed"
                                                                   << ""
                                                                   << "Подать заявку"
                                                                   << "Отозвана"
                                                                   << "Изменение статуса"
                                                                   << "Статус: \"Подать заявку\" → \"Отозвана\"";
        // The arrow needs both sides. With just the new status known, the plain meta text is shown
        // instead of half a sentence.
        QTest::newRow("status change, one side, plain text") << "status_changed"
                                                             << "правка вручную"
                                                             << ""
                                                             << "Архив"
                                                             << "Изменение статуса"
                                                             << "правка вручную";
        // Here one side is missing too, but meta is an object and so no readable note. The details
        // then repeat the action text.
        QTest::newRow("status change, one side, object") << "status_changed"
                                                         << R"({"actor": "local"})"
                                                         << ""
                                                         << "Архив"
                                                         << "Изменение статуса"
                                                         << "Изменение статуса";
        // This type has no action wording of its own and gets the general prefix with the raw
        // type, yet its details still use the status sentence.
        QTest::newRow("rollback shows the statuses")
            << "status_change_rollback"
            << R"({"old_status": "Подписание контракта", "new_status": "Победа в закупке"})"
            << ""
            << ""
            << "Событие: status_change_rollback"
            << "Статус: \"Подписание контракта\" → \"Победа в закупке\"";

        // Meta holds old_status and new_status, and both columns are filled, yet the pairs are
        // listed one by one. The event type decides on the status sentence, not the presence of
        // the keys. Pairs keep the order of the text, and null becomes a dash.
        QTest::newRow("restored from the archive")
            << "restored_from_archive"
            << R"({"old_status": "Архив", "restored_status": "Подписание контракта", "actor": null, "new_status": "Подписание контракта"})"
            << "Архив"
            << "Подписание контракта"
            << "Событие: restored_from_archive"
            << "old_status: Архив; restored_status: Подписание контракта; actor: —; new_status: Подписание контракта";
        // In the general listing a JSON boolean is written as "Да" or "Нет", while text values
        // appear without quotes.
        QTest::newRow("application tick")
            << "application_checkbox_changed"
            << R"({"old": false, "new": true, "source": "ui.project_dialog", "status_before": "Подать заявку"})"
            << ""
            << ""
            << "Событие: application_checkbox_changed"
            << "old: Нет; new: Да; source: ui.project_dialog; status_before: Подать заявку";
        // A nested object stays one value, written as compact JSON: the blanks after colons and
        // commas go, the key order stays, and null is kept as null instead of a dash.
        QTest::newRow("update with changes")
            << "project_updated"
            << R"({"changes": {"city": {"old": "Москва", "new": "Казань"}, "nmck": {"old": null, "new": "1500.5"}}})"
            << ""
            << ""
            << "Событие: project_updated"
            << R"(changes: {"city":{"old":"Москва","new":"Казань"},"nmck":{"old":null,"new":"1500.5"}})";
        QTest::newRow("deadline, plain text") << "deadline_changed"
                                              << "перенос на 20.03.2025"
                                              << ""
                                              << ""
                                              << "Изменение срока"
                                              << "перенос на 20.03.2025";
        // Whole numbers print without a decimal part, and a nested list is made compact, so "[1,
        // 2]" turns into "[1,2]".
        QTest::newRow("numbers and lists") << "custom"
                                           << R"({"count": 3, "ids": [1, 2]})"
                                           << ""
                                           << ""
                                           << "Событие: custom"
                                           << "count: 3; ids: [1,2]";
        // An empty type drops the colon as well, leaving the bare word "Событие".
        QTest::newRow("no type, no meta") << ""
                                          << ""
                                          << ""
                                          << ""
                                          << "Событие"
                                          << "—";
        // Text cut off in the middle fails to parse and is shown raw, so a damaged record still
        // tells the reader something.
        QTest::newRow("broken JSON") << "project_updated"
                                     << R"({"changes": )"
                                     << ""
                                     << ""
                                     << "Событие: project_updated"
                                     << R"({"changes": )";
        // This text is valid JSON but has no keys to list, so it is treated as plain text. The
        // blank inside "[1, 2]" survives, unlike in the nested list of the "numbers and lists"
        // row.
        QTest::newRow("JSON that is no object") << "project_updated"
                                                << "[1, 2]"
                                                << ""
                                                << ""
                                                << "Событие: project_updated"
                                                << "[1, 2]";
    }

    void formatsEvent()
    {
        QFETCH(QString, type);
        QFETCH(QString, meta);
        QFETCH(QString, old_column);
        QFETCH(QString, new_column);
        // The status columns go in along with meta, which lets one test body cover both sources of
        // the statuses.
        const auto [action, details] = format_event(event_of(type, meta, old_column, new_column));
        QTEST(action, "action");
        QTEST(details, "details");
    }

    // The user comes from the actor key of meta. A null actor, a missing key and meta that is not
    // JSON all give an empty user, not a dash.
    void userIsTheActor_data()
    {
        QTest::addColumn<QString>("meta");
        QTest::addColumn<QString>("user");
        QTest::newRow("signed-in user") << R"({"actor": "user@example.com"})"
                                        << "user@example.com";
        QTest::newRow("no user signed in") << R"({"actor": "local"})"
                                           << "local";
        QTest::newRow("null actor") << R"({"actor": null})"
                                    << "";
        QTest::newRow("no actor") << R"({"source": "ui.create_project"})"
                                  << "";
        // The word "actor" in plain text is not searched for. Only a JSON key counts.
        QTest::newRow("plain text") << "actor: user"
                                    << "";
    }

    void userIsTheActor()
    {
        QFETCH(QString, meta);
        QTEST(history_row(event_of(QStringLiteral("status_changed"), meta)).user, "user");
    }

    // The limit is 120 characters with the ellipsis included, which leaves 119 for the text
    // itself.
    void shortensLongDetails()
    {
        // Cyrillic words of 3 to 11 letters with single blanks, 300 characters.
        QString details;
        // One round of these words takes 46 letters and 6 blanks, so 52 characters. Two rounds
        // fill 104, the next word ends at 115, and the one after it would end at 122. The expected
        // cut is therefore 115 characters plus the ellipsis, 116 in all.
        const QStringList words { QStringLiteral("обеспечение"), QStringLiteral("заявки"), QStringLiteral("для"),
            QStringLiteral("поставки"), QStringLiteral("медицинских"), QStringLiteral("изделий") };
        for (int i = 0; details.size() < 300; ++i)
            details += words.at(i % words.size()) + QLatin1Char(' ');
        // The loop overshoots to 304, and this trims it to exactly 300. The text then ends inside
        // a word with no blank at the end, so it can be compared unchanged with details_full
        // below.
        details = details.left(300);
        const QString cut = shorten_details(details);
        QVERIFY(cut.endsWith(QStringLiteral("…")));
        QVERIFY(cut.size() <= 120);
        // Drops the ellipsis, which is a single QChar, so that the rest can be compared with the
        // start of the source.
        const QString kept = cut.chopped(1);
        QVERIFY(details.startsWith(kept));
        QCOMPARE(details.at(kept.size()), QLatin1Char(' ')); // ends with a whole word
        // The next word would not have fitted.
        const qsizetype next_end = details.indexOf(QLatin1Char(' '), kept.size() + 1);
        // next_end is the length the text would have with one more word, and the added 1 is the
        // ellipsis: 122 + 1 = 123, over the limit. This catches a cut made earlier than needed.
        QVERIFY(next_end + 1 > 120);

        // The history row keeps the whole text for the tool tip.
        const HistoryRow row = history_row(event_of(QStringLiteral("deadline_changed"), details));
        // The row must hold the same short form that shorten_details gives, so the two checks
        // together tie history_row to that function.
        QCOMPARE(row.details, cut);
        QCOMPARE(row.details_full, details);
    }

    void shortenEdges_data()
    {
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("expected");
        // The last character differs from the rest, so a lost or replaced final character would
        // show. At exactly 120 no ellipsis is added.
        const QString exact = QString(119, QLatin1Char('a')) + QLatin1Char('b');
        QTest::newRow("120 characters stay") << exact << exact;
        // Tabs and line breaks count as blanks, each run becomes one blank, and both ends are
        // trimmed, even when the text is far below the limit.
        QTest::newRow("blank runs collapse") << "  a \t\n b   c  "
                                             << "a b c";
        // There is no blank to cut at, so the word is split after 119 characters and the ellipsis
        // makes 120.
        QTest::newRow("one long word is cut hard")
            << QString(200, QChar(0x0436)) << QString(119, QChar(0x0436)) + QStringLiteral("…");
        // The text is 124 characters long and its first word ends exactly where the room ends.
        // That word must stay whole, not be dropped for an earlier blank.
        QTest::newRow("word ending at the room") << QString(119, QLatin1Char('x')) + QStringLiteral(" yyyy")
                                                 << QString(119, QLatin1Char('x')) + QStringLiteral("…");
        // Each symbol takes four bytes in UTF-8 and two QChar in a QString, so 130 of them give a
        // size() of 260.
        QString emoji;
        for (int i = 0; i < 130; ++i)
            emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
        QString emoji_cut;
        for (int i = 0; i < 119; ++i)
            emoji_cut += QString::fromUtf8("\xF0\x9F\x98\x80");
        // 119 symbols are kept, which is 238 QChar. Counting by size() would keep about half as
        // many and could split a surrogate pair.
        QTest::newRow("characters, not code units") << emoji << emoji_cut + QStringLiteral("…");
    }

    void shortenEdges()
    {
        QFETCH(QString, details);
        QTEST(shorten_details(details), "expected");
    }

    // The time column is a QVariant because history_time_text takes a QDateTime, a text or no
    // value at all.
    void timeText_data()
    {
        QTest::addColumn<QVariant>("time");
        QTest::addColumn<QString>("expected");
        // Seconds are dropped, not rounded, and the clock stays at 22:45 whatever the time zone of
        // the machine.
        QTest::newRow("stored UTC, not converted")
            << QVariant(QDateTime(QDate(2025, 1, 31), QTime(22, 45, 10), Qt::UTC)) << "31.01.2025 22:45";
        QTest::newRow("text ISO") << QVariant(QStringLiteral("2025-02-01T09:30:00")) << "01.02.2025 09:30";
        // In UTC this moment would be 04:30. The expected 09:30 shows that the offset is ignored
        // and the written clock kept.
        QTest::newRow("text ISO with offset keeps its clock")
            << QVariant(QStringLiteral("2025-02-01T09:30:00+05:00")) << "01.02.2025 09:30";
        QTest::newRow("text with a blank")
            << QVariant(QStringLiteral("2025-02-01 09:30:00.123456")) << "01.02.2025 09:30";
        // Text that does not parse as a time is passed through, so the reader sees what was
        // stored.
        QTest::newRow("unreadable text unchanged") << QVariant(QStringLiteral("вчера")) << "вчера";
        QTest::newRow("absent") << QVariant() << "";
    }

    void timeText()
    {
        QFETCH(QVariant, time);
        QTEST(history_time_text(time), "expected");
    }

    // The events the store writes, read back newest first as rows.
    void rowsFromTheStore()
    {
        const db::SessionFactory factory = workspace();
        ProjectModel model(factory);
        // The city is set here so that the later update has an old value to report, and the tender
        // type so that the creation row has a type to show.
        const std::optional<Project> created
            = model.create_project({ { QStringLiteral("number"), QStringLiteral("0373200000125000001") },
                { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
                { QStringLiteral("city"), QStringLiteral("Москва") } });
        QVERIFY(created);
        const qint64 id = created->id;
        // The only call that names an actor. The two status rows written without one are expected
        // to show "local".
        QVERIFY(model.set_status(id, statuses::PREPARING_AUCTION, QStringLiteral("user@example.com")));
        QVERIFY(model.set_status(id, statuses::ARCHIVED));
        QVERIFY(model.restore_from_archive(id));
        // Clearing the flag also moves the status back, so this one call leaves three events: the
        // status change, the tick and the update. With one from each of the four calls before,
        // that makes seven rows.
        QVERIFY(model.update_project(id,
            { { QStringLiteral("city"), QStringLiteral("Казань") },
                { QStringLiteral("application_submitted"), false } }));

        const QList<HistoryRow> rows = load_history_rows(factory, id);
        QStringList actions, users;
        // The checks hold for every row: time_text is the UTC time itself, formatted without a
        // change to local time.
        for (const HistoryRow &r : rows) {
            actions << r.action;
            users << r.user;
            QCOMPARE(r.time_text, r.time.toString(QStringLiteral("dd.MM.yyyy HH:mm")));
            QCOMPARE(r.time.timeSpec(), Qt::UTC);
        }
        // Newest first, so index 0 is the last event written and index 6 the creation. The calls
        // follow one another quickly, so the order must hold even between events with nearly the
        // same time.
        QCOMPARE(actions,
            (QStringList { "Событие: project_updated", "Событие: application_checkbox_changed", "Изменение статуса",
                "Событие: restored_from_archive", "Изменение статуса", "Изменение статуса", "Проект создан" }));
        QCOMPARE(users, (QStringList { "", "", "local", "", "local", "user@example.com", "" }));
        // The store writes its meta keys in name order.
        QCOMPARE(rows[0].details,
            QStringLiteral(
                R"(changes: {"application_submitted":{"new":false,"old":true},"city":{"new":"Казань","old":"Москва"}})"));
        // The test never sets the flag to true itself, yet the old value is "Да", so it was
        // already set before the update. status_before is the status that the update found.
        QCOMPARE(rows[1].details,
            QStringLiteral("new: Нет; old: Да; source: ui.project_dialog; status_before: Подготовка к торгам"));
        QCOMPARE(rows[2].details, QStringLiteral("Статус: \"Подготовка к торгам\" → \"Подать заявку\""));
        // Only the part that matters is checked: the project returns to the status it had before
        // it was archived.
        QVERIFY(rows[3].details.contains(QStringLiteral("restored_status: Подготовка к торгам")));
        QCOMPARE(rows[4].details, QStringLiteral("Статус: \"Подготовка к торгам\" → \"Архив\""));
        QCOMPARE(rows[5].details, QStringLiteral("Статус: \"Подать заявку\" → \"Подготовка к торгам\""));
        QCOMPARE(rows[6].details, QStringLiteral("Источник: создан из интерфейса; Тип: Электронный аукцион"));
    }

    // A project without events and an id without a project both give an empty list.
    void emptyHistory()
    {
        const db::SessionFactory factory = workspace();
        Project bare;
        bare.number = QStringLiteral("0373200000125000002");
        {
            db::Session s = factory.open();
            // Inserting the record directly, not through ProjectModel, leaves no creation event,
            // which keeps the history empty.
            insert_project(s, bare);
            // The commit and the closing brace end the session before load_history_rows reads
            // through the same factory.
            s.commit();
        }
        // Makes sure insert_project has filled in the id. With 0 the next check would pass for
        // another reason, since 0 is treated as a missing id.
        QVERIFY(bare.id > 0);
        QVERIFY(load_history_rows(factory, bare.id).isEmpty());
        QVERIFY(load_history_rows(factory, 999).isEmpty());
    }

    // A missing connection, a missing id and the id 0 each give an empty list and a warning.
    void missingConnectionOrIdIsLogged()
    {
        const db::SessionFactory factory = workspace();
        test::LogCapture log;
        QVERIFY(load_history_rows(std::nullopt, 5).isEmpty());
        QVERIFY(log.contains(spdlog::level::warn, QStringLiteral("Отсутствует соединение с БД для загрузки истории проекта")));
        // Clears the first warning, so the count of two below belongs to the two calls with a bad
        // id alone.
        log.clear();
        QVERIFY(load_history_rows(factory, std::nullopt).isEmpty());
        QVERIFY(load_history_rows(factory, 0).isEmpty());
        QCOMPARE(log.records(spdlog::level::warn).size(), size_t(2));
    }

    // The engine is made without open_workspace, so the connection exists but the query has no
    // table to read. This must be logged as an error, not as the warning used for missing
    // arguments.
    void failedReadIsLoggedNotThrown()
    {
        // A file without the program's tables: the read itself fails.
        db::EnginePtr engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("empty.db")));
        const db::SessionFactory factory(engine);
        test::LogCapture log;
        QList<HistoryRow> rows;
        // Catching everything turns an exception into a clear failure of this test and shows that
        // the reader handles its own errors.
        try {
            rows = load_history_rows(factory, 1);
        } catch (...) {
            QFAIL("the history read threw");
        }
        QVERIFY(rows.isEmpty());
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Не удалось загрузить историю проекта")));
        engine->dispose();
    }
};

// Starts the tests without a GUI, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestProjectHistory)
#include "tst_project_history.moc"
