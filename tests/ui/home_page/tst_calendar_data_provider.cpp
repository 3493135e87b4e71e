// The mini calendar's day events, read from a real month view's day maps:
// which days carry a start or deadline, the tooltip lines of a day, the cut of
// long lines, and the month cache that lives until it is dropped.

#include "home_page_test_support.h"
#include "ui/home_page/calendar_data_provider.h"
#include "ui/placeholder_page.h"

#include <QSignalSpy>
#include <QTest>

using vy::CalendarDataProvider;
using vy::EventSummary;
using vy::Project;
using vy::ProjectDateMap;
using vy::test::project;

namespace {

// Checks what CalendarDataProvider makes of the maps held by a month view. A test fills a
// MonthViewPage, through push() or set_projects(), hands the page to a provider and reads back
// events, marked days or tooltip lines. Starts and deadlines count for marks and tooltips, while
// tender dates and notes show up only in the full event list. The provider keeps a month once
// built, so maps must be filled before the first read or the cache dropped afterwards.
const QDate kDay(2026, 3, 5);

struct DayMaps {
    // A project in `services` goes into all three tender maps, so it yields three events.
    QList<Project> starts, deadlines, services;
    QStringList notes;
};

// Puts the lists on kDay the way the calendar page pushes its maps.
void push(vy::CalendarWidget *view, const DayMaps &maps)
{
    // An empty list becomes an empty map, not a kDay key with nothing under it, so an absent kind
    // leaves no trace of the day.
    const auto on_day = [](const QList<Project> &projects) {
        return projects.isEmpty() ? ProjectDateMap() : ProjectDateMap { { kDay, vy::shared_projects(projects) } };
    };
    view->set_projects(on_day(maps.starts), on_day(maps.deadlines));
    view->set_tender_dates(on_day(maps.services), on_day(maps.services), on_day(maps.services));
    view->set_notes(maps.notes.isEmpty() ? vy::NoteDateMap() : vy::NoteDateMap { { kDay, maps.notes } });
}

} // namespace

// Test data columns carry their values as QVariant, so both types have to be declared to the
// meta-type system, and that must be done outside any namespace.
Q_DECLARE_METATYPE(DayMaps)
Q_DECLARE_METATYPE(std::optional<int>)

class TestCalendarDataProvider : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tooltipOfADay_data();
    void tooltipOfADay();
    void cutLine_data();
    void cutLine();
    void eventsKeepSourceOrder();
    void onlyTheMonthsDays();
    void cacheLivesUntilDropped();
    void pagesWithoutMonthView();
};

void TestCalendarDataProvider::tooltipOfADay_data()
{
    QTest::addColumn<DayMaps>("maps");
    QTest::addColumn<std::optional<int>>("maxEvents");
    QTest::addColumn<QStringList>("lines");

    const Project a = project(
        1, QStringLiteral("0373100000126000001"), QStringLiteral("Поставка бумаги"), QStringLiteral("Казань"));
    const Project b = project(2, QStringLiteral("0373100000126000002"), QStringLiteral("Ремонт кровли"));
    const Project c = project(3, QStringLiteral("0373100000126000003"), QStringLiteral("Уборка"));
    const QString head = QStringLiteral("Стикеры на 05.03.2026:");

    // Three events against a limit of three: the limit is reached but not passed, so no line with
    // a remainder follows.
    QTest::newRow("two starts and a deadline, starts first")
        << DayMaps { { a, b }, { c }, {}, {} } << std::optional<int>(3)
        << QStringList { head, QStringLiteral("• Старт проекта Казань 0373100000126000001 — Поставка бумаги"),
               QStringLiteral("• Старт проекта 0373100000126000002 — Ремонт кровли"),
               QStringLiteral("• Дедлайн проекта 0373100000126000003 — Уборка") };
    // Three starts and two deadlines make five events. The starts fill the three places, and 5 - 3
    // = 2 goes into the last line.
    QTest::newRow("five stickers: three listed and the rest counted")
        << DayMaps { { a, b, c }, { a, b }, {}, {} } << std::optional<int>(3)
        << QStringList { head, QStringLiteral("• Старт проекта Казань 0373100000126000001 — Поставка бумаги"),
               QStringLiteral("• Старт проекта 0373100000126000002 — Ремонт кровли"),
               QStringLiteral("• Старт проекта 0373100000126000003 — Уборка"), QStringLiteral("…и ещё 2") };
    QTest::newRow("no limit, and a negative one, list all")
        << DayMaps { { a, b }, { c }, {}, {} } << std::optional<int>(-1)
        << QStringList { head, QStringLiteral("• Старт проекта Казань 0373100000126000001 — Поставка бумаги"),
               QStringLiteral("• Старт проекта 0373100000126000002 — Ремонт кровли"),
               QStringLiteral("• Дедлайн проекта 0373100000126000003 — Уборка") };
    // Missing parts take their separators with them: no dash and no trailing blank remain.
    QTest::newRow("a project without city, number and name") << DayMaps { { project(4, {}, {}) }, {}, {},
        {} } << std::optional<int>(3) << QStringList { head, QStringLiteral("• Старт проекта") };
    // The number is trimmed before it is compared with the name, so " 77 " and "77" count as equal
    // and the name is left out.
    QTest::newRow("blank city and number, a name that only repeats the number")
        << DayMaps { {}, { project(5, QStringLiteral(" 77 "), QStringLiteral("77"), QStringLiteral("   ")) }, {}, {} }
        << std::optional<int>(3) << QStringList { head, QStringLiteral("• Дедлайн проекта 77") };
    // The limit covers the whole line, bullet and prefix included. The prefix takes 20 characters,
    // 51 of the name follow, and the ellipsis is the 72nd.
    QTest::newRow("a 300-character name is cut at 72")
        << DayMaps { { project(6, QStringLiteral("1"), QString(300, QLatin1Char('x'))) }, {}, {}, {} }
        << std::optional<int>(3)
        << QStringList { head,
               QString(QStringLiteral("• Старт проекта 1 — ") + QString(300, QLatin1Char('x'))).left(71)
                   + QStringLiteral("…") };
    // Without a start or deadline even the heading is left out, so callers can take an empty list
    // to mean no tooltip.
    QTest::newRow("only submission end, trading, results and notes: nothing")
        << DayMaps { {}, {}, { a }, { QStringLiteral("Позвонить") } } << std::optional<int>(3) << QStringList {};
}

