/*
 * Makes a repeatable SQLite workspace of a chosen size and measures how fast it is read and
 * reloaded. FirmHome asks cached_firm_file for a file of the given FirmMix, which
 * seed_firm_workspace fills only when no cached file matches the size and schema, and then works
 * on a private copy. PlainSqliteFile reads a file through the SQLite C API alone, sharing the
 * open, prepare and column helpers with the schema hash. ReloadTimer turns the signals of the
 * window's reload controller into ReloadFigures; its tick and its waits need the event loop of the
 * thread that made it.
 */
#include "firm_workspace.h"

#include "bench_support.h"

#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"
#include "ui/main_window_single.h"
#include "ui/workspace_reload.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <vector>

namespace vy::bench {

namespace {

// Raised whenever seed_firm_workspace writes other rows, so cached files of
// the old seeding are not taken for new ones.
constexpr int kSeedVersion = 1;

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

Connection open_read_only(const QString &path)
{
    sqlite3 *handle = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &handle, SQLITE_OPEN_READONLY, nullptr);
    // sqlite3_open_v2 usually gives a handle even when it fails. Owning it before the check lets
    // the message be read from it first and reset() close it afterwards.
    Connection connection(handle, &sqlite3_close);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), handle ? sqlite3_errmsg(handle) : "no memory");
        connection.reset();
    }
    return connection;
}

// Gives a null statement on failure, after a line on stderr. The result must be destroyed before
// its connection, as sqlite3_close refuses to close while statements are open.
Statement prepare(sqlite3 *db, const QString &sql)
{
    sqlite3_stmt *stmt = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, nullptr) != SQLITE_OK)
        std::fprintf(stderr, "cannot prepare %s: %s\n", text.constData(), sqlite3_errmsg(db));
    return Statement(stmt, &sqlite3_finalize);
}

// Follows the storage class of each value, not the declared type of its column. Text and blobs are
// copied with their byte length, since SQLite's pointers last only until the next step and the
// data may hold zero bytes. NULL becomes an invalid QVariant, which schema_version hashes as an
// empty string.
QVariant column_value(sqlite3_stmt *stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT:
        return QVariant(QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(stmt, column)), sqlite3_column_bytes(stmt, column)));
    case SQLITE_BLOB:
        return QVariant(QByteArray(
            static_cast<const char *>(sqlite3_column_blob(stmt, column)), sqlite3_column_bytes(stmt, column)));
    default:
        return QVariant();
    }
}

// A hash of what the program makes of a new file: its tables, indexes and
// triggers and the migrations it records, with the seeding's version.
QString schema_version(const QString &path)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(kSeedVersion));
    // An empty result means that the schema could not be read; cached_firm_file turns it into an
    // error.
    const Connection db = open_read_only(path);
    if (!db)
        return {};
    // Both queries sort their rows, because the hash depends on the order in which the values are
    // fed to it.
    for (const QString &sql :
        { QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"),
            QStringLiteral("SELECT name FROM schema_migrations ORDER BY name") }) {
        const Statement stmt = prepare(db.get(), sql);
        if (!stmt)
            return {};
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            // The separator after each value keeps neighbours apart: "ab" then "c" hashes
            // differently from "a" then "bc".
            for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c)
                hash.addData(QByteArray(column_value(stmt.get(), c).toString().toUtf8() + '\x1f'));
        }
    }
    return QString::fromLatin1(hash.result().toHex().left(12));
}

} // namespace

// 10000 gives "10k", while 1500 and 500 stay plain numbers. Different sizes must give different
// labels, as the label is part of the cached file's name.
QString FirmMix::label() const
{
    if (projects >= 1000 && projects % 1000 == 0)
        return QStringLiteral("%1k").arg(projects / 1000);
    return QString::number(projects);
}

