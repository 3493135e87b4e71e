// Shows the month view on a busy, seeded month for a look by eye (under
// Xvfb for screenshots). With the argument "hover" a project's timeline is
// hovered as the cursor on its sticker would; "popup" clicks the first
// "Ещё N" mark, "menu" opens the day menu of a busy day (its "Проект"
// submenu unfolded) and "picker" the picker of a day's starting projects.
//   build/bench/calendar_month_show [hover|popup|menu|picker]

#include "modules/calendar/calendar_projects.h"
#include "modules/calendar/view/calendar_widget.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTableView>
#include <QTimer>

// Builds 70 projects and 18 notes from fixed formulas, loads them into one month view of March
// 2026 and leaves the chosen interaction to a single-shot timer that fires once the event loop
// runs. Without a known mode the view is just shown. The timer lambdas hold main's locals by
// reference, which works because main stays in app.exec() while they can fire.
int main(int argc, char **argv)
{
    // Set before the widgets are built, since a widget takes the default locale when it is
    // created.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    QApplication::setFont(font);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const bool hover = mode == "hover";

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
        // Halving i gives neighbours the same customer while the city changes with each project,
        // so a city and customer pair comes back only after ten projects.
        p.customer_name = customers.at((i / 2) % customers.size());
        p.name = QStringLiteral("Поставка расходных материалов, лот %1").arg(i + 1);
        // 5 and 29 share no factor, so 29 projects in a row start on 29 different days, 2 to 30
        // March; 70 projects put two or three on each. For i = 6, 30 % 29 = 1 gives 3 March.
        const QDate start = first.addDays((i * 5) % 29);
        p.start_date = start;
        // The later dates hang on the start and may leave the month: i = 5 starts on 27 March,
        // closes submissions on 3 April and has its result on 10 April.
        p.submission_end = QDateTime(start.addDays(6 + i % 4), QTime(10, 0), Qt::OffsetFromUTC, 3 * 3600);
        p.tender_date = QDateTime(start.addDays(9 + i % 4), QTime(11, 30), Qt::OffsetFromUTC, 3 * 3600);
        p.result_date = start.addDays(12 + i % 3);
        p.contract_security = QStringLiteral("1500000");
        projects << p;
    }
    const vy::CalendarProjectMaps maps = vy::build_proj_caches(projects);
    vy::NoteDateMap notes;
    // 7 and 30 share no factor, so the 18 notes fall on 18 different days; i = 5 gives 35 % 30 =
    // 5, which is 7 March.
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
    QWidget *viewport = view.table_view()->viewport();
    if (mode == "popup") {
        QTimer::singleShot(300, &view, [&] {
            // Without a mark there is no first area to take, so no click is sent.
            if (view.more_hit_areas().isEmpty())
                return;
            const QPoint at = view.more_hit_areas().cbegin().value().first.center();
            // For a release, the button that changed is the left one, while the set of buttons
            // still held is empty.
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), viewport->mapToGlobal(QPointF(at)),
                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(viewport, &release);
        });
    } else if (mode == "menu") {
        QTimer::singleShot(300, &view, [&] {
            const QRect cell = view.cell_rect(QDate(2026, 3, 12));
            const QPoint at(cell.center().x(), cell.bottom() - 3); // below the stickers
            // Armed before the request is sent: should the menu run its own event loop inside
            // sendEvent, this timer still fires there, while code after sendEvent would wait for
            // the menu to close.
            QTimer::singleShot(400, &view, [] {
                // Unfold the "Проект" submenu as the keyboard would.
                if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                    // value(0) gives a null action for an empty menu, where at(0) would be out of
                    // range.
                    menu->setActiveAction(menu->actions().value(0));
                    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
                    QApplication::sendEvent(menu, &right);
                }
            });
            QContextMenuEvent request(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
            QApplication::sendEvent(viewport, &request);
        });
    } else if (mode == "picker") {
        QTimer::singleShot(300, &view, [&] {
            // Stops at the first day with at least two starting projects, so a single picker is
            // opened.
            for (auto it = view.proj_by_start().cbegin(); it != view.proj_by_start().cend(); ++it) {
                if (it.value().size() > 1) {
                    view._info_project_at(it.key());
                    return;
                }
            }
        });
    }
    return app.exec();
}