void TestCalendarDataProvider::tooltipOfADay()
{
    QFETCH(DayMaps, maps);
    QFETCH(std::optional<int>, maxEvents);
    QFETCH(QStringList, lines);

    vy::test::MonthViewPage page;
    push(page.view, maps);
    CalendarDataProvider provider(&page);

    QCOMPARE(provider.get_project_tooltip_lines(kDay, maxEvents), lines);
    // The tooltip, the single-day query and the month's set of days must agree on whether kDay has
    // project events.
    QCOMPARE(provider.has_project_events(kDay), !lines.isEmpty());
    QCOMPARE(provider.get_project_dates_for_month(2026, 3).contains(kDay), !lines.isEmpty());
    // Leaving the limit out must give the same full list as a negative limit, so the row with -1
    // checks both calls.
    if (maxEvents == std::optional<int>(-1))
        QCOMPARE(provider.get_project_tooltip_lines(kDay), lines);
}

void TestCalendarDataProvider::cutLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("maxLen");
    QTest::addColumn<QString>("cut");

    // 60 letters, 10 blanks and 30 letters. A limit of 66 keeps 65 characters, the last five of
    // them blanks; these are dropped, so the result is 61 long and not 66.
    const QString hundred
        = QString(60, QLatin1Char('a')) + QStringLiteral("          ") + QString(30, QLatin1Char('b'));
    const QString emoji = QStringLiteral("😀😀😀😀😀");
    // Trimming happens even when the line is short enough to stay uncut.
    QTest::newRow("short, trimmed") << QStringLiteral("  Старт  ") << 72 << QStringLiteral("Старт");
    // A line of exactly 72 keeps its last character; only a longer one gives up a place to the
    // ellipsis, as the next row shows with 71 + 1.
    QTest::newRow("exactly the limit") << QString(72, QLatin1Char('a')) << 72 << QString(72, QLatin1Char('a'));
    QTest::newRow("100 characters") << QString(100, QLatin1Char('a')) << 72 << QString(71, QLatin1Char('a')) + "…";
    QTest::newRow("blanks before the cut are dropped") << hundred << 66 << QString(60, QLatin1Char('a')) + "…";
    QTest::newRow("limit of one") << QStringLiteral("abc") << 1 << QStringLiteral("…");
    // The ellipsis stays even at zero, so here the result is longer than the limit.
    QTest::newRow("limit of zero") << QStringLiteral("abc") << 0 << QStringLiteral("…");
    // Five emoji are ten UTF-16 units; measured by QString::size() this line would be over the
    // limit of five.
    QTest::newRow("surrogate pairs count as one character") << emoji << 5 << emoji;
    // One of the three places goes to the ellipsis, leaving two whole emoji, which are four UTF-16
    // units.
    QTest::newRow("a cut never splits a surrogate pair") << emoji << 3 << QStringLiteral("😀😀…");
}

void TestCalendarDataProvider::cutLine()
{
    QFETCH(QString, line);
    QFETCH(int, maxLen);
    QFETCH(QString, cut);
    QCOMPARE(vy::cut_line(line, maxLen), cut);
}