std::optional<FirmMix> FirmMix::parse(const QString &text)
{
    QString digits = text.trimmed().toLower();
    int factor = 1;
    if (digits.endsWith(QLatin1Char('k'))) {
        digits.chop(1);
        factor = 1000;
    }
    bool ok = false;
    const int n = digits.toInt(&ok);
    // The limit is divided by the factor before anything is multiplied, so n * factor cannot
    // overflow: "10000k" gives 10,000,000 and "10001k" is refused. From ten projects up no share
    // is empty: 10 gives 9 active, 1 archived, 2 contracts and 5 notes.
    if (!ok || n <= 0 || n > 10'000'000 / factor || n * factor < 10)
        return std::nullopt;
    return FirmMix { n * factor };
}

void seed_firm_workspace(const db::SessionFactory &factory, const FirmMix &mix)
{
    db::Session s = factory.open();
    const QDate base(2025, 3, 3);
    const QTimeZone msk(3 * 3600);
    std::vector<qint64> ids;
    ids.reserve(size_t(mix.projects));
    for (int i = 0; i < mix.projects; ++i) {
        // Active projects take the low indexes, so the first active() entries of ids are the
        // active ones, which the contracts below rely on. With 10,000 projects, 0 to 8999 are
        // active and every fifth of those is executing.
        const bool active = i < mix.active();
        Project p;
        p.number = QStringLiteral("03731000001250%1").arg(i, 5, 10, QLatin1Char('0'));
        p.name = QStringLiteral("Поставка товаров для нужд учреждения № %1").arg(i);
        p.status = active ? (i % 5 == 0 ? statuses::EXECUTING : statuses::NEW) : statuses::ARCHIVED;
        p.archived = !active;
        p.customer_name = QStringLiteral("ГБУЗ «Городская больница № %1»").arg(i % 300);
        p.city = QStringLiteral("Москва");
        p.inn = QStringLiteral("77%1").arg(i % 10000000, 8, 10, QLatin1Char('0'));
        p.platform = QStringLiteral("РТС-тендер");
        p.tender_type = QStringLiteral("Электронный аукцион");
        p.nmck = QStringLiteral("%1 000,00").arg(100 + i % 9000);
        // The dates of one project keep their order whatever i is. For i = 0: start on 3 March
        // 2025, application deadline on the 12th, submission end on the 13th, tender on the 15th,
        // result on the 17th.
        p.start_date = base.addDays(i % 120);
        p.submission_end = QDateTime(base.addDays(i % 120 + 10), QTime(10, 0), msk);
        p.application_deadline = base.addDays(i % 120 + 9);
        p.tender_date = QDateTime(base.addDays(i % 120 + 12), QTime(9, 0), msk);
        p.result_date = base.addDays(i % 120 + 14);
        // Counted from today, 0 to 19 days ahead, unlike the fixed dates above. A cached file
        // keeps the days of its seeding.
        p.contract_deadline = QDate::currentDate().addDays(i % 20);
        ids.push_back(insert_project(s, p));
    }
    // Every fourth active project has a contract in execution.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // With 10,000 projects, i runs to 1999 and picks the indexes 0, 4, 8 up to 7996, below the
    // 9,000 active ones, so no project gets two contracts.
    for (int i = 0; i < mix.contracts(); ++i) {
        s.exec(QStringLiteral("INSERT INTO contracts (project_id, contract_number, date_end, status, contract_price, "
                              "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            { ids.at(size_t(i) * 4 % size_t(mix.active())), QStringLiteral("K-%1").arg(i),
                QDate::currentDate().addDays(i % 40), QStringLiteral("Исполнение контракта"), 1000.0 + i, true, now,
                now });
    }
    for (int i = 0; i < mix.notes(); ++i) {
        s.exec(QStringLiteral("INSERT INTO notes (\"date\", \"text\") VALUES (?, ?)"),
            { base.addDays(i % 200), QStringLiteral("Заметка %1: позвонить заказчику").arg(i) });
    }
    s.commit();
}

