// Fills a workspace file with a realistic amount of data, to look at the
// pages as a busy firm sees them: projects spread over the months around
// today in every status, a contract with specification lines and shipments
// for each project in execution, and dated notes.
//   build/bin/sample_workspace FILE [projects]
// FILE is created when missing and opened as the program opens a workspace
// (tables, migrations, bootstrap); rows are added to what it holds. For the
// local edition that is vornaly_guest.db in the data directory (README).

#include "storage/base.h"
#include "storage/session.h"
#include "modules/contracts/contract_records.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"
#include "workspace_test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>

namespace {

using namespace vy;

// Builds demonstration rows from a plain counter, with no randomness: the index i picks texts,
// status, dates and amounts by remainders, so the same i on the same day gives the same project.
// The main loop inserts a project, hands its new id to the contract insert and that contract's id
// to the specification lines, because each child row stores its parent's id. One session carries
// the rows of the run and is committed once after the loop.
const QStringList kCities { QStringLiteral("Казань"), QStringLiteral("Москва"), QStringLiteral("Санкт-Петербург"),
    QStringLiteral("Екатеринбург"), QStringLiteral("Нижний Новгород"), QStringLiteral("Ростов-на-Дону") };
const QStringList kSubjects { QStringLiteral("Поставка медицинских изделий для нужд учреждения"),
    QStringLiteral("Поставка расходных материалов для лабораторной диагностики"),
    QStringLiteral("Оказание услуг по техническому обслуживанию медицинского оборудования"),
    QStringLiteral("Поставка микротома ротационного с принадлежностями"),
    QStringLiteral("Поставка реагентов для гематологического анализатора") };
const QStringList kItems { QStringLiteral("Перчатки смотровые нитриловые нестерильные, размер M"),
    QStringLiteral("Шприц инъекционный однократного применения 5 мл"), QStringLiteral("Лезвия для микротома"),
    QStringLiteral("Контейнер для биопроб полимерный 60 мл"), QStringLiteral("Набор реагентов для определения глюкозы"),
    QStringLiteral("Маска медицинская трёхслойная на резинках") };
const QStringList kUnits { QStringLiteral("шт"), QStringLiteral("упак"), QStringLiteral("набор"), QStringLiteral("л") };

// Cycles through twelve slots, two of them EXECUTING, so i % 12 of 8 or 9 gives a project that can
// receive a contract. Adding, removing or reordering entries changes how many contracts a run
// makes.
QString status_of(int i)
{
    static const QStringList statuses { statuses::NEW, statuses::QUOTATION_NEW, statuses::PREPARING_AUCTION,
        statuses::APPLICATION_SUBMITTED, statuses::QUOTATION_SUBMITTED, statuses::WAITING_RESULTS,
        statuses::WON_SIGNING, statuses::CONTRACT_SIGNING, statuses::EXECUTING, statuses::EXECUTING,
        statuses::COMPLETED, statuses::ARCHIVED };
    return statuses.at(i % statuses.size());
}

// Fills a project in memory only. The optional start_date and contract_deadline must stay set
// here, since insert_contract dereferences them unchecked.
Project sample_project(int i, const QDate &today)
{
    // Half a year back to three months ahead, a few projects on most days.
    const QDate start = today.addDays(i % 270 - 180);
    // Hours run from 9 to 16 at a fixed UTC+3, whatever the machine's own time zone; the deadlines
    // below that are counted from this value keep the same hour.
    const QDateTime at(start, QTime(9 + i % 8, 0), Qt::OffsetFromUTC, 3 * 3600);
    Project p;
    // Zero-padded to six digits: i = 42 ends in 000042, for 19 digits in total. The index starts
    // at 0 in each run, so a second run on the same file builds the same numbers again.
    p.number = QStringLiteral("0373200000126%1").arg(i, 6, 10, QLatin1Char('0'));
    // The remainder has at most five digits and is padded to six, which keeps the value at ten
    // digits; it repeats after 100000 projects.
    p.inn = QStringLiteral("7701%1").arg(i % 100000, 6, 10, QLatin1Char('0'));
    p.name = kSubjects.at(i % kSubjects.size()) + QStringLiteral(", лот %1").arg(i % 40 + 1);
    p.status = status_of(i);
    p.publication_date = at;
    p.start_date = start;
    p.submission_end = at.addDays(10);
    p.application_deadline = start.addDays(9);
    p.tender_date = at.addDays(12);
    p.results_datetime = at.addDays(14);
    p.result_date = start.addDays(14);
    p.contract_deadline = start.addDays(120 + i % 90);
    p.tender_type
        = i % 3 ? QStringLiteral("Электронный аукцион") : QStringLiteral("Запрос котировок в электронной форме");
    p.city = kCities.at(i % kCities.size());
    p.customer_name = QStringLiteral("ГБУЗ «Городская клиническая больница №%1 им. Н. И. Пирогова»").arg(i % 97 + 1);
    p.customer_address = QStringLiteral("420000, г. %1, ул. Баумана, д. %2").arg(p.city).arg(i % 200 + 1);
    p.customer_postal_address = p.customer_address;
    p.organizer_name = p.customer_name;
    p.organizer_address = p.customer_address;
    p.organizer_post_address = p.customer_address;
    p.platform = i % 2 ? QStringLiteral("РТС-тендер") : QStringLiteral("Сбербанк-АСТ");
    p.nmck = QStringLiteral("%1.50").arg(150000 + i * 1373);
    p.bid_security = QStringLiteral("1500");
    p.contract_security = QStringLiteral("7500");
    // The flag is derived from the status so that the two agree.
    p.archived = p.status == statuses::ARCHIVED;
    return p;
}

// Returns the new contract's id for the specification lines. The values are bound by position and
// must follow the column list; the project's number and name each fill two columns. An even i
// leaves contract_reestr_number null, so both cases appear in the data.
qint64 insert_contract(db::Session &s, qint64 project_id, const Project &p, int i)
{
    const QVariant now = contract_timestamp_value(contract_utc_now());
    return s.insert_returning_id(
        QStringLiteral("INSERT INTO contracts (project_id, purchase_number, project_number, project_name, "
                       "contract_number, contract_reestr_number, customer_name, city, subject, status, date_start, "
                       "date_end, contract_price, is_active, created_at, updated_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        { project_id, p.number, p.number, p.name, QStringLiteral("№ %1-П/2026").arg(i),
            i % 2 ? QVariant(QStringLiteral("2165501234526%1").arg(i, 6, 10, QLatin1Char('0'))) : QVariant(),
            p.customer_name, p.city, p.name, p.status, *p.start_date, *p.contract_deadline, p.nmck,
            s.flag_value(QStringLiteral("contracts"), QStringLiteral("is_active"), true), now, now });
}

void insert_spec_lines(db::Session &s, qint64 contract_id, int i)
{
    const QVariant now = contract_timestamp_value(contract_utc_now());
    for (int line = 1; line <= 4 + i % 9; ++line) {
        const double qty = 10 * (1 + (i + line) % 30);
        const double price = 12.35 * (1 + (i * line) % 400);
        const qint64 item = s.insert_returning_id(
            QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, source, name_original, unit, qty, "
                           "unit_price, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            { contract_id, line, QStringLiteral("project_tz"), kItems.at((i + line) % kItems.size()),
                kUnits.at(line % kUnits.size()), qty, price, now, now });
        // Every third line gets one shipment of half its quantity, dated as many days back as its
        // line number; it needs the item id returned just above.
        if (line % 3 == 0)
            s.exec(QStringLiteral("INSERT INTO contract_shipment_facts (contract_id, spec_item_id, source, "
                                  "shipped_date, shipped_qty, created_at) VALUES (?, ?, ?, ?, ?, ?)"),
                { contract_id, item, QStringLiteral("manual"), QDate::currentDate().addDays(-line), qty / 2, now });
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: sample_workspace FILE [projects]\n");
        return 2;
    }
    const QString path = QFileInfo(args.at(1)).absoluteFilePath();
    // Text that is not a number becomes 0: the workspace is still opened, but no rows are added.
    const int count = args.size() > 2 ? args.at(2).toInt() : 3000;

    const db::EnginePtr engine = db::Engine::sqlite(path);
    vy::test::open_workspace(engine);
    const QDate today = QDate::currentDate();
    int contracts = 0;
    db::Session s(engine);
    for (int i = 0; i < count; ++i) {
        Project p = sample_project(i, today);
        const qint64 id = insert_project(s, p);
        // The cap is reached at i = 2397, so in the default run of 3000 later executing projects
        // stay without a contract.
        if (p.status == statuses::EXECUTING && contracts < 400) {
            insert_spec_lines(s, insert_contract(s, id, p, i), i);
            ++contracts;
        }
        // Notes fall from 60 days back to 56 ahead, as i moves in steps of four.
        if (i % 4 == 0)
            s.exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES (?, ?))"),
                { today.addDays(i % 120 - 60),
                    QStringLiteral("Позвонить заказчику по лоту %1: уточнить сроки поставки").arg(i) });
    }
    s.commit();
    engine->dispose();
    // The note count rounds up because i = 0 also gets one: 5 projects give 2 notes.
    std::printf("%s: %d projects, %d contracts, %d notes added\n", qPrintable(path), count, contracts, (count + 3) / 4);
    return 0;
}