void TestCalendarDataProvider::eventsKeepSourceOrder()
{
    vy::test::MonthViewPage page;
    const Project a = project(1, QStringLiteral("11"), QStringLiteral("Поставка"), QStringLiteral("Пермь"));
    // The same project sits in all five maps, so the order of the result can come only from the
    // order in which the maps are read. Of the two notes, one must arrive trimmed and the blank
    // one must vanish.
    push(page.view, DayMaps { { a }, { a }, { a }, { QStringLiteral("  Позвонить  "), QStringLiteral("   ") } });
    CalendarDataProvider provider(&page);

    const QString sticker = vy::event_types::PROJECT_STICKER, service = vy::event_types::PROJECT_SERVICE;
    const QString subtitle = QStringLiteral("Поставка");
    const QList<EventSummary> expected = {
        { QStringLiteral("Старт проекта Пермь 11"), subtitle, sticker },
        { QStringLiteral("Дедлайн проекта Пермь 11"), subtitle, sticker },
        { QStringLiteral("Окончание подачи проекта Пермь 11"), subtitle, service },
        { QStringLiteral("Торги проекта Пермь 11"), subtitle, service },
        { QStringLiteral("Итоги проекта Пермь 11"), subtitle, service },
        { QStringLiteral("Заметка"), QStringLiteral("Позвонить"), vy::event_types::NOTE },
    };
    const vy::DayEvents events = provider.build_events_by_date(2026, 3);
    // Only days with events get a key; the other days of March are absent, not empty.
    QCOMPARE(events.keys(), QList<QDate> { kDay });
    QCOMPARE(events.value(kDay), expected);
}

void TestCalendarDataProvider::onlyTheMonthsDays()
{
    vy::test::MonthViewPage page;
    const Project a = project(1, QStringLiteral("11"), QStringLiteral("А"));
    // The dates lie on both sides of April's two ends, 31 March and 1 April, 30 April and 1 May,
    // plus an invalid date used as a key.
    page.view->set_projects({ { QDate(2026, 3, 31), { a } }, { QDate(2026, 4, 1), { a } }, { QDate(), { a } } },
        { { QDate(2026, 4, 30), { a } }, { QDate(2026, 5, 1), { a } } });
    CalendarDataProvider provider(&page);

    QCOMPARE(provider.get_project_dates_for_month(2026, 4), (QSet<QDate> { QDate(2026, 4, 1), QDate(2026, 4, 30) }));
    QCOMPARE(provider.build_events_by_date(2026, 4).size(), 2);
    // An invalid date finds nothing although the starts map holds a project under that very key.
    QVERIFY(provider.get_project_tooltip_lines(QDate()).isEmpty());
    QVERIFY(!provider.has_project_events(QDate()));
    // A month that does not exist gives an empty result.
    QVERIFY(provider.build_events_by_date(2026, 13).isEmpty());
}

void TestCalendarDataProvider::cacheLivesUntilDropped()
{
    vy::test::MonthViewPage page;
    const Project a = project(1, QStringLiteral("11"), QStringLiteral("А"));
    const Project b = project(2, QStringLiteral("22"), QStringLiteral("Б"));
    page.view->set_projects({ { kDay, { a } } }, {});
    // Made without a page so that the spy is already listening when the page is set.
    CalendarDataProvider provider;
    QSignalSpy dropped(&provider, &CalendarDataProvider::eventsChanged);

    provider.set_calendar_widget(&page);
    // Setting the page announces a change by itself, so the count after invalidate_cache() below
    // is two.
    QCOMPARE(dropped.size(), 1);
    vy::DayEvents first = provider.build_events_by_date(2026, 3);
    QCOMPARE(provider.cached_month_count(), 1);
    // The caller's map is its own: emptying the day here must not reach the cached month, which
    // the next line reads again.
    first[kDay].clear();
    QCOMPARE(provider.build_events_by_date(2026, 3).value(kDay).size(), 1);

    // The maps change; the month stays as built until the cache is dropped.
    page.view->set_projects({ { kDay, { a, b } } }, {});
    QCOMPARE(provider.build_events_by_date(2026, 3).value(kDay).size(), 1);
    provider.invalidate_cache();
    QCOMPARE(dropped.size(), 2);
    QCOMPARE(provider.cached_month_count(), 0);
    QCOMPARE(provider.build_events_by_date(2026, 3).value(kDay).size(), 2);
}

void TestCalendarDataProvider::pagesWithoutMonthView()
{
    CalendarDataProvider provider;
    QVERIFY(provider.build_events_by_date(2026, 3).isEmpty());
    // An empty answer given for want of a page is not stored as a cached month.
    QCOMPARE(provider.cached_month_count(), 0);

    // A page whose month view is of another kind, and plain widgets: nothing
    // to read, nothing cached, no crash.
    vy::PlaceholderPage placeholder(QStringLiteral("Календарь"), vy::PlaceholderPage::Extras::CalendarToolbar);
    QWidget plain;
    // The list needs one element type, hence the cast of the first pointer. Both pages go to the
    // same provider, each replacing the one before.
    for (QWidget *page : { static_cast<QWidget *>(&placeholder), &plain }) {
        provider.set_calendar_widget(page);
        QVERIFY(provider.get_project_dates_for_month(2026, 3).isEmpty());
        QVERIFY(provider.get_project_tooltip_lines(kDay, 3).isEmpty());
        QCOMPARE(provider.cached_month_count(), 0);
    }
}

// This main creates a QApplication, which the widgets built by the tests cannot do without.
QTEST_MAIN(TestCalendarDataProvider)
#include "tst_calendar_data_provider.moc"
