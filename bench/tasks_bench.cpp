// The task list over 10,000 sample projects on a warm SQLite file: deriving
// it against a plain QSqlQuery read of the same rows, and filling the tasks
// page with its default sort against a QStandardItemModel holding the same
// texts behind a QSortFilterProxyModel (offscreen unless QT_QPA_PLATFORM
// says otherwise).
//   build/bench/tasks_bench [runs]
// Goals: build_all_tasks within 1.5x of the plain read; the page within 2x
// of the plain model.

#include "storage/session.h"
#include "bench_support.h"
#include "log/log.h"
#include "modules/tasks/view/my_tasks_page.h"
#include "modules/tasks/project_tasks.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/tasks/view/tasks_table_model.h"

#include <QApplication>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <cstdio>
#include <memory>

namespace {

constexpr int kProjects = 10000;

// The plain side of the page: the same eight texts per row and the date as
// the sort value, in a standard model behind a sorting proxy, sorted once.
void fill_plain(QTableView &view, const QList<vy::ProjectTask> &tasks)
{
    auto *model = new QStandardItemModel(int(tasks.size()), vy::TasksTableModel::COLUMN_COUNT, &view);
    for (int r = 0; r < tasks.size(); ++r) {
        const vy::ProjectTask &t = tasks.at(r);
        const QString texts[] = { QString(), vy::format_task_date(t.due_date), t.status_label, t.status_label,
            t.project_number, t.title, t.law_regime, t.extra.value(QStringLiteral("customer_name")).toString() };
        for (int c = 0; c < vy::TasksTableModel::COLUMN_COUNT; ++c) {
            auto *item = new QStandardItem(texts[c]);
            item->setData(c == 1 ? QVariant(t.due_date.value_or(QDate(9999, 12, 31))) : QVariant(texts[c]),
                Qt::UserRole);
            model->setItem(r, c, item);
        }
    }
    auto *proxy = new QSortFilterProxyModel(&view);
    proxy->setSortRole(Qt::UserRole);
    proxy->setSourceModel(model);
    QAbstractItemModel *old = view.model();
    view.setModel(proxy);
    view.sortByColumn(1, Qt::AscendingOrder);
    if (old)
        old->deleteLater();
}

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    QApplication app(argc, argv);
    const int runs = vy::bench::runs_argument(argc, argv, 11);
    vy::log::logger().set_level(spdlog::level::warn);

    vy::bench::SampleProjectFile file(kProjects);
    if (!file.plain_open())
        return 1;
    const auto raw_read = [&file] {
        return file.read_plain(
            QStringLiteral("SELECT * FROM projects WHERE status NOT IN ('Архив', 'Контракт исполнен')"));
    };
    const auto derive = [&file] {
        vy::db::Session s(file.engine());
        return vy::build_all_tasks(s);
    };

    const QList<vy::ProjectTask> tasks = derive();
    const int open_rows = raw_read();
    if (tasks.size() != open_rows || open_rows == 0) {
        std::fprintf(stderr, "expected the same rows: tasks %lld, raw %d\n", qlonglong(tasks.size()), open_rows);
        return 1;
    }

    std::vector<double> derive_ms, raw_ms, read_ratios;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        timer.start();
        const qsizetype n = derive().size();
        derive_ms.push_back(vy::bench::elapsed_ms(timer));
        timer.start();
        const int m = raw_read();
        raw_ms.push_back(vy::bench::elapsed_ms(timer));
        read_ratios.push_back(derive_ms.back() / raw_ms.back());
        if (n != m)
            return 1;
    }
    const double read_ratio = vy::bench::median(read_ratios);
    std::printf("open projects: %d of %d, runs: %d\n", open_rows, kProjects, runs);
    std::printf("build_all_tasks:      %.2f ms (median)\n", vy::bench::median(derive_ms));
    std::printf("plain QSqlQuery read: %.2f ms (median)\n", vy::bench::median(raw_ms));
    std::printf("ratio tasks/plain: %.2f (median of runs; goal: <= 1.50) %s\n", read_ratio,
        vy::bench::verdict(read_ratio <= 1.5));

    // The page as the window shows it, fed by its provider's announcement.
    vy::TasksDataProvider provider;
    vy::MyTasksPage page;
    page.resize(1400, 800);
    page.show();
    page.set_tasks_provider(&provider);
    QTableView plain;
    plain.resize(1400, 800);
    plain.show();
    QCoreApplication::processEvents();

    std::vector<double> page_ms, plain_ms, page_ratios;
    for (int r = 0; r < runs; ++r) {
        provider.clear_tasks();
        timer.start();
        Q_EMIT provider.tasksChanged(tasks);
        page_ms.push_back(vy::bench::elapsed_ms(timer));
        timer.start();
        fill_plain(plain, tasks);
        plain_ms.push_back(vy::bench::elapsed_ms(timer));
        page_ratios.push_back(page_ms.back() / plain_ms.back());
        QCoreApplication::processEvents();
        if (page.model()->rowCount() != tasks.size())
            return 1;
    }
    const double page_ratio = vy::bench::median(page_ratios);
    std::printf("tasks page fill and sort: %.2f ms (median)\n", vy::bench::median(page_ms));
    std::printf("standard model and proxy: %.2f ms (median)\n", vy::bench::median(plain_ms));
    std::printf("ratio page/plain: %.2f (median of runs; goal: <= 2.00) %s\n", page_ratio,
        vy::bench::verdict(page_ratio <= 2.0));
    return 0;
}
