// The local edition at a firm's real size, in one run beside its yardsticks:
// a seeded file of N projects (90 % active, 10 % archived), N/5 contracts and
// N/2 notes, copied into a private home as its guest file.
//
//   build/bench/firm_size_bench [SIZE ...] [--runs N]
//
// SIZE is 1k, 10k, 100k or a number of projects; without one all three run,
// one after another, each in a process of its own (so that one size's memory
// does not count for the next), and a table of all of them ends the output.
// 100k takes several minutes. --runs (default 5) is how many start-ups and
// store reads are paired, page switches repeated and later applies timed.
// Each size's file is seeded once and kept in VY_BENCH_CACHE (default
// build/bench/firm_size_cache), under a name that holds the size and a hash
// of the schema, so a new schema seeds anew. Widgets paint offscreen unless
// QT_QPA_PLATFORM says otherwise (start-ups included).
//
// What it measures, in this order:
// - start-up to the first frame of the local edition (bench_vornaly_window)
//   on the file, against a bare Qt window (bench_bare_window), in pairs;
// - the project store's first (uncached) read of every project against the
//   SQLite C API reading the same rows of the same file, in pairs;
// - the window, built and painted in this process;
// - 12 full reloads, as the menu's "Обновить" asks for them: each from the
//   fetch's start to the last page applied, with the GUI thread's longest
//   wait for a 10 ms tick meanwhile and the resident memory after it; the
//   first reported apart from the median of the later ones;
// - after the first reload: switching to the home page, the tasks page (built
//   on first use) and the project list from a placeholder page, first and
//   later, each up to the frame the page painted in and each past the
//   stores' caches;
//   the project list scrolled a page a frame;
// - at the end, the project list's apply of the reloaded projects on a page
//   of its own, its first apply apart from the later ones.
//
// Goals, at 1k and 10k: start-up at most 3x a bare window, a reload at most
// 120 ms, no GUI stall over 50 ms, a page switch and a scroll frame at most
// 16 ms, at most 200 MB resident after 5 and after 12 reloads and flat from
// the second reload on (within 5 %), the store's read at most 2x the C API's.
// At 100k: a reload at most 1.2 s, stalls at most 100 ms, at most 1.2 GB.

#include "app/app_context_local.h"
#include "bench_support.h"
#include "firm_workspace.h"
#include "first_paint_timing.h"
#include "log/log.h"
#include "modules/project/view/project_list_widget.h"
#include "modules/project/project_model.h"
#include "ui/main_window_single.h"
#include "ui/workspace_reload.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using vy::bench::elapsed_ms;
using vy::bench::FirmMix;
using vy::bench::median;

namespace {

constexpr int kReloads = 12;
constexpr int kScrollFrames = 60;
constexpr double kFrameMs = 16;
constexpr double kStartupRatio = 3;
constexpr double kReadRatio = 2;
constexpr double kFlatShare = 0.05;

struct Goals {
    double reload_ms;
    double stall_ms;
    double memory_mb;
};

Goals goals_for(const FirmMix &mix)
{
    return mix.projects > 10000 ? Goals { 1200, 100, 1.2 * 1024 } : Goals { 120, 50, 200 };
}

QString ms(double value)
{
    return value < 1000 ? QStringLiteral("%1 ms").arg(value, 0, 'f', 1)
                        : QStringLiteral("%1 s").arg(value / 1000, 0, 'f', 2);
}

QString mb(double value)
{
    return std::abs(value) < 1024 ? QStringLiteral("%1 MB").arg(value, 0, 'f', 0)
                                  : QStringLiteral("%1 GB").arg(value / 1024, 0, 'f', 2);
}

// A goal's limit: 200 MB, 1.2 GB.
QString limit_mb(double value)
{
    return value < 1024 ? QStringLiteral("%1 MB").arg(value) : QStringLiteral("%1 GB").arg(value / 1024);
}

// A goal's limit: 120 ms, 1.2 s.
QString limit_ms(double value)
{
    return value < 1000 ? QStringLiteral("%1 ms").arg(value) : QStringLiteral("%1 s").arg(value / 1000);
}

QString times(double ratio)
{
    return QStringLiteral("%1×").arg(ratio, 0, 'f', 2);
}

QString at_most(const QString &limit)
{
    return QStringLiteral("≤ ") + limit;
}

QString verdict(bool ok)
{
    return QString::fromLatin1(vy::bench::verdict(ok));
}

QString memory_verdict(bool ok)
{
    return QString::fromLatin1(vy::bench::memory_verdict(ok));
}

// One line of the table; the verdict is empty for figures without a goal.
struct Row {
    QString what;
    QString figure;
    QString goal;
    QString yardstick;
    QString verdict;
};

void print_table(const QString &title, const QList<Row> &rows)
{
    QTextStream out(stdout);
    out << "\n" << title << "\n\n| what | figure | goal | yardstick, same run | verdict |\n|---|---|---|---|---|\n";
    for (const Row &r : rows)
        out << "| " << r.what << " | " << r.figure << " | " << r.goal << " | " << r.yardstick << " | " << r.verdict
            << " |\n";
    out.flush();
}

// Rows as tab-separated lines, for the run of several sizes to gather.
bool write_rows(const QString &path, const QList<Row> &rows)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream out(&file);
    for (const Row &r : rows)
        out << QStringList { r.what, r.figure, r.goal, r.yardstick, r.verdict }.join(QLatin1Char('\t')) << "\n";
    return true;
}

