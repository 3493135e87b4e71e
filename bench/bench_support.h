#pragma once

// Pieces the benchmarks share: the median of a run series, a realistic sample
// of projects in memory or in a temporary SQLite file, and the plain reads the
// stores are measured against.

#include "storage/base.h"
#include "storage/session.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vy::bench {

// Widget benchmarks paint offscreen unless QT_QPA_PLATFORM names a platform.
inline void default_to_offscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The number of runs from the first argument, else `fallback`; at least 1.
inline int runs_argument(int argc, char **argv, int fallback)
{
    return argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : fallback;
}

// The baseline of a store read: the same rows through Qt SQL alone, each
// row copied into a QVariantList. Gives the number of rows.
inline int read_rows_plain(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.exec(sql);
    const int columns = q.record().count();
    QList<QVariantList> rows;
    while (q.next()) {
        QVariantList row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row << q.value(i);
        rows << row;
    }
    return int(rows.size());
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double elapsed_ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// A memory figure of this process from /proc/self/status ("VmRSS:" now,
// "VmHWM:" at its peak), in KiB; -1 where the system does not tell it.
inline long status_kb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').first().toLong();
    }
    return -1;
}

inline long peak_rss_kb()
{
    return status_kb("VmHWM:");
}

inline const char *verdict(bool ok)
{
    return ok ? "OK" : "SLOW";
}

inline const char *memory_verdict(bool ok)
{
    return ok ? "OK" : "OVER";
}

// The i-th project of a sample, every column filled: five statuses, three
// cities and 97 customers in turn, its dates from `first_day` plus i modulo
// `spread_days`, every 11th with a fully shipped and every 13th with an
// expiring contract. The id is i + 1 (a stored copy gets its own).
inline Project sample_project(int i, const QDate &first_day, int spread_days = 300)
{
    static const QStringList statuses { statuses::NEW, statuses::PREPARING_AUCTION, statuses::WON_SIGNING,
        statuses::EXECUTING, statuses::ARCHIVED };
    static const QStringList cities { QStringLiteral("Казань"), QStringLiteral("Тверь"), QStringLiteral("Москва") };
    const auto at
        = [](const QDate &day, int hour) { return QDateTime(day, QTime(hour, 0), Qt::OffsetFromUTC, 3 * 3600); };
    const QDate start = first_day.addDays(i % std::max(1, spread_days));
    Project p;
    p.id = i + 1;
    p.number = QStringLiteral("03732000001240%1").arg(i, 5, 10, QLatin1Char('0'));
    p.inn = QStringLiteral("7701%1").arg(i, 6, 10, QLatin1Char('0'));
    p.name = QStringLiteral("Поставка медицинских изделий для нужд учреждения, лот %1").arg(i);
    p.status = statuses.at(i % statuses.size());
    p.archived = p.status == statuses::ARCHIVED;
    p.publication_date = at(start, 10);
    p.start_date = start;
    p.submission_end = at(start.addDays(10), 10);
    p.application_deadline = start.addDays(9);
    p.tender_date = at(start.addDays(12), 11);
    p.results_datetime = at(start.addDays(14), 10);
    p.result_date = start.addDays(14);
    p.contract_deadline = QDate(2025, 12, 31);
    p.tender_type = QStringLiteral("Электронный аукцион");
    p.city = cities.at(i % cities.size());
    p.customer_name = QStringLiteral("ГБУЗ «Городская клиническая больница № %1»").arg(i % 97);
    p.customer_address = QStringLiteral("420000, г. Казань, ул. Баумана, д. %1").arg(i % 200);
    p.customer_postal_address = p.customer_address;
    p.organizer_name = p.customer_name;
    p.organizer_address = p.customer_address;
    p.organizer_post_address = p.customer_address;
    p.platform = QStringLiteral("РТС-тендер");
    p.nmck = QStringLiteral("%1.50").arg(150000 + i * 13);
    p.bid_security = QStringLiteral("1500");
    p.contract_security = QStringLiteral("7500");
    p.fully_shipped_contract = i % 11 == 0;
    p.expiring_soon = i % 13 == 0;
    return p;
}

inline QList<Project> sample_projects(int count, const QDate &first_day, int spread_days = 300)
{
    QList<Project> projects;
    projects.reserve(count);
    for (int i = 0; i < count; ++i)
        projects << sample_project(i, first_day, spread_days);
    return projects;
}

// `count` sample projects from 9 January 2024 on, inserted in one transaction.
inline void fill_sample_projects(const db::EnginePtr &engine, int count)
{
    db::Session s(engine);
    for (int i = 0; i < count; ++i) {
        Project p = sample_project(i, QDate(2024, 1, 9));
        insert_project(s, p);
    }
    s.commit();
}

// A SQLite file of `count` sample projects in a temporary folder, read by the
// program's engine and, beside it, by a plain Qt SQL connection of its own;
// both are closed with it.
class SampleProjectFile {
public:
    explicit SampleProjectFile(int count)
        : m_path(QDir(m_dir.path()).filePath(QStringLiteral("projects.db")))
    {
        register_project_tables();
        m_engine = db::Engine::sqlite(m_path);
        db::Base::create_all(m_engine);
        fill_sample_projects(m_engine, count);
        m_plain = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kPlainConnection);
        m_plain.setDatabaseName(m_path);
        if (!m_plain.open())
            std::fprintf(stderr, "cannot open %s\n", qPrintable(m_path));
    }
    ~SampleProjectFile()
    {
        m_plain.close();
        m_plain = QSqlDatabase();
        QSqlDatabase::removeDatabase(kPlainConnection);
        m_engine->dispose();
    }
    SampleProjectFile(const SampleProjectFile &) = delete;
    SampleProjectFile &operator=(const SampleProjectFile &) = delete;

    const QString &path() const { return m_path; }
    const db::EnginePtr &engine() const { return m_engine; }
    bool plain_open() const { return m_plain.isOpen(); }
    // The rows of `sql` through the plain connection (read_rows_plain).
    int read_plain(const QString &sql) { return read_rows_plain(m_plain, sql); }

private:
    static inline const QString kPlainConnection = QStringLiteral("sample_projects_plain");

    QTemporaryDir m_dir;
    QString m_path;
    db::EnginePtr m_engine;
    QSqlDatabase m_plain;
};

} // namespace vy::bench
