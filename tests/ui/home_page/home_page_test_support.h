#pragma once

// What the home page's tests share: a calendar page that is only a real month
// view, whose day maps a test fills as the calendar page would, and projects
// made of the few fields the home page reads.

#include "modules/calendar/view/calendar_widget.h"
#include "modules/project/project_records.h"
#include "modules/ui/page_interfaces.h"

#include <QDate>
#include <QVBoxLayout>
#include <QWidget>

namespace vy::test {

class MonthViewPage : public QWidget, public CalendarPageView {
public:
    explicit MonthViewPage(QWidget *parent = nullptr)
        : QWidget(parent)
        , view(new CalendarWidget(nullptr, this))
    {
        (new QVBoxLayout(this))->addWidget(view);
    }

    MonthView *month_view() override { return view; }
    void populate_project_list(const ProjectList &) override { }
    void clear_cached_data() override { }
    void set_auto_reload_suspended(bool) override { }
    void on_database_changed(const db::SessionFactory &) override { }

    CalendarWidget *view;
};

inline Project project(qint64 id, const QString &number, const QString &name, const QString &city = {})
{
    Project p;
    p.id = id;
    p.number = number;
    p.name = name;
    p.city = city;
    return p;
}

} // namespace vy::test
