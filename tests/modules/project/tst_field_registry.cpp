/*
 * Checks how raw records from three sources become typed database fields, and how stored fields
 * become display text. build_db_payload() takes a field's own name first, then its aliases, reads
 * the value by the field's type and leaves out what it cannot read; the city may also come from an
 * address. Data-driven tests feed single steps (money, dates, flags, addresses) as well as whole
 * records, whose expected result is a sorted list of rendered fields. The display tests go the
 * other way, from values to text. The lookup token stays unset throughout, so a missing city is
 * simply missing.
 */
#include "storage/aware_datetime.h"
#include "modules/project/field_registry.h"
#include "modules/project/project_records.h"
#include "test_support.h"

#include <QTest>

using namespace vy;
using vy::test::EnvGuard;

namespace {

// Turns a null-terminated UTF-16 literal into a QString, which keeps the Cyrillic texts below
// independent of any narrow encoding.
QString t(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// Builds a date-time with a fixed offset. Qt wants seconds, so an offset of -2 hours becomes
// -7200.
QDateTime at(int y, int mo, int d, int h, int mi, int offset_hours)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::OffsetFromUTC, offset_hours * 3600);
}

// Builds a date-time with no offset of its own (Qt::LocalTime), as a form widget delivers it. The
// payload must read its clock time as UTC+3 whatever the machine's zone: 10:00 becomes
// 10:00+03:00.
QDateTime local(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}

// One typed value as "kind:text", so a date stored as text, or a date-time
// at another offset (QDateTime equality ignores the offset), shows up.
QString render(const QVariant &v)
{
    // Text is the only kind without a prefix, so "nmck=1234567.8" in an expected list also says
    // that money is stored as text, not as a double.
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QDate:
        return QStringLiteral("date:") + v.toDate().toString(Qt::ISODate);
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        // Qt reports an offset of zero as Qt::UTC.
        const bool offset = dt.timeSpec() == Qt::OffsetFromUTC || dt.timeSpec() == Qt::UTC;
        // A date-time in local time or a named zone gets a mark such as "[spec 0]" for
        // Qt::LocalTime. No expected text has one, so a value that was not given a fixed offset
        // fails.
        const QString spec = offset ? QString() : QStringLiteral("[spec %1]").arg(dt.timeSpec());
        return QStringLiteral("dt:") + db::AwareDateTime::format(dt) + spec;
    }
    case QMetaType::Bool:
        return QStringLiteral("bool:") + (v.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    // A type no field should hold shows up with its type name, so a mismatch tells what came out.
    default:
        return QStringLiteral("?%1:%2").arg(QString::fromLatin1(v.typeName()), v.toString());
    }
}

// QVariantMap iterates in key order, so the expected lists must be sorted by field name:
// "bid_security" comes before "city", whatever order the raw record had.
QStringList render(const QVariantMap &map)
{
    QStringList out;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        out << it.key() + QLatin1Char('=') + render(it.value());
    return out;
}

} // namespace

// The token guard is a member, so it holds from the construction of the object to the last test.
// Without it a record with a number but no city, like the last one in cityOrder(), could start a
// lookup.
class TestFieldRegistry : public QObject {
    Q_OBJECT

    // No test here may reach the company lookup's network.
    EnvGuard m_token { "DADATA_TOKEN", std::nullopt };

private Q_SLOTS:
    // Pins the parts of the registry that other code depends on by name or position. A new field
    // has to appear in both the allowed and the display list.
    void registryShape()
    {
        QCOMPARE(ALLOWED_FIELDS().first(), QStringLiteral("number"));
        QCOMPARE(ALLOWED_FIELDS().last(), QStringLiteral("contract_security"));
        QCOMPARE(DISPLAY_ORDER().mid(0, 3), (QStringList { "number", "inn", "name" }));
        // Compared as sets, because the two lists hold the same fields in a different order.
        QCOMPARE(QSet<QString>(DISPLAY_ORDER().begin(), DISPLAY_ORDER().end()),
            QSet<QString>(ALLOWED_FIELDS().begin(), ALLOWED_FIELDS().end()));
        // Derived or internal columns are never taken from outside.
        for (const char *internal : { "id", "status", "result_date", "created_at", "archived" })
            QVERIFY2(!SPEC_BY_NAME().contains(QLatin1String(internal)), internal);
        // value() on a missing name returns a default-constructed spec instead of failing, so
        // these lines also show that the names exist.
        QCOMPARE(SPEC_BY_NAME().value("nmck").dtype, DType::MONEY);
        QCOMPARE(SPEC_BY_NAME().value("submission_end").dtype, DType::DATETIME);
        QCOMPARE(SPEC_BY_NAME().value("contract_deadline").ui_widget, QStringLiteral("de_contract_deadline"));
        QCOMPARE(DISPLAY_LABELS().value("organizer_name"), t(u"Организация размещающая закупку:"));
        QCOMPARE(dtype_text(DType::DATETIME), QStringLiteral("datetime"));
        QVERIFY(dtype_from_text(u"money") == DType::MONEY);
        // An unknown type name gives nothing rather than some default type.
        QVERIFY(!dtype_from_text(u"decimal"));
    }

