/*
 * Checks that the storage readers for dates and times give the same answers as Qt's ISO parser.
 * Reference readers built on Qt run beside from_db, utc_from_db and date_from_db, and the
 * described overloads turn both results into text, so a failed comparison prints what differs. One
 * test walks a table of handpicked texts in four time zones, and two more generate fractions,
 * clock times and offsets in bulk. Each test sets TZ before its first reading, because Qt takes a
 * text without an offset as local time.
 */
#include "storage/aware_datetime.h"
#include "test_support.h"

#include <QTest>

using namespace vy;
using db::AwareDateTime;

namespace {

// How the codecs read text before they had a reader of their own: every
// value through QDateTime::fromString. The readers must give exactly this.
QDateTime qt_iso(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Ten characters are the length of yyyy-MM-dd. A shorter text, such as "2025-03" with seven,
    // gives a null QDateTime without being parsed.
    if (trimmed.size() < 10)
        return {};
    return QDateTime::fromString(trimmed, Qt::ISODate);
}

// A text that Qt can't parse comes back as it was, untrimmed and as a string, so the type of the
// QVariant tells a reader whether parsing worked.
QVariant qt_aware_from_db(const QString &text)
{
    const QDateTime dt = qt_iso(text);
    if (!dt.isValid())
        return text;
    return AwareDateTime::with_offset(dt);
}

// Reads a text without a zone as UTC by adding a Z before parsing, and converts a text with an
// offset: 10:00:00+03:00 becomes 07:00:00 UTC.
std::optional<QDateTime> qt_utc_from_db(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() < 10)
        return std::nullopt;
    // The search for a sign starts after the date, since the hyphens of "2025-03-14" would
    // otherwise pass for a negative offset and no text would ever get its Z.
    const QStringView after_date = QStringView(trimmed).mid(10);
    // A bare date counts as zoned too, so that it reaches Qt without a Z behind it.
    const bool zoned = after_date.isEmpty() || after_date.contains(u'Z') || after_date.contains(u'z')
        || after_date.contains(u'+') || after_date.contains(u'-');
    const QDateTime dt = QDateTime::fromString(zoned ? trimmed : trimmed + QLatin1Char('Z'), Qt::ISODate);
    if (!dt.isValid())
        return std::nullopt;
    // A bare date comes back as local midnight. Its clock reading is relabelled as UTC, not
    // converted: under Europe/Moscow toUTC() would turn 2025-03-14 into 21:00 on the 13th.
    if (dt.timeSpec() == Qt::LocalTime)
        return QDateTime(dt.date(), dt.time(), Qt::UTC);
    return dt.toUTC();
}

// Gives the date as written, with no conversion to UTC: 2025-12-31T23:59:59.999000-05:30 stays 31
// December, though it is already 1 January in UTC.
std::optional<QDate> qt_date_from_db(const QString &raw)
{
    const QString text = raw.trimmed();
    if (text.size() < 10)
        return std::nullopt;
    if (text.size() > 10) {
        // The whole text must parse, so a good date followed by a time that Qt rejects gives
        // nothing.
        const QDateTime dt = qt_iso(text);
        return dt.isValid() ? std::optional(dt.date()) : std::nullopt;
    }
    const QDate d = QDate::fromString(text, Qt::ISODate);
    return d.isValid() ? std::optional(d) : std::nullopt;
}

// Equal as a reader sees them: the same instant is not enough, the wall
// clock, the kind of zone and the offset must match too.
QString described(const QDateTime &dt)
{
    // Null and invalid values get different words, so a reader that returns one in place of the
    // other fails the comparison.
    if (!dt.isValid())
        return dt.isNull() ? QStringLiteral("null") : QStringLiteral("invalid");
    // The offset is in seconds: 10:00 at +03:00 reads as "2025-03-14 10:00:00.000 spec=2
    // offset=10800".
    return QStringLiteral("%1 %2 spec=%3 offset=%4")
        .arg(dt.date().toString(Qt::ISODate), dt.time().toString(QStringLiteral("HH:mm:ss.zzz")))
        .arg(int(dt.timeSpec()))
        .arg(dt.offsetFromUtc());
}

// Covers both outcomes of the aware reader. For anything but a QDateTime the type name is part of
// the text, so a string that merely looks like a date can't match a parsed one.
QString described(const QVariant &v)
{
    if (v.typeId() == QMetaType::QDateTime)
        return described(v.toDateTime());
    return QStringLiteral("%1 '%2' null=%3").arg(v.typeName(), v.toString()).arg(v.isNull());
}

QString described(const std::optional<QDateTime> &dt)
{
    return dt ? described(*dt) : QStringLiteral("nothing");
}