QList<Row> read_rows(const QString &path)
{
    QList<Row> rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QStringList cells = in.readLine().split(QLatin1Char('\t'));
        if (cells.size() == 5)
            rows << Row { cells[0], cells[1], cells[2], cells[3], cells[4] };
    }
    return rows;
}

// The median of `runs` timings of `step`, each after `before` (untimed).
double median_of(int runs, const std::function<void()> &before, const std::function<void()> &step)
{
    std::vector<double> all;
    for (int r = 0; r < runs; ++r) {
        before();
        QElapsedTimer t;
        t.start();
        step();
        all.push_back(elapsed_ms(t));
    }
    return median(all);
}

// --- start-up ---------------------------------------------------------------

struct Startup {
    double bare_ms = 0;
    double product_ms = 0;
    double ratio = 0;
};

std::optional<Startup> measure_startup(const QProcessEnvironment &env, const FirmMix &mix, int runs)
{
    const QString dir = QCoreApplication::applicationDirPath();
    // The product reads the whole file before its first frame today.
    const int timeout_ms = 30000 + mix.projects * 3;
    std::vector<double> bare, product, ratios;
    for (int r = 0; r < runs; ++r) {
        const auto b = vy::bench::time_to_first_paint(dir + QStringLiteral("/bench_bare_window"), env);
        const auto p = vy::bench::time_to_first_paint(dir + QStringLiteral("/bench_vornaly_window"), env, timeout_ms);
        if (!b || !p)
            return std::nullopt;
        bare.push_back(*b);
        product.push_back(*p);
        ratios.push_back(*p / *b);
        std::printf("start-up %d: bare window %.1f ms, local edition %.1f ms (%.2fx)\n", r + 1, *b, *p, *p / *b);
        std::fflush(stdout);
    }
    return Startup { median(bare), median(product), median(ratios) };
}

// --- the store's read ---------------------------------------------------------

struct StoreRead {
    double store_ms = 0;
    double plain_ms = 0;
    double ratio = 0;
    qsizetype rows = 0;
    int pairs = 0;
};

std::optional<StoreRead> measure_store_read(
    const vy::db::SessionFactory &factory, const QString &file, int expected, int runs)
{
    // The clock moves only here: a jump of a second makes the next read miss
    // the store's cache.
    qint64 fake_ms = 0;
    vy::ProjectModel model(factory, [&fake_ms] { return fake_ms; });
    vy::bench::PlainSqliteFile plain(file);
    if (!plain.ok())
        return std::nullopt;
    const QString sql = QStringLiteral("SELECT * FROM projects ORDER BY created_at, id");
    // Warm the file, the page cache and both connections.
    const qsizetype warm = model.get_all_projects(true)->size();
    if (warm != expected || plain.read_rows(sql) != expected) {
        std::fprintf(stderr, "expected %d projects, the store read %lld\n", expected, qlonglong(warm));
        return std::nullopt;
    }
    std::vector<double> store, raw, ratios;
    const int pairs = std::max(runs, 5);
    for (int r = 0; r < pairs; ++r) {
        fake_ms += 1000;
        QElapsedTimer t;
        t.start();
        const qsizetype n = model.get_all_projects(true)->size();
        store.push_back(elapsed_ms(t));
        t.start();
        const int m = plain.read_rows(sql);
        raw.push_back(elapsed_ms(t));
        ratios.push_back(store.back() / raw.back());
        if (n != expected || m != expected)
            return std::nullopt;
    }
    return StoreRead { median(store), median(raw), median(ratios), warm, pairs };
}

// --- the window ---------------------------------------------------------------

// Makes the window paint now, after the events a step posted.
void settle_and_paint(QWidget &window)
{
    QCoreApplication::processEvents();
    window.repaint();
}

struct FirstAndLater {
    double first_ms = 0;
    double later_ms = 0;
};