    // Whole raw records as each of the three sources sends them.
    void buildDbPayload_data()
    {
        // Each row pairs a raw record with the complete payload. A field missing from the expected
        // list must be missing from the result as well.
        QTest::addColumn<QVariantMap>("raw");
        QTest::addColumn<QStringList>("expected");

        // Outer blanks go but inner ones stay, so the name keeps its double space. The empty, "-"
        // and blank values at the end produce no field at all, and start_date remains a plain date
        // while its neighbours become date-times at +03:00.
        QTest::newRow("form: record names, widget values")
            << QVariantMap { { "number", "0373200000124000001" }, { "name", t(u"  Поставка  бумаги ") },
                   { "inn", "7701234567" }, { "publication_date", local(2025, 3, 3, 10, 0) },
                   { "start_date", QDate(2025, 3, 5) }, { "submission_end", local(2025, 3, 10, 9, 0) },
                   { "tender_type", t(u"Аукцион") }, { "city", t(u"Москва") }, { "nmck", t(u"1 234 567,80") },
                   { "bid_security", t(u"12\u00a0345,68 руб.") }, { "contract_security", "" }, { "customer_name", "-" },
                   { "platform", "   " } }
            << QStringList { "bid_security=12345.68", t(u"city=Москва"), "inn=7701234567", t(u"name=Поставка  бумаги"),
                   "nmck=1234567.8", "number=0373200000124000001", "publication_date=dt:2025-03-03T10:00:00+03:00",
                   "start_date=date:2025-03-05", "submission_end=dt:2025-03-10T09:00:00+03:00",
                   t(u"tender_type=Аукцион") };

        // Kept in a variable because the unchanged text is expected twice, in both customer
        // address fields, while the city is taken from its third part.
        const QString postal = t(u"Российская Федерация, 400066, г. Волгоград, ул. Мира, д. 1");
        // Here every key is a label as printed in a notice and every value is text, so each field
        // is found through its aliases. The "(МСК)" after the time must not stop the date from
        // being read.
        QTest::newRow("parser: notice labels, city from the address")
            << QVariantMap { { t(u"Номер извещения"), "0329200062225006097" },
                   { t(u"Наименование объекта закупки"), t(u"Поставка картриджей") },
                   { t(u"ИНН заказчика"), "3444059139" }, { t(u"Размещено"), "03.03.2025 10:00" },
                   { t(u"Дата и время окончания срока подачи заявок"), t(u"10.03.2025 09:00 (МСК)") },
                   { t(u"Способ определения поставщика (подрядчика, исполнителя)"), t(u"Электронный аукцион") },
                   { t(u"НМЦК:"), t(u"1\u00a0234\u00a0567,80 руб.") },
                   { t(u"Размер обеспечения заявки"), t(u"12 345,68 рублей") },
                   { t(u"Почтовый адрес заказчика"), postal } }
            << QStringList { "bid_security=12345.68", t(u"city=Волгоград"),
                   // "адрес заказчика" lies inside the postal label's key
                   "customer_address=" + postal, "customer_postal_address=" + postal, "inn=3444059139",
                   t(u"name=Поставка картриджей"), "nmck=1234567.8", "number=0329200062225006097",
                   "publication_date=dt:2025-03-03T10:00:00+03:00", "submission_end=dt:2025-03-10T09:00:00+03:00",
                   t(u"tender_type=Электронный аукцион") };

        // The value is stored whole, not split at the slash. In that form the company lookup would
        // not ask for it, since it accepts bare digits only.
        QTest::newRow("parser: ИНН/КПП taken whole by containment")
            << QVariantMap { { t(u"ИНН/КПП заказчика"), "7701234567/770101001" }, { "number", "N1" } }
            << QStringList { "inn=7701234567/770101001", "number=N1" };

        // Numbers arrive as a double and an integer and are stored as text. Given offsets are
        // kept, not converted: 06:00 with Z stays 06:00+00:00. "purchase_number" and "result_date"
        // fill number and results_datetime, while status, archived and id are dropped because they
        // are no fields of the registry.
        QTest::newRow("registry check: JSON numbers, flags, ISO texts")
            << QVariantMap { { "purchase_number", "0373100000125000002" }, { "nmck", 1234567.8 },
                   { "bid_security", 5000 }, { "contract_security", "61 728,39" }, { "application_submitted", true },
                   { "submission_end", "2025-03-10T06:00:00Z" }, { "tender_date", "2025-03-12 10:00:00+0400" },
                   { "result_date", "2025-03-20+0500" }, { "contract_deadline", "2025-12-31" },
                   { "tender_type", t(u"Запрос котировок в электронной форме") }, { "status", t(u"Архив") },
                   { "archived", true }, { "id", 17 } }
            << QStringList { "application_submitted=bool:true", "bid_security=5000",
                   "contract_deadline=date:2025-12-31", "contract_security=61728.39", "nmck=1234567.8",
                   "number=0373100000125000002", "results_datetime=dt:2025-03-20T00:00:00+05:00",
                   "submission_end=dt:2025-03-10T06:00:00+00:00", "tender_date=dt:2025-03-12T10:00:00+04:00",
                   t(u"tender_type=Запрос котировок в электронной форме") };

        QTest::newRow("registry check: flag texts in any letter case") << QVariantMap { { "number", "N2" },
            { t(u"Заявка подана"), t(u"НЕТ") } } << QStringList { "application_submitted=bool:false", "number=N2" };

        // Each value looks almost usable but is left out whole. "1.234,50" has both a point and a
        // comma, "млн" would change the amount, and 31 February, month 13 and hour 25 do not
        // exist. The number is given twice, blank and "-", and both count as empty.
        QTest::newRow("malformed values are left out, never guessed") << QVariantMap { { "number", "  " },
            { t(u"Номер закупки"), "-" }, { "nmck", t(u"много") }, { "bid_security", "1.234,50" },
            { "contract_security", t(u"2,5 млн руб.") }, { "submission_end", "31.02.2025 10:00" },
            { "publication_date", t(u"вчера") }, { "tender_date", "15.01.2024 25:00" },
            { "contract_deadline", "2025-13-01" }, { "application_submitted", t(u"возможно") }, { "inn", "-" },
            { "city", QVariant() } } << QStringList {};

        // The own name wins only when it holds something: number keeps "OWN", but name is empty
        // and falls back to its aliases, where the one listed first supplies "A".
        QTest::newRow("record name beats alias, first alias beats later") << QVariantMap { { "number", "OWN" },
            { t(u"Номер закупки"), "ALIAS1" }, { "name", "" }, { t(u"Наименование объекта закупки"), "B" },
            { t(u"Наименование закупки"), "A" } } << QStringList { "name=A", "number=OWN" };
    }