// Each call makes a new draft, even when a cached file exists, because the hash in the cached name
// is taken from a file the program has just created. The draft is then either seeded and renamed,
// or deleted. An empty string means failure.
QString cached_firm_file(const FirmMix &mix, const QString &cache_dir)
{
    if (!QDir().mkpath(cache_dir)) {
        std::fprintf(stderr, "cannot create the cache folder %s\n", qPrintable(cache_dir));
        return {};
    }
    const QDir dir(cache_dir);
    // The process id keeps two benchmarks running at once from writing the same draft.
    const QString draft = dir.filePath(
        QStringLiteral("firm-%1.%2.seeding.db").arg(mix.label()).arg(QCoreApplication::applicationPid()));
    // A draft left by an earlier process with the same id would otherwise be opened in place of a
    // new file.
    QFile::remove(draft);
    QString cached;
    bool seeded = false;
    try {
        // A context of its own: the process's local file stays as it is.
        LocalDbContext fresh;
        const db::SessionFactory factory = fresh.switch_to(draft, QStringLiteral("bench"));
        const QString version = schema_version(draft);
        if (version.isEmpty())
            throw std::runtime_error("its schema cannot be read");
        cached = dir.filePath(QStringLiteral("firm-%1-%2.db").arg(mix.label(), version));
        if (!QFileInfo::exists(cached)) {
            QElapsedTimer t;
            t.start();
            seed_firm_workspace(factory, mix);
            seeded = true;
            std::printf("seeded %d projects (%d archived), %d contracts, %d notes in %lld ms into %s\n", mix.projects,
                mix.archived(), mix.contracts(), mix.notes(), t.elapsed(), qPrintable(cached));
            std::fflush(stdout);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cannot make %s: %s\n", qPrintable(draft), e.what());
        QFile::remove(draft);
        return {};
    }
    // The context and its factory ended with the try block, so neither is alive when the draft is
    // deleted or renamed.
    if (!seeded) {
        QFile::remove(draft);
        return cached;
    }
    // The cached name appears only after the seeding has finished, so an interrupted seeding
    // leaves a draft and not a half-filled file that later runs would reuse.
    if (!QFile::rename(draft, cached)) {
        std::fprintf(stderr, "cannot move %s to %s\n", qPrintable(draft), qPrintable(cached));
        QFile::remove(draft);
        return {};
    }
    return cached;
}

// An empty variable counts as unset. A relative program path is resolved against the working
// directory.
QString firm_cache_dir(const char *program)
{
    const QString chosen = qEnvironmentVariable("VY_BENCH_CACHE");
    if (!chosen.isEmpty())
        return chosen;
    return QFileInfo(QString::fromLocal8Bit(program)).absoluteDir().filePath(QStringLiteral("firm_size_cache"));
}

PlainSqliteFile::PlainSqliteFile(const QString &path)
{
    Connection connection = open_read_only(path);
    // The object takes over the connection and closes it in its destructor; after a failed open
    // this is null and ok() is false.
    m_db = connection.release();
}

PlainSqliteFile::~PlainSqliteFile()
{
    sqlite3_close(m_db);
}

// The rows stay in memory until the read ends, so a timing of this call includes building the
// whole result. An empty result gives 0, not -1.
int PlainSqliteFile::read_rows(const QString &sql)
{
    const Statement stmt = prepare(m_db, sql);
    if (!stmt)
        return -1;
    const int columns = sqlite3_column_count(stmt.get());
    QList<QVariantList> rows;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        QVariantList row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c)
            row << column_value(stmt.get(), c);
        rows << row;
    }
    // Stepping can also stop on an error; the rows read until then are not reported as a full
    // read.
    return rc == SQLITE_DONE ? int(rows.size()) : -1;
}

FirmHome::FirmHome(const FirmMix &mix, const QString &cache_dir)
{
    // Seeded inside the sandbox: opening a file reads the settings store.
    const QString firm_file = cached_firm_file(mix, cache_dir);
    if (firm_file.isEmpty())
        return;
    // Must come before the path is asked for, so that the guest file lies in the sandbox.
    set_data_directory(m_sandbox.file(QStringLiteral("workspace")));
    m_guest_file = get_data_folder_db_path_for_user(std::nullopt);
    // Working on a copy keeps changes made during a benchmark out of the cached file.
    m_ok = QFile::copy(firm_file, m_guest_file);
    if (!m_ok)
        std::fprintf(stderr, "cannot copy %s to %s\n", qPrintable(firm_file), qPrintable(m_guest_file));
    qputenv("VY_LOG_DIR", QFile::encodeName(log_dir()));
}

