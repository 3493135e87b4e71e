// build_db_payload over 10,000 raw project records as the form, the backend's
// purchase parser and the registry check send them; prints the total time.
//   build/bench/field_registry_bench [records] [rounds]

#include "modules/project/field_registry.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QVariantMap>
#include <algorithm>
#include <cstdio>

using namespace vy;

namespace {

// Turns a char16_t literal into a QString, reading up to its terminating zero, so the Cyrillic
// keys and values below can stand as plain text.
QString s(const char16_t *text)
{
    return QString::fromUtf16(text);
}

// A record with typed values: dates arrive as QDate or QDateTime, amounts as text with spaces and
// a decimal comma. Unfilled fields appear in three shapes, an empty string, a lone dash and a null
// QVariant, and the name keeps its outer spaces.
QVariantMap form_record(int i)
{
    // The nmck term 100 + i % 900 stays within 100 to 999, so the last digit group always has
    // three digits: i = 950 gives 150 and the text "1 234 150,80".
    return { { "number", QStringLiteral("03732000001240%05d").arg(i) },
        { "name", s(u"  Поставка канцелярских товаров для нужд учреждения ") },
        { "inn", QStringLiteral("77%08d").arg(i) },
        { "publication_date", QDateTime(QDate(2025, 3, 3), QTime(10, i % 60)) }, { "start_date", QDate(2025, 3, 5) },
        { "submission_end", QDateTime(QDate(2025, 3, 10), QTime(9, 0)) },
        { "tender_date", QDateTime(QDate(2025, 3, 12), QTime(10, 0)) }, { "results_datetime", QVariant() },
        { "contract_deadline", QDate(2025, 12, 31) }, { "tender_type", s(u"Аукцион") }, { "city", s(u"Москва") },
        { "customer_name", s(u"ГБУЗ «Городская больница № 1»") },
        { "customer_address", s(u"Российская Федерация, 101000, г. Москва, ул. Мясницкая, д. 1") },
        { "customer_postal_address", "" }, { "organizer_name", "-" }, { "organizer_address", "" },
        { "organizer_post_address", "" }, { "platform", s(u"АО «Сбербанк-АСТ»") },
        { "nmck", QStringLiteral("1 234 %1,80").arg(100 + i % 900) }, { "bid_security", s(u"12 345,68 руб.") },
        { "contract_security", "" } };
}

// Here the keys are Russian labels and each value is text, including dates with a zone suffix and
// amounts with a currency word or sign.
QVariantMap parser_record(int i)
{
    // The minute is padded to two digits, so i = 61 gives "10:01". The price groups its digits
    // with no-break spaces (U+00A0), unlike the ordinary spaces in the securities.
    return { { s(u"Номер извещения"), QStringLiteral("03292000622250%05d").arg(i) },
        { s(u"Наименование объекта закупки"), s(u"Поставка картриджей") },
        { s(u"ИНН заказчика"), QStringLiteral("34%08d").arg(i) },
        { s(u"Размещено"), QStringLiteral("03.03.2025 10:%1").arg(i % 60, 2, 10, QLatin1Char('0')) },
        { s(u"Дата и время окончания срока подачи заявок"), s(u"10.03.2025 09:00 (МСК)") },
        { s(u"Дата проведения процедуры"), "12.03.2025" },
        { s(u"Способ определения поставщика (подрядчика, исполнителя)"), s(u"Электронный аукцион") },
        { s(u"НМЦК:"), s(u"1\u00a0234\u00a0567,80 Российский рубль") },
        { s(u"Размер обеспечения заявки"), s(u"12 345,68 рублей") },
        { s(u"Размер обеспечения исполнения контракта"), s(u"61 728,39 ₽") },
        { s(u"Наименование заказчика"), s(u"МКУ «Управление капитального строительства»") },
        { s(u"Почтовый адрес заказчика"), s(u"Российская Федерация, 400066, г. Волгоград, ул. Мира, д. 1") },
        { s(u"Организация, осуществляющая размещение"), s(u"Комитет государственного заказа") },
        { s(u"Электронная площадка"), s(u"РТС-тендер") } };
}

// Amounts are numbers and the flag is a bool, while the three dates are text with different zone
// forms: Z, +03:00, and +0500 on a date without a time.
QVariantMap registry_record(int i)
{
    return { { "purchase_number", QStringLiteral("03731000001250%05d").arg(i) }, { "nmck", 1234567.8 + i },
        { "bid_security", 5000 }, { "application_submitted", i % 2 == 0 }, { "submission_end", "2025-03-10T06:00:00Z" },
        { "auction_date", "2025-03-12T10:00:00+03:00" }, { "result_date", "2025-03-20+0500" },
        { "tender_type", s(u"Запрос котировок в электронной форме") },
        { "customer_address", s(u"630099, Новосибирская область, г.Новосибирск, Красный проспект, 18") } };
}

} // namespace

int main(int argc, char **argv)
{
    // Never reach the company-data service from a benchmark.
    qunsetenv("DADATA_TOKEN");
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    // Text that is no number converts to 0 and is raised to 1, so at least one round is timed.
    const int rounds = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;

    QList<QVariantMap> records;
    records.reserve(count);
    // The three shapes alternate by i % 3; 10,000 records hold 3,334 from the form and 3,333 of
    // each other kind. Building them here keeps their cost out of the timings.
    for (int i = 0; i < count; ++i)
        records << (i % 3 == 0 ? form_record(i) : i % 3 == 1 ? parser_record(i) : registry_record(i));

    // One warm-up pass builds the registry and the patterns.
    (void)build_db_payload(records.front());

    // Several rounds over the same records; the best one is the figure that
    // does not depend on what else the machine is doing.
    double best = 0;
    qsizetype fields = 0;
    for (int round = 1; round <= rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // Reset each round, so the printed total counts one pass and not the sum of all rounds.
        fields = 0;
        for (const QVariantMap &raw : records)
            fields += build_db_payload(raw).size();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        // The first round sets best outright, because a minimum against its initial 0 would stay
        // 0.
        best = round == 1 ? ms : std::min(best, ms);
        std::printf("round %d: %.1f ms\n", round, ms);
    }
    // Milliseconds times 1000 over the count gives microseconds per record: 80 ms for 10,000
    // records is 8.00 us.
    std::printf("build_db_payload: %d records, %lld fields, best round %.1f ms in all (%.2f us per record; goal: "
                "under 100 ms)\n",
        count, static_cast<long long>(fields), best, best * 1000.0 / count);
    // The goal is only printed; the exit status does not depend on it.
    return 0;
}
