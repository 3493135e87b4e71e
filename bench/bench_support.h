#pragma once

// Pieces the benchmarks share: the median of a run series and a realistic
// project workspace to read back.

#include "app/db/session.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <algorithm>
#include <vector>

namespace vy::bench {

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
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double elapsed_ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The process's peak resident memory so far (VmHWM), in KiB; -1 where the
// system does not tell it.
inline long peak_rss_kb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

inline const char *verdict(bool ok)
{
    return ok ? "OK" : "SLOW";
}

// `count` projects with every column filled, spread over 300 days and five
// statuses, inserted in one transaction.
inline void fill_sample_projects(const db::EnginePtr &engine, int count)
{
    db::Session s(engine);
    const QDateTime base(QDate(2024, 1, 9), QTime(10, 0), Qt::OffsetFromUTC, 3 * 3600);
    const QStringList statuses { statuses::NEW, statuses::PREPARING_AUCTION, statuses::WON_SIGNING,
        statuses::EXECUTING, statuses::ARCHIVED };
    for (int i = 0; i < count; ++i) {
        const int day = i % 300;
        Project p;
        p.number = QStringLiteral("03732000001240%1").arg(i, 5, 10, QLatin1Char('0'));
        p.inn = QStringLiteral("7701%1").arg(i, 6, 10, QLatin1Char('0'));
        p.name = QStringLiteral("Поставка медицинских изделий для нужд учреждения, лот %1").arg(i);
        p.status = statuses.at(i % statuses.size());
        p.publication_date = base.addDays(day);
        p.start_date = base.date().addDays(day);
        p.submission_end = base.addDays(day + 10);
        p.application_deadline = base.date().addDays(day + 9);
        p.tender_date = base.addDays(day + 12);
        p.results_datetime = base.addDays(day + 14);
        p.result_date = base.date().addDays(day + 14);
        p.contract_deadline = QDate(2025, 12, 31);
        p.tender_type = QStringLiteral("Электронный аукцион");
        p.city = QStringLiteral("Казань");
        p.customer_name = QStringLiteral("ГБУЗ «Городская больница №%1»").arg(i % 97);
        p.customer_address = QStringLiteral("420000, г. Казань, ул. Баумана, д. %1").arg(i % 200);
        p.customer_postal_address = p.customer_address;
        p.organizer_name = p.customer_name;
        p.organizer_address = p.customer_address;
        p.organizer_post_address = p.customer_address;
        p.platform = QStringLiteral("РТС-тендер");
        p.nmck = QStringLiteral("%1.50").arg(150000 + i * 13);
        p.bid_security = QStringLiteral("1500");
        p.contract_security = QStringLiteral("7500");
        p.archived = p.status == statuses::ARCHIVED;
        insert_project(s, p);
    }
    s.commit();
}

} // namespace vy::bench