// Notes whether a widget inside the watched one has painted since the last
// reset(): a page switch's frame is the one in which the new page paints.
class PaintWatcher : public QObject {
public:
    explicit PaintWatcher(QObject *parent)
        : QObject(parent)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    void reset(const QWidget *watched)
    {
        watched_ = watched;
        painted_ = false;
    }
    bool painted() const { return painted_; }

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched_ && !painted_) {
            for (const QObject *o = receiver; o; o = o->parent()) {
                if (o == watched_) {
                    painted_ = true;
                    break;
                }
            }
        }
        return false;
    }

private:
    const QWidget *watched_ = nullptr;
    bool painted_ = false;
};

// Opening a page from a placeholder page, up to the frame in which it has
// painted (as a click on its button gets it: the events the switch posted,
// the new page's paint among them), a while after the last read, as a user
// moves between pages. A frame that did not paint the page yet is completed
// by a repaint, so a switch is never timed short.
FirstAndLater measure_switch(vy::MainWindowSingle &window, int runs, const std::function<void()> &open)
{
    PaintWatcher watcher(&window);
    const auto away = [&window] {
        window._set_active_module(window._analytics_index());
        settle_and_paint(window);
        vy::bench::wait_past_store_caches();
    };
    const auto step = [&] {
        watcher.reset(nullptr);
        open();
        watcher.reset(window.stack()->currentWidget());
        QCoreApplication::processEvents();
        if (!watcher.painted())
            window.repaint();
    };
    FirstAndLater s;
    s.first_ms = median_of(1, away, step);
    s.later_ms = median_of(runs, away, step);
    return s;
}

double measure_scroll(vy::MainWindowSingle &window)
{
    window._set_active_module(window._project_list_index());
    settle_and_paint(window);
    auto *list = dynamic_cast<vy::ProjectListWidget *>(window.project_list_widget());
    if (!list)
        return -1;
    QTableView *table = list->table();
    QScrollBar *bar = table->verticalScrollBar();
    bar->setValue(0);
    std::vector<double> frames;
    for (int f = 0; f < kScrollFrames; ++f) {
        QElapsedTimer t;
        t.start();
        bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
        table->viewport()->repaint();
        frames.push_back(elapsed_ms(t));
    }
    return median(frames);
}

FirstAndLater measure_list_apply(const vy::ProjectList &projects, int runs)
{
    vy::ProjectListWidget page(std::nullopt, nullptr, nullptr, true);
    page.resize(1400, 800);
    page.show();
    QCoreApplication::processEvents();
    const auto empty = [&page] {
        page.clear_projects();
        QCoreApplication::processEvents();
    };
    const auto apply = [&] {
        page.apply_projects(projects);
        page.repaint();
    };
    FirstAndLater s;
    s.first_ms = median_of(
        1, [] {}, apply);
    s.later_ms = median_of(runs, empty, apply);
    return s;
}

void print_reload(int n, const vy::bench::ReloadFigures &f)
{
    std::printf("reload %2d: %8.1f ms, longest GUI gap %7.1f ms, resident %7.1f MB (active %lld, archived %lld, "
                "contracts %lld)\n",
        n, f.total_ms, f.longest_gap_ms, f.resident_mb, qlonglong(f.active), qlonglong(f.archived),
        qlonglong(f.contracts));
    std::fflush(stdout);
}

