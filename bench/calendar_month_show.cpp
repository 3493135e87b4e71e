// Shows the month view on a busy, seeded month for a look by eye (under
// Xvfb for screenshots). With the argument "hover" a project's timeline is
// hovered as the cursor on its sticker would.
//   build/bench/calendar_month_show [hover]

#include "modules/calendar/calendar_projects.h"
#include "modules/calendar/view/calendar_widget.h"

#include <QApplication>
#include <QDateTime>
#include <QTimer>

int main(int argc, char **argv)
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    QApplication::setFont(font);
    const bool hover = argc > 1 && QByteArray(argv[1]) == "hover";

    const QStringList cities { QStringLiteral("Казань"), QStringLiteral("Самара"), QStringLiteral("Уфа"),
        QStringLiteral("Пермь"), QStringLiteral("Тверь") };
    const QStringList customers { QStringLiteral("ГБУЗ «Республиканская клиническая больница»"),
        QStringLiteral("МБОУ «Средняя общеобразовательная школа № 12»"),
        QStringLiteral("ФГБУ «Национальный медицинский исследовательский центр»"),
        QStringLiteral("Администрация городского округа"), QStringLiteral("АО «Водоканал»") };
    QList<vy::Project> projects;
    const QDate first(2026, 3, 2);
    for (int i = 0; i < 70; ++i) {
        vy::Project p;
        p.id = i + 1;
        p.number = QStringLiteral("03732000001260%1").arg(1000 + i * 37, 5, 10, QLatin1Char('0'));
        p.city = cities.at(i % cities.size());
        p.customer_name = customers.at((i / 2) % customers.size());
        p.name = QStringLiteral("Поставка расходных материалов, лот %1").arg(i + 1);
        const QDate start = first.addDays((i * 5) % 29);
        p.start_date = start;
        p.submission_end = QDateTime(start.addDays(6 + i % 4), QTime(10, 0), Qt::OffsetFromUTC, 3 * 3600);
        p.tender_date = QDateTime(start.addDays(9 + i % 4), QTime(11, 30), Qt::OffsetFromUTC, 3 * 3600);
        p.result_date = start.addDays(12 + i % 3);
        p.contract_security = QStringLiteral("1500000");
        projects << p;
    }
    const vy::CalendarProjectMaps maps = vy::build_proj_caches(projects);
    vy::NoteDateMap notes;
    for (int i = 0; i < 18; ++i)
        notes[first.addDays((i * 7) % 30)] << QStringLiteral("Заметка %1").arg(i);

    vy::CalendarWidget view(nullptr);
    view.setWindowTitle(QStringLiteral("Календарь"));
    view.resize(980, 700);
    view.setCurrentPage(2026, 3);
    view.set_today(QDate(2026, 3, 18));
    view.set_projects(maps.by_start, maps.by_deadline, maps.by_submission_end);
    view.set_tender_dates(maps.by_submission_end, maps.by_auction, maps.by_result);
    view.set_notes(notes);
    view.move(0, 0);
    view.show();
    if (hover)
        QTimer::singleShot(100, &view, [&] { view._apply_hover(projects.at(1), true); });
    return app.exec();
}