QString described(const std::optional<QDate> &d)
{
    return d ? d->toString(Qt::ISODate) : QStringLiteral("nothing");
}

// Every codec that reads text, against its reading through Qt alone.
void compare_readers(const QString &text)
{
    // A failing QCOMPARE returns from this helper only, not from the test that called it. Callers
    // that loop must ask QTest::currentTestFailed() themselves.
    QCOMPARE(described(AwareDateTime::from_db(text)), described(qt_aware_from_db(text)));
    QCOMPARE(described(db::utc_from_db(text)), described(qt_utc_from_db(text)));
    QCOMPARE(described(db::date_from_db(text)), described(qt_date_from_db(text)));
}

} // namespace

class TestAwareDateTime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stored_texts_read_as_qt_reads_them_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("text");
        // Moscow keeps one offset all year, while Berlin and New York change their clocks on
        // different days, so the same local text can be plain in one zone and skipped or repeated
        // in another.
        const QStringList zones { QStringLiteral("UTC"), QStringLiteral("Europe/Moscow"),
            QStringLiteral("Europe/Berlin"), QStringLiteral("America/New_York") };
        // Malformed texts belong here as much as good ones: the readers must reject what Qt
        // rejects and accept what it accepts.
        const QStringList texts {
            // The forms the program writes today.
            QStringLiteral("2025-03-14T10:00:00+03:00"),
            QStringLiteral("2025-03-14T10:00:00.250000+03:00"),
            QStringLiteral("2025-12-31T23:59:59.999000-05:30"),
            QStringLiteral("2025-03-14T10:00:00+00:00"),
            QStringLiteral("2025-03-14T10:00:00-00:00"),
            QStringLiteral("2025-03-14 10:00:00"),
            QStringLiteral("2025-03-14 10:00:00.123456"),
            QStringLiteral("2025-03-14"),
            // Older and foreign ones.
            QStringLiteral("2025-03-14T10:00:00Z"),
            QStringLiteral("2025-03-14t10:00:00z"),
            QStringLiteral("2025-03-14T10:00:00"),
            QStringLiteral("  2025-03-14T10:00:00+03:00 \n"),
            QStringLiteral("2025-03-14T10:00:00.5"),
            QStringLiteral("2025-03-14T10:00:00.123456789+01:00"),
            QStringLiteral("2025-03-14T10:00:00.1234567891"),
            QStringLiteral("2025-03-14T10:00:00,250+03:00"),
            QStringLiteral("2025-03-14T10:00:00.+03:00"),
            QStringLiteral("2025-03-14T23:59:59.9996+03:00"),
            QStringLiteral("2025-03-14T10:00:00.9996"),
            QStringLiteral("2025-03-14T10:00+03:00"),
            QStringLiteral("2025-03-14T10+03:00"),
            QStringLiteral("2025-03-14T24:00:00+03:00"),
            QStringLiteral("2025-03-14T24:00:00"),
            QStringLiteral("2025-03-14T10:00:00+0300"),
            QStringLiteral("2025-03-14T10:00:00+03"),
            QStringLiteral("2025-03-14T10:00:00+3:00"),
            QStringLiteral("2025-03-14T10:00:00+23:59"),
            QStringLiteral("2025-03-14T10:00:00+24:00"),
            QStringLiteral("2025-03-14T10:00:00+03:60"),
            QStringLiteral("2025-03-14T10:60:00+03:00"),
            QStringLiteral("2025-03-14T10:00:60+03:00"),
            QStringLiteral("2025-03-14X10:00:00+03:00"),
            QStringLiteral("2025/03/14T10:00:00+03:00"),
            QStringLiteral("2025/03/14"),
            QStringLiteral("2025-02-30T10:00:00+03:00"),
            QStringLiteral("2024-02-29T10:00:00+03:00"),
            QStringLiteral("2025-02-30"),
            QStringLiteral("2025-13-01"),
            QStringLiteral("0000-01-01T10:00:00+03:00"),
            QStringLiteral("0000-01-01"),
            QStringLiteral("0001-01-01 00:00:00"),
            QStringLiteral("9999-12-31T23:59:59+03:00"),
            QStringLiteral("2025-03-14T10:00:00 вчера"),
            QStringLiteral("2025-03-14 10:00:00 UTC"),
            QStringLiteral("٢٠٢٥-٠٣-١٤T10:00:00+03:00"),
            QStringLiteral("2025-03-14T１0:00:00+03:00"),
            QStringLiteral("2025-03-14T10:00:00+03:00:00"),
            // Hours a local clock skips or repeats (Berlin and New York in March).
            QStringLiteral("2025-03-30T02:30:00"),
            QStringLiteral("2025-03-30 02:30:00"),
            QStringLiteral("2025-03-09T02:30:00"),
            QStringLiteral("2025-10-26T02:30:00"),
            QStringLiteral("2025-03-30"),
            QStringLiteral("не дата"),
            QStringLiteral("2025-03"),
            QString(),
        };
        for (const QString &zone : zones) {
            // Every text runs in every zone. The line break is escaped in a copy used for the row
            // name, and the text under test keeps it.
            for (const QString &text : texts)
                QTest::addRow("%s '%s'", qPrintable(zone), qPrintable(QString(text).replace(u'\n', QStringLiteral("\\n"))))
                    << zone << text;
        }
    }
    void stored_texts_read_as_qt_reads_them()
    {
        QFETCH(QString, zone);
        QFETCH(QString, text);
        const test::EnvGuard tz("TZ", zone.toUtf8());
        compare_readers(text);
    }

    // Fractions of every length: each must round to the same millisecond.
    void every_fraction_rounds_as_qt_rounds()
    {
        const test::EnvGuard tz("TZ", QByteArray("Europe/Moscow"));
        for (int digits = 1; digits <= 9; ++digits) {
            qulonglong limit = 1;
            for (int i = 0; i < digits; ++i)
                limit *= 10;
            // Up to four digits every value is tried. Beyond that the step keeps each length to at
            // most 20000 values: nine digits give 1000000000 / 20000 + 1 = 50001, and the added
            // one makes the last digits vary.
            const qulonglong step = digits <= 4 ? 1 : limit / 20000 + 1;
            for (qulonglong value = 0; value < limit; value += step) {
                // Padding to the full width keeps leading zeros: value 5 with three digits is
                // .005, not .5.
                const QString fraction = QStringLiteral("%1").arg(value, digits, 10, QLatin1Char('0'));
                compare_readers(QStringLiteral("2025-03-14T10:00:00.") + fraction + QStringLiteral("+03:00"));
                // The last second of the day shows whether a fraction that rounds up past .999 is
                // carried, or held back, as Qt does it.
                compare_readers(QStringLiteral("2025-03-14 23:59:59.") + fraction);
                // Stops at the first mismatch instead of reporting thousands of them.
                if (QTest::currentTestFailed())
                    return;
            }
        }
        // The fractions on a half millisecond, where rounding decides.
        for (int ms = 0; ms < 1000; ++ms) {
            compare_readers(QStringLiteral("2025-03-14 10:00:00.%1500").arg(ms, 3, 10, QLatin1Char('0')));
            compare_readers(QStringLiteral("2025-03-14 10:00:00.%15").arg(ms, 3, 10, QLatin1Char('0')));
            if (QTest::currentTestFailed())
                return;
        }
    }

    // Every hour, minute and offset of the stored form.
    void every_clock_time_and_offset_reads_as_qt_reads_it()
    {
        // Berlin's clock jumps from 02:00 to 03:00 on 2025-03-30, the date used below, so the
        // texts without an offset also cover the skipped hour.
        const test::EnvGuard tz("TZ", QByteArray("Europe/Berlin"));
        for (int hour = 0; hour < 24; ++hour) {
            for (int minute = 0; minute < 60; minute += 7) {
                // Offsets run in minutes from -14:00 in steps of 45, which passes from -00:30 to
                // +00:15 and ends at +13:45. Zero is not among them; the table of texts above has
                // it.
                for (int offset = -14 * 60; offset <= 14 * 60; offset += 45) {
                    // The sign is taken from the whole offset, because -30 / 60 is 0 and the hour
                    // alone would lose it. With qAbs below, -30 is written as -00:30.
                    const QChar sign = offset < 0 ? QLatin1Char('-') : QLatin1Char('+');
                    // The seconds repeat the minute, so they vary without another loop.
                    const QString text = QStringLiteral("2025-03-30T%1:%2:%3%4%5:%6")
                                             .arg(hour, 2, 10, QLatin1Char('0'))
                                             .arg(minute, 2, 10, QLatin1Char('0'))
                                             .arg(minute % 60, 2, 10, QLatin1Char('0'))
                                             .arg(sign)
                                             .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
                                             .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
                    compare_readers(text);
                    if (QTest::currentTestFailed())
                        return;
                }
                // Forms without an offset stand outside the offset loop, once with a space and
                // once with a T.
                compare_readers(QStringLiteral("2025-03-30 %1:%2:00")
                                    .arg(hour, 2, 10, QLatin1Char('0'))
                                    .arg(minute, 2, 10, QLatin1Char('0')));
                compare_readers(QStringLiteral("2025-03-30T%1:%2:00")
                                    .arg(hour, 2, 10, QLatin1Char('0'))
                                    .arg(minute, 2, 10, QLatin1Char('0')));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestAwareDateTime)
#include "tst_aware_datetime.moc"