int run_one_size(int argc, char **argv, const FirmMix &mix, int runs, const QString &rows_file)
{
    const Goals goals = goals_for(mix);
    vy::log::logger().set_level(spdlog::level::warn);
    vy::bench::FirmHome home(mix, vy::bench::firm_cache_dir(argv[0]));
    if (!home.ok())
        return 1;
    vy::log::init_logging(false, home.log_dir());
    vy::log::logger().set_level(qEnvironmentVariableIsSet("VY_BENCH_LOG") ? spdlog::level::info : spdlog::level::warn);
    QApplication app(argc, argv);
    std::printf("== %s: %d projects (%d archived), %d contracts, %d notes; platform %s; %d runs\n",
        qPrintable(mix.label()), mix.projects, mix.archived(), mix.contracts(), mix.notes(),
        qPrintable(QGuiApplication::platformName()), runs);
    std::fflush(stdout);

    QList<Row> rows;
    const std::optional<Startup> startup = measure_startup(home.environment(), mix, runs);
    if (!startup)
        return 1;
    rows << Row { QStringLiteral("start-up to first frame, local edition, this file (medians of %1 pairs)").arg(runs),
        QStringLiteral("%1, %2").arg(ms(startup->product_ms), times(startup->ratio)),
        at_most(QStringLiteral("3× a bare window")), QStringLiteral("bare window %1").arg(ms(startup->bare_ms)),
        verdict(startup->ratio <= kStartupRatio) };

    vy::AppContextLocal context;
    if (!context.workspace_session_factory) {
        std::fprintf(stderr, "no workspace database\n");
        return 1;
    }
    const std::optional<StoreRead> read
        = measure_store_read(*context.workspace_session_factory, home.guest_file(), mix.projects, runs);
    if (!read)
        return 1;

    QElapsedTimer built;
    built.start();
    auto window = std::make_unique<vy::MainWindowSingle>(context);
    window->resize(1400, 900);
    window->show();
    settle_and_paint(*window);
    const double window_ms = elapsed_ms(built);
    rows << Row { QStringLiteral("window built and painted, in process"), ms(window_ms), QStringLiteral("—"), QString(),
        QString() };

    vy::bench::ReloadTimer reloads(*window);
    std::vector<vy::bench::ReloadFigures> figures;
    const auto reload = [&] {
        const std::optional<vy::bench::ReloadFigures> f = reloads.reload();
        if (f) {
            figures.push_back(*f);
            print_reload(int(figures.size()), *f);
        }
        return f.has_value();
    };
    if (!reload())
        return 1;

    const FirstAndLater home_page = measure_switch(*window, runs, [&] { window->_set_active_module(0); });
    const FirstAndLater tasks_page = measure_switch(*window, runs, [&] { window->show_my_tasks(); });
    const FirstAndLater list_page
        = measure_switch(*window, runs, [&] { window->_set_active_module(window->_project_list_index()); });
    const double scroll_ms = measure_scroll(*window);
    // Later reloads on the first page, as the window opens.
    window->_set_active_module(0);
    settle_and_paint(*window);

    while (int(figures.size()) < kReloads) {
        if (!reload())
            return 1;
    }
    const vy::ProjectList active = window->reload_controller().cached_active_projects();
    const FirstAndLater list_apply = measure_list_apply(active, runs);

    const vy::bench::ReloadFigures &first = figures.front();
    std::vector<double> later_ms, later_gaps;
    for (size_t i = 1; i < figures.size(); ++i) {
        later_ms.push_back(figures[i].total_ms);
        later_gaps.push_back(figures[i].longest_gap_ms);
    }
    const double later = median(later_ms);
    const double worst_gap = *std::max_element(later_gaps.begin(), later_gaps.end());
    const double after_2 = figures[1].resident_mb;
    const double after_5 = figures[4].resident_mb;
    const double after_12 = figures[11].resident_mb;
    const double growth = after_12 - after_2;

    rows << Row { QStringLiteral("first full reload after the window is built"), ms(first.total_ms),
        at_most(limit_ms(goals.reload_ms)), QString(), verdict(first.total_ms <= goals.reload_ms) };
    rows << Row { QStringLiteral("full workspace reload, median of reloads 2–12"), ms(later),
        at_most(limit_ms(goals.reload_ms)), QString(), verdict(later <= goals.reload_ms) };
    rows << Row { QStringLiteral("longest GUI-thread stall during a reload (10 ms tick): first / worst of the later"),
        QStringLiteral("%1 / %2").arg(ms(first.longest_gap_ms), ms(worst_gap)), at_most(limit_ms(goals.stall_ms)),
        QString(), verdict(std::max(first.longest_gap_ms, worst_gap) <= goals.stall_ms) };
    const auto switch_row = [&](const char *page, const FirstAndLater &s) {
        rows << Row { QStringLiteral("switching to %1: first / later (median)").arg(QString::fromUtf8(page)),
            QStringLiteral("%1 / %2").arg(ms(s.first_ms), ms(s.later_ms)), at_most(limit_ms(kFrameMs)), QString(),
            verdict(std::max(s.first_ms, s.later_ms) <= kFrameMs) };
    };
    switch_row("the home page", home_page);
    switch_row("the tasks page (built on first use)", tasks_page);
    switch_row("the project list", list_page);
    rows << Row { QStringLiteral("project list scroll by a page, per frame (median of %1)").arg(kScrollFrames),
        ms(scroll_ms), at_most(limit_ms(kFrameMs)), QString(), verdict(scroll_ms >= 0 && scroll_ms <= kFrameMs) };
    rows << Row { QStringLiteral("resident memory after 5 reloads (after 12)"),
        QStringLiteral("%1 (%2)").arg(mb(after_5), mb(after_12)), at_most(limit_mb(goals.memory_mb)),
        QStringLiteral("peak %1").arg(mb(vy::bench::peak_resident_mb())),
        memory_verdict(std::max(after_5, after_12) <= goals.memory_mb) };
    rows << Row { QStringLiteral("resident memory from the 2nd reload to the 12th"),
        QStringLiteral("%1 → %2 (%3%4)")
            .arg(mb(after_2), mb(after_12), growth >= 0 ? QStringLiteral("+") : QString(), mb(growth)),
        QStringLiteral("flat (within 5 %)"), QString(), memory_verdict(growth <= after_2 * kFlatShare) };
    rows << Row { QStringLiteral("the store's first read of every project (medians of %1 pairs)").arg(read->pairs),
        QStringLiteral("%1, %2 (%3 rows)").arg(ms(read->store_ms), times(read->ratio)).arg(read->rows),
        at_most(QStringLiteral("2× the C API")), QStringLiteral("SQLite C API %1").arg(ms(read->plain_ms)),
        verdict(read->ratio <= kReadRatio) };
    rows << Row { QStringLiteral("project list page's apply_projects of the active projects: first / later (median)"),
        QStringLiteral("%1 / %2").arg(ms(list_apply.first_ms), ms(list_apply.later_ms)), QStringLiteral("—"), QString(),
        QString() };

    window->close();
    window.reset();
    print_table(QStringLiteral("%1 projects (%2):").arg(mix.projects).arg(mix.label()), rows);
    if (!rows_file.isEmpty() && !write_rows(rows_file, rows))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(rows_file));
    return 0;
}