    // Checks the payload twice: against the expected list, and field by field against the steps it
    // should be made of, so that the whole and its parts cannot drift apart.
    void buildDbPayload()
    {
        QFETCH(QVariantMap, raw);
        QFETCH(QStringList, expected);
        const QVariantMap out = build_db_payload(raw);
        QCOMPARE(render(out), expected);

        // Field by field, the payload is the field's own value, else what the
        // alias rules pick, read by the field's type (the city aside, which
        // may also come from an address).
        for (const FieldSpec &spec : REGISTRY()) {
            // The city has a second source, the addresses, so picking and typing alone do not
            // explain its value.
            if (spec.db_name == QLatin1String("city"))
                continue;
            const QVariant own = raw.value(spec.db_name);
            // An own value of "-" or blanks counts as empty just like a missing key, and lets the
            // aliases take over.
            const QVariant picked = is_empty_value(own) ? _pick_value(raw, spec.aliases) : own;
            const QVariant typed = normalize_value(spec.dtype, picked);
            // For a field that was left out both sides are an invalid QVariant, and these render
            // alike.
            QCOMPARE(render(out.value(spec.db_name)), render(typed));
        }
    }

    // The first block holds amounts that must be read, the second those that must give nothing.
    // The stored form is plain digits with a point, without grouping, currency or needless zeros.
    void money_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("stored"); // empty: nothing

        QTest::newRow("spaces and comma, rouble abbreviation") << QVariant(t(u"1 234 567,80 руб.")) << "1234567.8";
        QTest::newRow("no-break spaces") << QVariant(t(u"1\u00a0234\u00a0567,80")) << "1234567.8";
        QTest::newRow("narrow no-break space") << QVariant(t(u"1\u202f234,5")) << "1234.5";
        // Zeros are dropped only after the decimal point: "5 000,00" gives "5000", and the row
        // below checks that the zeros of a whole number are not dropped with them.
        QTest::newRow("zeros after the point go") << QVariant(t(u"5 000,00")) << "5000";
        QTest::newRow("zeros before the point stay") << QVariant(t(u"5000")) << "5000";
        QTest::newRow("word in capitals") << QVariant(t(u"1000 РУБЛЕЙ")) << "1000";
        QTest::newRow("Российский рубль") << QVariant(t(u"100 Российский рубль")) << "100";
        QTest::newRow("рубля with period") << QVariant(t(u"99,90 Рубля.")) << "99.9";
        QTest::newRow("sign") << QVariant(t(u"250₽")) << "250";
        QTest::newRow("glued abbreviation") << QVariant(t(u"250руб.")) << "250";
        QTest::newRow("fraction only") << QVariant(t(u"0,50")) << "0.5";
        QTest::newRow("all zeros") << QVariant(t(u"0,00")) << "0";
        // The stored text never uses an exponent, so 1e3 is written out as 1000.
        QTest::newRow("exponent spelled out") << QVariant("1e3") << "1000";
        // The double must give its short text, not the long binary expansion of 1234567.8.
        QTest::newRow("JSON double") << QVariant(1234567.8) << "1234567.8";
        // This is 2^53 + 1, the first whole number a double cannot hold. Passing it through a
        // double would end in ...992.
        QTest::newRow("JSON integer") << QVariant(qint64(9007199254740993)) << "9007199254740993";
        // The three characters are the full-width forms of 5, 0 and 0; they must be stored as
        // ordinary digits.
        QTest::newRow("full-width digits") << QVariant(t(u"\uff15\uff10\uff10")) << "500";