QProcessEnvironment FirmHome::environment() const
{
    // The sandbox has set HOME, the XDG folders and the log folder in this
    // process's own environment, which children inherit.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VY_EDITION"), QStringLiteral("single"));
    return env;
}

void wait_past_store_caches()
{
    // A running event loop, unlike a sleep, still handles timers and queued events during the
    // wait.
    QEventLoop pause;
    QTimer::singleShot(600, &pause, &QEventLoop::quit);
    pause.exec();
}

double resident_mb()
{
    return double(vy::bench::status_kb("VmRSS:")) / 1024.0;
}

double peak_resident_mb()
{
    return double(vy::bench::status_kb("VmHWM:")) / 1024.0;
}

ReloadTimer::ReloadTimer(MainWindowSingle &window)
    : m_window(window)
{
    m_clock.start();
    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setInterval(10);
    // A tick comes late when the GUI thread is busy. If one comes at 100 ms and the thread is then
    // blocked until 340 ms, the gap is 240 ms; an idle thread gives about 10, not 0.
    QObject::connect(&m_tick, &QTimer::timeout, [this] {
        const double now = now_ms();
        if (m_measuring)
            m_longest_gap_ms = std::max(m_longest_gap_ms, now - m_last_tick_ms);
        m_last_tick_ms = now;
    });
    m_tick.start();

    WorkspaceReloadController &cycle = window.reload_controller();
    // Restarting from the run's own start keeps earlier ticks and gaps out of its figures. With
    // m_tick as context, the connections end with this object's timer.
    QObject::connect(&cycle, &WorkspaceReloadController::run_started, &m_tick, [this] {
        m_run_start_ms = now_ms();
        m_last_tick_ms = m_run_start_ms;
        m_longest_gap_ms = 0;
        m_measuring = true;
    });
    QObject::connect(&cycle, &WorkspaceReloadController::run_finished, &m_tick, [this] {
        m_run_end_ms = now_ms();
        m_measuring = false;
        // The stretch since the last tick may be the longest.
        m_longest_gap_ms = std::max(m_longest_gap_ms, m_run_end_ms - m_last_tick_ms);
    });
}

std::optional<ReloadFigures> ReloadTimer::reload()
{
    wait_past_store_caches();

    WorkspaceReloadController &cycle = m_window.reload_controller();
    QEventLoop done;
    bool finished = false;
    bool released = false;
    // Connected before the reload is asked for, so that no signal is missed. The constructor's
    // slots for the same run record the times that are read below.
    const QMetaObject::Connection end = QObject::connect(&cycle, &WorkspaceReloadController::run_finished, &done, [&] {
        finished = true;
        done.quit();
    });
    // The memory is read once the replaced lists are freed, which follows
    // the run's end on a pool thread.
    const QMetaObject::Connection freed
        = QObject::connect(&cycle, &WorkspaceReloadController::replaced_lists_released, &done, [&] {
              released = true;
              done.quit();
          });
    QTimer::singleShot(10 * 60 * 1000, &done, &QEventLoop::quit);
    m_window.reload_all_data(QStringLiteral("bench"));
    done.exec();
    QObject::disconnect(end);
    if (!finished) {
        std::fprintf(stderr, "the reload did not end within ten minutes\n");
        return std::nullopt;
    }
    // Waits up to another minute for the lists to be freed. Running out of time here is no
    // failure: the memory is then read as it stands.
    if (!released) {
        QTimer::singleShot(60 * 1000, &done, &QEventLoop::quit);
        done.exec();
    }
    QObject::disconnect(freed);

    ReloadFigures figures;
    // Measured from run_started, not from the call above, so the wait before the run begins is
    // left out.
    figures.total_ms = m_run_end_ms - m_run_start_ms;
    figures.longest_gap_ms = m_longest_gap_ms;
    figures.resident_mb = resident_mb();
    figures.active = cycle.cached_active_projects().size();
    figures.archived = cycle.cached_archived_projects().size();
    figures.contracts = cycle.cached_contracts().size();
    return figures;
}

} // namespace vy::bench