// Runs each size in a process of its own and prints their tables side by side.
int run_sizes(const QList<FirmMix> &sizes, int runs)
{
    QTemporaryDir dir;
    std::vector<std::pair<QString, QList<Row>>> tables;
    int status = 0;
    for (const FirmMix &mix : sizes) {
        const QString rows_file = dir.filePath(mix.label() + QStringLiteral(".tsv"));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
            { mix.label(), QStringLiteral("--runs"), QString::number(runs), QStringLiteral("--rows"), rows_file });
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "the run of %s failed\n", qPrintable(mix.label()));
            status = 1;
            continue;
        }
        tables.emplace_back(mix.label(), read_rows(rows_file));
    }
    if (tables.empty())
        return 1;

    // The rows in the order of the first table; a goal that differs between
    // sizes is given per size.
    QTextStream out(stdout);
    out << "\nAll sizes:\n\n| what | goal |";
    for (const auto &[label, rows] : tables)
        out << " " << label << " |";
    out << "\n|---|---|" << QString(QStringLiteral("---|")).repeated(qsizetype(tables.size())) << "\n";
    for (qsizetype i = 0; i < tables.front().second.size(); ++i) {
        const QString what = tables.front().second.at(i).what;
        std::map<QString, QStringList> sizes_by_goal;
        QStringList goals_in_order;
        QStringList cells;
        for (const auto &[label, rows] : tables) {
            const Row &r = rows.value(i);
            if (!goals_in_order.contains(r.goal))
                goals_in_order << r.goal;
            sizes_by_goal[r.goal] << label;
            QString cell = r.figure;
            if (!r.yardstick.isEmpty())
                cell += QStringLiteral(" (") + r.yardstick + QLatin1Char(')');
            if (!r.verdict.isEmpty())
                cell += QLatin1Char(' ') + r.verdict;
            cells << cell;
        }
        QString goal = goals_in_order.value(0);
        if (goals_in_order.size() > 1) {
            QStringList parts;
            for (const QString &g : goals_in_order)
                parts << sizes_by_goal[g].join(QStringLiteral(", ")) + QStringLiteral(": ") + g;
            goal = parts.join(QStringLiteral("; "));
        }
        out << "| " << what << " | " << goal << " | " << cells.join(QStringLiteral(" | ")) << " |\n";
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    QList<FirmMix> sizes;
    int runs = 5;
    QString rows_file;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == u"--runs" && i + 1 < argc) {
            runs = std::max(1, QString::fromLocal8Bit(argv[++i]).toInt());
        } else if (arg == u"--rows" && i + 1 < argc) {
            rows_file = QString::fromLocal8Bit(argv[++i]);
        } else if (const std::optional<FirmMix> mix = FirmMix::parse(arg)) {
            sizes << *mix;
        } else {
            std::fprintf(stderr, "usage: %s [1k|10k|100k|N ...] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.isEmpty())
        sizes = { FirmMix { 1000 }, FirmMix { 10000 }, FirmMix { 100000 } };
    if (sizes.size() > 1) {
        QCoreApplication app(argc, argv);
        return run_sizes(sizes, runs);
    }
    return run_one_size(argc, argv, sizes.front(), runs, rows_file);
}