        QTest::newRow("dash") << QVariant("-") << "";
        QTest::newRow("blank") << QVariant("   ") << "";
        QTest::newRow("null") << QVariant() << "";
        QTest::newRow("words") << QVariant(t(u"по запросу")) << "";
        QTest::newRow("dots as thousands") << QVariant("1.234.567,80") << "";
        QTest::newRow("two numbers") << QVariant("100 / 200") << "";
        // Dropping the unknown word would store 2.5 for two and a half million, so such words make
        // the whole value unreadable.
        QTest::newRow("millions word") << QVariant(t(u"2,5 млн руб.")) << "";
        QTest::newRow("percent") << QVariant("12%") << "";
        QTest::newRow("NaN") << QVariant("NaN") << "";
        QTest::newRow("Infinity") << QVariant("Infinity") << "";
        QTest::newRow("double infinity") << QVariant(std::numeric_limits<double>::infinity()) << "";
        // Written out in plain digits this would be a text of a million characters.
        QTest::newRow("huge exponent") << QVariant("1e999999") << "";
        // A flag must not turn into an amount of 1, although the INT type does read true as 1.
        QTest::newRow("flag") << QVariant(true) << "";
    }

    // A value that cannot be read comes back as an invalid QVariant, which is compared as the
    // empty text of the column.
    void money()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, stored);
        const QVariant got = normalize_value(DType::MONEY, value);
        QCOMPARE(got.isValid() ? got.toString() : QString(), stored);
    }

    void decimalRounding()
    {
        // Half to even, on the digits, as contract line prices need.
        const auto r = [](const char *text, int places) {
            return Decimal::parse(QString::fromLatin1(text))->rounded(places).to_plain_text();
        };
        // Both inputs lie exactly halfway: 2.345 goes down to the even 4, 2.355 goes up to the
        // even 6. A double could not decide this, since neither number is exact in binary.
        QCOMPARE(r("2.345", 2), QStringLiteral("2.34"));
        QCOMPARE(r("2.355", 2), QStringLiteral("2.36"));
        // Just above the half, so it rounds up although 4 is even.
        QCOMPARE(r("2.3451", 2), QStringLiteral("2.35"));
        // The carry runs through all digits and adds a new one in front.
        QCOMPARE(r("9.999", 2), QStringLiteral("10.00"));
        // A negative amount that rounds to zero loses its sign.
        QCOMPARE(r("-0.004", 2), QStringLiteral("0.00"));
        QCOMPARE(r("5", 2), QStringLiteral("5.00"));
        QCOMPARE(Decimal::parse(u"1234567.8")->to_grouped_text(), QStringLiteral("1 234 567.80"));
        QCOMPARE(Decimal::parse(u"-1234.5")->to_grouped_text(), QStringLiteral("-1 234.50"));
        // Equality goes by value, not by the number of digits written.
        QVERIFY(*Decimal::parse(u"1.50") == *Decimal::parse(u"1.5"));
        QCOMPARE(Decimal::parse(u"0.1")->to_double(), 0.1);
    }

    // A text with no offset is taken as UTC+3, and a missing time as midnight. A given offset is
    // kept as it stands.
    void datetimes_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("expected");

        QTest::newRow("notice date and time") << QVariant("15.01.2024 10:30") << "dt:2024-01-15T10:30:00+03:00";
        QTest::newRow("ISO with Z") << QVariant("2024-01-15T10:30:00Z") << "dt:2024-01-15T10:30:00+00:00";
        QTest::newRow("date with offset") << QVariant("2024-01-15+0500") << "dt:2024-01-15T00:00:00+05:00";
        QTest::newRow("date with offset and colon") << QVariant("2024-01-15+05:00") << "dt:2024-01-15T00:00:00+05:00";
        QTest::newRow("date inside words") << QVariant(t(u"Дата: 15.01.2024")) << "dt:2024-01-15T00:00:00+03:00";
        QTest::newRow("time after the date, zone word")
            << QVariant(t(u"10.03.2025 09:00 (МСК)")) << "dt:2025-03-10T09:00:00+03:00";
        QTest::newRow("one-digit fields") << QVariant("5.3.2024 9:05") << "dt:2024-03-05T09:05:00+03:00";
        QTest::newRow("notice with seconds") << QVariant("05.03.2024 09:05:07") << "dt:2024-03-05T09:05:07+03:00";
        QTest::newRow("ISO blank, no offset") << QVariant("2024-03-05 14:30:15") << "dt:2024-03-05T14:30:15+03:00";
        // Fractions are written with six digits, so .250 comes back as .250000.
        QTest::newRow("ISO fraction and offset")
            << QVariant("2024-03-05T14:30:15.250+04:00") << "dt:2024-03-05T14:30:15.250000+04:00";
        // The minutes of a negative offset count too: -0230 becomes -02:30.
        QTest::newRow("ISO offset without colon")
            << QVariant("2024-03-05T14:30-0230") << "dt:2024-03-05T14:30:00-02:30";
        QTest::newRow("slashes read as a date") << QVariant("15/01/2024") << "dt:2024-01-15T00:00:00+03:00";
        QTest::newRow("padded text") << QVariant("  15.01.2024 10:30\n") << "dt:2024-01-15T10:30:00+03:00";
        QTest::newRow("QDate: midnight at UTC+3") << QVariant(QDate(2024, 1, 15)) << "dt:2024-01-15T00:00:00+03:00";
        QTest::newRow("date-time without offset")
            << QVariant(local(2024, 1, 15, 10, 0)) << "dt:2024-01-15T10:00:00+03:00";
        QTest::newRow("date-time keeps its offset")
            << QVariant(at(2024, 1, 15, 10, 0, 5)) << "dt:2024-01-15T10:00:00+05:00";
        // Qt::UTC is its own time spec, yet it must come out as +00:00 and not be mistaken for a
        // value without an offset.
        QTest::newRow("UTC date-time") << QVariant(QDateTime(QDate(2024, 1, 15), QTime(7, 0), Qt::UTC))
                                       << "dt:2024-01-15T07:00:00+00:00";

        QTest::newRow("no 31 February") << QVariant("31.02.2024 10:00") << "";
        // A notice-style text with an impossible time gives nothing at all, unlike the ISO text in
        // the next row, which keeps its date.
        QTest::newRow("hour 25") << QVariant("15.01.2024 25:00") << "";
        // The time does not read; the date before the "T" still does.
        QTest::newRow("offset hour 24: the date at midnight")
            << QVariant("2024-01-15T10:00+24:00") << "dt:2024-01-15T00:00:00+03:00";
        QTest::newRow("word") << QVariant(t(u"завтра")) << "";
        QTest::newRow("dash") << QVariant("-") << "";
        QTest::newRow("empty") << QVariant("") << "";
        QTest::newRow("invalid QDateTime") << QVariant(QDateTime()) << "";
    }

    // Compares rendered texts because two QDateTime values at different offsets are equal when
    // they mean the same instant.
    void datetimes()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, expected);
        const QVariant got = normalize_value(DType::DATETIME, value);
        QCOMPARE(got.isValid() ? render(got) : QString(), expected);
    }

    // A date is the calendar day as written, without any conversion between offsets.
    void dates_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QDate>("expected"); // invalid: nothing

        QTest::newRow("dotted") << QVariant("15.01.2024") << QDate(2024, 1, 15);
        QTest::newRow("ISO one-digit parts") << QVariant("2024-1-5") << QDate(2024, 1, 5);
        QTest::newRow("slashes") << QVariant("15/01/2024") << QDate(2024, 1, 15);
        // At 23:30-05:00 it is already 16 January in UTC (04:30) and at UTC+3 (07:30). The
        // expected 15 January shows that nothing was shifted; the next two rows check the same for
        // a blank separator and a date-time value.
        QTest::newRow("ISO date-time: its date") << QVariant("2024-01-15T23:30:00-05:00") << QDate(2024, 1, 15);
        QTest::newRow("ISO with blank: its own date") << QVariant("2024-01-15 23:30:00-05:00") << QDate(2024, 1, 15);
        QTest::newRow("date-time value: its own date") << QVariant(at(2024, 1, 15, 23, 30, -5)) << QDate(2024, 1, 15);
        QTest::newRow("QDate") << QVariant(QDate(2024, 2, 29)) << QDate(2024, 2, 29);
        QTest::newRow("no 29 February 2023") << QVariant("29.02.2023") << QDate();
        QTest::newRow("month 13") << QVariant("2025-13-01") << QDate();
        // Only ISO texts may carry a time here. A dotted date followed by a time is rejected.
        QTest::newRow("date with a time is no date") << QVariant("15.01.2024 10:30") << QDate();
        QTest::newRow("two-digit year") << QVariant("15.01.24") << QDate();
        QTest::newRow("word") << QVariant(t(u"бессрочно")) << QDate();
    }

    void dates()
    {
        QFETCH(QVariant, value);
        QFETCH(QDate, expected);
        const QVariant got = normalize_value(DType::DATE, value);
        QCOMPARE(got.isValid() ? got.toDate() : QDate(), expected);
        // toDate() would also convert a date-time or a text, so the type itself has to be checked.
        if (got.isValid())
            QCOMPARE(got.typeId(), QMetaType::QDate);
    }

    // Flags have three outcomes: yes, no and nothing. An unknown word must give nothing, since
    // reading it as "no" would store an answer nobody gave.
    void flags_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("expected"); // -1: nothing

        QTest::newRow("bool") << QVariant(false) << 0;
        QTest::newRow("Да") << QVariant(t(u"Да")) << 1;
        QTest::newRow("ДА") << QVariant(t(u"ДА")) << 1;
        QTest::newRow("Нет with blanks") << QVariant(t(u" Нет ")) << 0;
        QTest::newRow("True") << QVariant("True") << 1;
        QTest::newRow("t") << QVariant("t") << 1;
        QTest::newRow("0 as number") << QVariant(0) << 0;
        QTest::newRow("1 as text") << QVariant("1") << 1;
        QTest::newRow("unknown word") << QVariant(t(u"может быть")) << -1;
        QTest::newRow("dash") << QVariant("-") << -1;
    }

    // Maps the three outcomes to 1, 0 and -1, so that "no" and "nothing" cannot be confused.
    void flags()
    {
        QFETCH(QVariant, value);
        QFETCH(int, expected);
        const QVariant got = normalize_value(DType::BOOL, value);
        QCOMPARE(got.isValid() ? int(got.toBool()) : -1, expected);
    }

    void otherKinds()
    {
        // The no-break space is a thousands separator here, as it is for money.
        QCOMPARE(normalize_value(DType::INT, t(u"1\u00a0234")), QVariant(qint64(1234)));
        QCOMPARE(normalize_value(DType::INT, true), QVariant(qint64(1)));
        QCOMPARE(normalize_value(DType::FLOAT, "2,5"), QVariant(2.5));
        // "nan" would parse as a double in many readers, but it must not be stored.
        QVERIFY(!normalize_value(DType::FLOAT, "nan").isValid());
        QCOMPARE(normalize_value(DType::TIME, "9:05"), QVariant(QTime(9, 5)));
        QCOMPARE(normalize_value(DType::TIME, "09:05:30"), QVariant(QTime(9, 5, 30)));
        QVERIFY(!normalize_value(DType::TIME, "25:00").isValid());
        // A number sent where text is expected becomes its digits, as when a taxpayer number
        // arrives as a JSON number.
        QCOMPARE(normalize_value(DType::STR, 7701234567LL), QVariant(QStringLiteral("7701234567")));
        // Blanks are trimmed before the test for a dash, so " - " is empty too.
        QVERIFY(!normalize_value(DType::STR, " - ").isValid());
    }

    void pickValue()
    {
        // Taken from the registry rather than written out here, so the checks run against the
        // aliases really in use.
        const QStringList nmck = SPEC_BY_NAME().value("nmck").aliases;
        // Key with a colon, other letter case and blanks: same normal form.
        QCOMPARE(_pick_value({ { t(u"нмцк :"), "1" } }, nmck), QVariant("1"));
        // A later key of the same normal form replaces the earlier value
        // (keys come in map order: capitals sort first).
        QCOMPARE(_pick_value({ { t(u"НМЦК:"), "1" }, { t(u"нмцк"), "2" } }, nmck), QVariant("2"));
        // The dash under the first key must not hide the real value under the second, although
        // both keys have the same normal form.
        QCOMPARE(_pick_value({ { t(u"НМЦК"), "-" }, { t(u"нмцк:"), "2" } }, nmck), QVariant("2"));
        // Containment: the alias inside a longer key.
        QCOMPARE(_pick_value({ { t(u"Начальная (максимальная) цена контракта, руб."), "3" } }, nmck), QVariant("3"));
        // Letter case is compared with Unicode rules, Ё included.
        QCOMPARE(_pick_value({ { t(u"ИНН ЗАКАЗЧИКА"), "7" } }, SPEC_BY_NAME().value("inn").aliases), QVariant("7"));
        QCOMPARE(_pick_value({ { t(u"НАСЕЛЁННЫЙ ПУНКТ:"), t(u"Ерзовка") } }, SPEC_BY_NAME().value("city").aliases),
            QVariant(t(u"Ерзовка")));
        // Empty values are never picked, by any rule.
        QVERIFY(!_pick_value({ { t(u"НМЦК:"), "-" }, { t(u"Начальная цена"), "" } }, nmck).isValid());
        QVERIFY(!_pick_value({}, nmck).isValid());
    }

    // An address is read in parts between commas. Country, postcode, region, street and house
    // number have to be passed over, and the marker before a city's name is removed from the
    // result.
    void cityFromAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("city"); // empty: nothing

        QTest::newRow("country, postcode, г.")
            << t(u"Российская Федерация, 400066, г. Волгоград, ул. Мира, д. 1") << t(u"Волгоград");
        QTest::newRow("name runs on through lower-case words") << t(u"г Москва ул Ленина") << t(u"Москва ул");
        QTest::newRow("bare name") << t(u"Волгоград") << t(u"Волгоград");
        QTest::newRow("bare name with a street word inside") << t(u"Пермь") << QString();
        // Three parts come before the city, the region among them, and no blank follows "г.". The
        // street part after it also starts with a capital but must not win.
        QTest::newRow("г. glued to the name")
            << t(u"630099, Новосибирская область, г.Новосибирск, Красный проспект, 18") << t(u"Новосибирск");
        QTest::newRow("город, hyphenated name") << t(u"город Санкт-Петербург, Невский пр., 1") << t(u"Санкт-Петербург");
        // The hyphens and the lower-case "на" belong to the name, so it must not be cut after
        // "Ростов".
        QTest::newRow("capital after a hyphen")
            << t(u"344000, г. Ростов-на-Дону, пр. Буденновский") << t(u"Ростов-на-Дону");
        QTest::newRow("house number is no city") << t(u"ул. Мира, 1") << QString();
        QTest::newRow("гор.") << t(u"гор. Тверь, ул. Советская") << t(u"Тверь");
        QTest::newRow("country in lower case, line breaks")
            << t(u"российская федерация,\n  г. Казань,\r\nул. Баумана") << t(u"Казань");
        // Nothing marks "Сочи" as a city. It is taken as the first part left once country,
        // postcode and region are ruled out.
        QTest::newRow("РФ and region skipped, bare part")
            << t(u"РФ, 123456, Краснодарский край, Сочи, ул. Горького") << t(u"Сочи");
        QTest::newRow("Россия then bare city") << t(u"Россия, 123456, Москва, ул. Тверская, д. 1") << t(u"Москва");
        QTest::newRow("street only") << t(u"ул. Ленина, д. 5") << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("blanks") << QStringLiteral(" \n ") << QString();
    }

    // No city is compared as an empty text, so the function must never report a city with an empty
    // name.
    void cityFromAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, city);
        QCOMPARE(_extract_city_from_address(address).value_or(QString()), city);
    }

    void cityOrder()
    {
        // An explicit city wins; then the customer's addresses before the
        // organiser's.
        const QString volgograd = t(u"г. Волгоград, ул. Мира");
        const QString kazan = t(u"г. Казань, ул. Баумана");
        // The address names Волгоград, so "Тула" can only come from the explicit field.
        QCOMPARE(build_db_payload({ { "city", t(u"Тула") }, { "customer_address", volgograd } }).value("city"),
            QVariant(t(u"Тула")));
        // The organiser's address is listed first and also names a city, yet even the customer's
        // postal address goes before it.
        QCOMPARE(build_db_payload({ { "organizer_address", kazan }, { "customer_postal_address", volgograd } })
                     .value("city"),
            QVariant(t(u"Волгоград")));
        // An address without a city does not end the search: "ул. Мира, 1" gives nothing, so the
        // organiser's postal address is read next.
        QCOMPARE(build_db_payload({ { "organizer_post_address", kazan }, { "customer_address", t(u"ул. Мира, 1") } })
                     .value("city"),
            QVariant(t(u"Казань")));
        // The alias rules feed the addresses too.
        QCOMPARE(build_db_payload({ { t(u"Место нахождения"), kazan } }).value("city"), QVariant(t(u"Казань")));
        // No address gives a city and no lookup is configured: no city.
        QVERIFY(
            !build_db_payload({ { "inn", "7701234567" }, { "customer_address", t(u"ул. Мира, 1") } }).contains("city"));
    }

    // Stored values may be old texts that never passed through normalize_value(), so each type has
    // rows for readable values, for unreadable text and for nothing, which is shown as "-".
    void displayTexts_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");

        // Groups of three digits, with two decimals as soon as there is a fraction. A whole
        // amount, as in the next row, is shown without decimals.
        QTest::newRow("money text") << "nmck" << QVariant("1234567.8") << "1 234 567.80";
        QTest::newRow("money whole") << "nmck" << QVariant("5000") << "5 000";
        // For display the number is taken out of the words around it, which normalize_value()
        // would refuse. A percentage is shown unchanged, because "0.50" would read as an amount.
        QTest::newRow("money number in words") << "nmck" << QVariant(t(u"около 1500,5 руб")) << "1 500.50";
        QTest::newRow("money percent as is") << "bid_security" << QVariant("0,5%") << "0,5%";
        QTest::newRow("money without number") << "nmck" << QVariant(t(u"по запросу")) << t(u"по запросу");
        QTest::newRow("money double") << "nmck" << QVariant(1234.5) << "1 234.50";
        QTest::newRow("money empty") << "nmck" << QVariant("") << "-";
        // A tab separates the date from the time and offset. At midnight the time is left out and
        // the offset alone follows the tab.
        QTest::newRow("date-time with offset")
            << "submission_end" << QVariant(at(2025, 3, 14, 10, 0, 3)) << "14.03.2025\t10:00 UTC+03:00";
        QTest::newRow("date-time midnight with offset")
            << "submission_end" << QVariant(at(2025, 3, 14, 0, 0, 5)) << "14.03.2025\tUTC+05:00";
        QTest::newRow("date-time negative offset")
            << "tender_date" << QVariant(at(2025, 3, 14, 9, 15, -2)) << "14.03.2025\t09:15 UTC-02:00";
        // Without an offset there are three forms: midnight shows the date alone, exactly 03:00
        // shows the date, a tab and "UTC+03:00", and any other time follows the date after a
        // blank.
        QTest::newRow("naive midnight") << "tender_date" << QVariant(local(2025, 3, 14, 0, 0)) << "14.03.2025";
        QTest::newRow("naive 03:00") << "tender_date" << QVariant(local(2025, 3, 14, 3, 0)) << "14.03.2025\tUTC+03:00";
        QTest::newRow("naive other time")
            << "tender_date" << QVariant(local(2025, 3, 14, 10, 30)) << "14.03.2025 10:30";
        QTest::newRow("date-time field holding a date")
            << "tender_date" << QVariant(QDate(2025, 3, 14)) << "14.03.2025";
        // Text in a date-time field that is not a date is shown as it is, only trimmed, so that
        // nothing stored disappears from view.
        QTest::newRow("unparsed stored text") << "tender_date" << QVariant(t(u" после обеда ")) << t(u"после обеда");
        QTest::newRow("date") << "contract_deadline" << QVariant(QDate(2025, 12, 31)) << "31.12.2025";
        QTest::newRow("date null") << "contract_deadline" << QVariant() << "-";
        QTest::newRow("flag false") << "application_submitted" << QVariant(false) << t(u"Нет");
        QTest::newRow("flag true") << "application_submitted" << QVariant(true) << t(u"Да");
        QTest::newRow("text trimmed") << "city" << QVariant(t(u" Тула ")) << t(u"Тула");
        QTest::newRow("dash") << "city" << QVariant("-") << "-";
    }

    // The type comes from the registry by field name, so a row cannot pair a field with the wrong
    // type.
    void displayTexts()
    {
        QFETCH(QString, field);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QCOMPARE(value_to_str(field, SPEC_BY_NAME().value(field).dtype, value), text);
    }

    // Sets only five fields of the project and checks set and unset fields alike.
    void infoRows()
    {
        Project p;
        p.number = QStringLiteral("0373200000124000001");
        p.inn = QStringLiteral("7701234567");
        p.nmck = QStringLiteral("1234567.8");
        // Set to false on purpose: it must be shown as "Нет" and not as the "-" of an unset field.
        p.application_submitted = false;
        p.submission_end = at(2025, 3, 14, 10, 0, 3);
        const auto rows = iter_info_rows(p);
        // One row for each displayed field, including the unset ones, so the list has the same
        // length for every project.
        QCOMPARE(rows.size(), DISPLAY_ORDER().size());
        // The first three rows follow the start of DISPLAY_ORDER (number, inn, name), which
        // registryShape() pins. The rows further down are looked up anywhere in the list, so
        // moving those fields does not break the test.
        QCOMPARE(rows.at(0), qMakePair(t(u"Номер:"), p.number));
        QCOMPARE(rows.at(1), qMakePair(t(u"ИНН:"), p.inn));
        QCOMPARE(rows.at(2), qMakePair(t(u"Название:"), QStringLiteral("-")));
        QVERIFY(rows.contains(qMakePair(t(u"НМЦК:"), QStringLiteral("1 234 567.80"))));
        QVERIFY(rows.contains(qMakePair(t(u"Заявка подана:"), t(u"Нет"))));
        QVERIFY(rows.contains(qMakePair(t(u"Город:"), QStringLiteral("-"))));
        QVERIFY(rows.contains(qMakePair(t(u"Окончание подачи:"), QStringLiteral("14.03.2025\t10:00 UTC+03:00"))));
    }

    // Every kind of value from every source must come back as a value or as
    // nothing; none may throw or crash.
    void oddValuesNeverThrow()
    {
        // Nothing, containers, bytes that are not valid UTF-8, 100000 digits, NaN, two invalid
        // dates and half of a surrogate pair. Each is a value that a plain conversion could choke
        // on or turn into something meaningless.
        const QVariantList odd { QVariant(), QVariant(QVariantList { 1, "a" }), QVariant(QVariantMap { { "a", 1 } }),
            QVariant(QByteArray("\xff\xfe")), QVariant(QString(100000, QLatin1Char('9'))),
            QVariant(std::numeric_limits<double>::quiet_NaN()), QVariant(QDateTime()), QVariant(QDate()),
            QVariant(QString(QChar(0xD800))) };
        // Crosses every field with every odd value, so a new field or type is covered without
        // touching this test.
        for (const FieldSpec &spec : REGISTRY()) {
            for (const QVariant &v : odd) {
                // Whether the field is kept is left open; what does get into the payload must not
                // be empty. The same raw value then goes through the display path, where only
                // returning at all matters.
                const QVariantMap out = build_db_payload({ { spec.db_name, v } });
                for (auto it = out.constBegin(); it != out.constEnd(); ++it)
                    QVERIFY(!is_empty_value(it.value()));
                (void)value_to_str(spec.db_name, spec.dtype, v);
            }
        }
    }
};

// No widgets are used, although the registry names them, so a core application is enough.
QTEST_GUILESS_MAIN(TestFieldRegistry)
#include "tst_field_registry.moc"
