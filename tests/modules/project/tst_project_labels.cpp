/*
 * Checks how short project labels are made from tender data: customer, city, subject and number
 * become a sticker caption and a list row. The first tables feed plain strings to the single
 * inference steps. Later tables pass whole project maps together with a LabelOverrides value,
 * which pins the order in which manual names, aliases and inferred text win. The last case uses
 * the forms without that argument, which read what the settings functions stored, so its steps
 * build on one another and depend on init() having cleared the settings first.
 */
#include "modules/core/local_settings.h"
#include "modules/project/project_labels.h"
#include "modules/project/project_records.h"
#include "test_support.h"

#include <QTest>

using namespace vy;

namespace {

// All five keys are inserted even when an argument is a null QString, so a row can test a present
// but empty field. The "nothing" row of labelBase_data() uses an empty map instead and covers
// missing keys.
QVariantMap project(const QString &number, const QString &inn, const QString &customer, const QString &city,
    const QString &name = QString())
{
    QVariantMap m;
    m.insert(QStringLiteral("number"), number);
    m.insert(QStringLiteral("inn"), inn);
    m.insert(QStringLiteral("customer_name"), customer);
    m.insert(QStringLiteral("city"), city);
    m.insert(QStringLiteral("name"), name);
    return m;
}

} // namespace

class TestProjectLabels : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. Without it, names and
    // aliases stored by readsSettingsForRecordsAndMaps() could change the result of another run.
    void init() { test::clear_settings(); }

    void customerLabel_data()
    {
        QTest::addColumn<QString>("customer");
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("expected");

        // Only the surname remains: the words before ИМЕНИ, the initials and the department after
        // the surname all go, and the capitals become normal case.
        QTest::newRow("surname after ИМЕНИ, city forms are noise")
            << QStringLiteral("ГБУЗ «ГОРОДСКАЯ КЛИНИЧЕСКАЯ БОЛЬНИЦА № 67 ИМЕНИ Л.А. ВОРОХОБОВА ДЕПАРТАМЕНТА "
                              "ЗДРАВООХРАНЕНИЯ ГОРОДА МОСКВЫ»")
            << QStringLiteral("Москва") << QStringLiteral("Ворохобова");
        // ФГБУ is dropped as a legal form, but НМИЦ stays in front of the surname, unlike the
        // hospital words in the row above.
        QTest::newRow("kept abbreviation before the surname")
            << QStringLiteral("ФГБУ НМИЦ им. Алмазова") << QString() << QStringLiteral("НМИЦ Алмазова");
        QTest::newRow("numbered hospital") << QStringLiteral("ГКБ 15") << QString() << QStringLiteral("ГКБ №15");
        QTest::newRow("numbered children's hospital, lower case")
            << QStringLiteral("дгкб 9") << QString() << QStringLiteral("ДГКБ №9");
        QTest::newRow("legal form dropped") << QStringLiteral("ООО Ромашка") << QString() << QStringLiteral("Ромашка");
        QTest::newRow("hanging hyphen is no word")
            << QStringLiteral("ООО - Ромашка") << QString() << QStringLiteral("Ромашка");
        // The hyphenated word counts as one word, so only its first letter stays capital:
        // "Ромашка-плюс", not "Ромашка-Плюс".
        QTest::newRow("capitals above four letters are capitalised")
            << QStringLiteral("ООО «РОМАШКА-ПЛЮС»") << QString() << QStringLiteral("Ромашка-плюс");
        // The two-letter ИП stays and takes one of the two places; the surname takes the other,
        // and the given name and patronymic fall away.
        QTest::newRow("surname among the first two")
            << QStringLiteral("ИП Иванов Иван Иванович") << QString() << QStringLiteral("ИП Иванов");
        QTest::newRow("agency") << QStringLiteral("Федеральное медико-биологическое агентство") << QString()
                                << QStringLiteral("ФМБА");
        QTest::newRow("tuberculosis") << QStringLiteral("ГБУЗ Туберкулезная больница") << QString()
                                      << QStringLiteral("Туберкулез");
        // The result is spelled with е although the input has Ё, so both spellings of the word end
        // in the same label.
        QTest::newRow("tuberculosis with ё, in capitals")
            << QStringLiteral("ГБУЗ ПРОТИВО ТУБЕРКУЛЁЗНЫЙ ДИСПАНСЕР") << QString() << QStringLiteral("Туберкулез");
        // "Кировского" loses its ending to give "Киров" and then takes о. "Советского" below gives
        // "Совет" and takes none, so the о depends on the stem.
        QTest::newRow("court, stem takes о")
            << QStringLiteral("Арбитражный суд Кировского района") << QString() << QStringLiteral("Суд Кирово");
        QTest::newRow("court in capitals")
            << QStringLiteral("ЛЕНИНСКИЙ РАЙОННЫЙ СУД ЛЕНИНСКОГО РАЙОНА") << QString() << QStringLiteral("Суд Ленино");
        QTest::newRow("court, stem without о")
            << QStringLiteral("Мировой судья Советского района") << QString() << QStringLiteral("Суд Совет");
        // "суд" inside "государственное" does not make a hospital a court.
        QTest::newRow("state hospital of a district is no court")
            << QStringLiteral("Государственное бюджетное учреждение здравоохранения Кировского района") << QString()
            << QStringLiteral("Кировского");
        // Every word is noise once the city is known, and the result is empty.
        // resolve_project_label_base() needs that empty result to move on to the city.
        QTest::newRow("nothing informative")
            << QStringLiteral("Администрация города Москвы") << QStringLiteral("Москва") << QString();
        // The city is passed as "Москва" but stands in the text as "Москве", so comparing whole
        // words for equality would leave it in the label.
        QTest::newRow("inflected city is noise")
            << QStringLiteral("Поликлиника в Москве") << QStringLiteral("Москва") << QStringLiteral("Поликлиника");
        QTest::newRow("blank") << QStringLiteral("   ") << QString() << QString();
    }

    void customerLabel()
    {
        QFETCH(QString, customer);
        QFETCH(QString, city);
        QFETCH(QString, expected);
        // QCOMPARE treats null and empty strings as equal, so the rows that expect QString() don't
        // fix which of the two is returned.
        QCOMPARE(infer_customer_namespace(customer, city), expected);
    }

    void subject_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // Besides the cuts at both ends, "медицинских изделий" turns into the nominative. That
        // isn't done for all words: "Перчаток" and "Бумаги офисной" below keep the case they had.
        QTest::newRow("procedure phrase and customer cut")
            << QStringLiteral("Электронный аукцион на поставку медицинских изделий для нужд ГБУЗ")
            << QStringLiteral("Медицинские изделия");
        QTest::newRow("consumables") << QStringLiteral("Поставка расходных материалов")
                                     << QStringLiteral("Расходные материалы");
        QTest::newRow("after the colon, first part")
            << QStringLiteral("Поставка: картриджи; тонер") << QStringLiteral("Картриджи");
        // Four words are left after the procedure phrase: бумаги, офисной, А4, белой. That is more
        // than three, so just the first two are kept.
        QTest::newRow("quotation, first two of more than three")
            << QStringLiteral("Запрос котировок на поставку бумаги офисной А4 белой")
            << QStringLiteral("Бумаги офисной");
        // Three words are left once "ВЫПОЛНЕНИЕ" is gone, so none is cut. The short "ПО" keeps its
        // capitals while the longer words are recased.
        QTest::newRow("capitals, quotes, spaces before marks")
            << QStringLiteral("  АУКЦИОН НА  «ВЫПОЛНЕНИЕ РАБОТ ПО РЕМОНТУ» , ") << QStringLiteral("Работ ПО Ремонту");
        QTest::newRow("cut at department")
            << QStringLiteral("Поставка перчаток департамента здравоохранения") << QStringLiteral("Перчаток");
        // The text before the first bar is blank and is skipped; the first part with content gives
        // the subject.
        QTest::newRow("vertical bar") << QStringLiteral(" | шприцы | иглы") << QStringLiteral("Шприцы");
        QTest::newRow("empty") << QString() << QString();
        // The lead word is removed even when nothing follows it, so the result is empty and not
        // "Поставка".
        QTest::newRow("only the lead word") << QStringLiteral("Поставка") << QString();
    }

    void subject()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(infer_subject_namespace(name), expected);
    }

    void tail_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("long number") << QStringLiteral("0373200000125000123") << QStringLiteral("0123");
        // Digits are collected before the tail is taken: "123456" gives "3456", where the last
        // four characters of the input would be "4/56".
        QTest::newRow("digits among others") << QStringLiteral("№ 12-34/56") << QStringLiteral("3456");
        // A short number is returned as it is, without leading zeros.
        QTest::newRow("fewer than four") << QStringLiteral("A-12") << QStringLiteral("12");
        QTest::newRow("no digits") << QStringLiteral("без номера") << QString();
    }

    void tail()
    {
        QFETCH(QString, number);
        QFETCH(QString, expected);
        QCOMPARE(extract_purchase_tail(number), expected);
    }

    void labelBase_data()
    {
        QTest::addColumn<QVariantMap>("project");
        QTest::addColumn<bool>("replace");
        QTest::addColumn<QString>("expected");

        // The taxpayer number has an alias in labelBase() but the project number has no manual
        // name, so the two rows using this map differ in the replace flag alone.
        const QVariantMap hospital = project(QStringLiteral("0373200000125000123"), QStringLiteral("7701234567"),
            QStringLiteral("ФГБУ НМИЦ им. Алмазова"), QStringLiteral("Санкт-Петербург"));
        // The taxpayer number matches the alias and replacing is on, so this row shows that the
        // manual label ranks higher. The blanks around the number must not prevent the match.
        QTest::newRow("manual label wins over the alias") << project(QStringLiteral(" 0373200000125000999 "),
            QStringLiteral("7701234567"), QStringLiteral("ООО Ромашка"), QString())
                                                          << true << QStringLiteral("Моя больница");
        QTest::newRow("alias wins when it replaces") << hospital << true << QStringLiteral("Алмазовский центр");
        QTest::newRow("alias ignored when it does not") << hospital << false << QStringLiteral("НМИЦ Алмазова");
        QTest::newRow("taxpayer number read by its digits")
            << project(QString(), QStringLiteral(" 77-0123 4567 "), QStringLiteral("ООО Ромашка"), QString()) << true
            << QStringLiteral("Алмазовский центр");
        QTest::newRow("city when the customer says nothing")
            << project(QString(), QString(), QStringLiteral("Администрация города Москвы"), QStringLiteral(" Москва "))
            << false << QStringLiteral("Москва");
        // With a blank customer and no city, the title goes through the customer rules: "ГКБ 15
        // закупка" gives "ГКБ №15".
        QTest::newRow("title inferred") << project(
            QString(), QString(), QStringLiteral("  "), QString(), QStringLiteral("ГКБ 15 закупка"))
                                        << false << QStringLiteral("ГКБ №15");
        // "Администрация" is noise to the inference, so the last resort is the title itself,
        // trimmed.
        QTest::newRow("title as it is") << project(
            QString(), QString(), QString(), QString(), QStringLiteral(" Администрация "))
                                        << false << QStringLiteral("Администрация");
        QTest::newRow("nothing") << QVariantMap() << false << QString();
    }

    void labelBase()
    {
        QFETCH(QVariantMap, project);
        QFETCH(bool, replace);
        QFETCH(QString, expected);
        // One set of overrides serves all rows. A row escapes them by having another number and
        // another or no taxpayer number.
        LabelOverrides o;
        o.display_names_by_number.insert(QStringLiteral("0373200000125000999"), QStringLiteral("Моя больница"));
        o.aliases_by_inn.insert(QStringLiteral("7701234567"), QStringLiteral("Алмазовский центр"));
        o.replace_city_with_alias = replace;
        QCOMPARE(resolve_project_label_base(project, o), expected);
    }

    void captionAndListRow_data()
    {
        QTest::addColumn<QVariantMap>("project");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("row");

        QTest::newRow("all parts") << project(QStringLiteral("0373200000125000123"), QString(),
            QStringLiteral("ООО Ромашка"), QStringLiteral("Казань"), QStringLiteral("Поставка расходных материалов"))
                                   << QStringLiteral("Ромашка_0123")
                                   << QStringLiteral("0373200000125000123 — Казань — Ромашка — Расходные материалы");
        // The label base fell back to the city: the row shows it once.
        QTest::newRow("base equal to the city")
            << project(QStringLiteral("0373200000125000124"), QString(), QStringLiteral("Администрация города Москвы"),
                   QStringLiteral("Москва"), QStringLiteral("Поставка: картриджи"))
            << QStringLiteral("Москва_0124") << QStringLiteral("0373200000125000124 — Москва — Картриджи");
        // Without digits there is no tail, and the caption drops the underscore too. The empty
        // city and subject leave no stray dashes in the row.
        QTest::newRow("no digits in the number")
            << project(QStringLiteral("б/н"), QString(), QStringLiteral("ООО Ромашка"), QString())
            << QStringLiteral("Ромашка") << QStringLiteral("б/н — Ромашка");
        QTest::newRow("tail only") << project(QStringLiteral("42"), QString(), QString(), QString())
                                   << QStringLiteral("42") << QStringLiteral("42");
    }

    void captionAndListRow()
    {
        QFETCH(QVariantMap, project);
        QFETCH(QString, caption);
        QFETCH(QString, row);
        // Empty overrides are passed explicitly, so both results come from the project's own
        // fields.
        const LabelOverrides none;
        QCOMPARE(build_project_sticker_caption(project, none), caption);
        QCOMPARE(build_project_list_row(project, none), row);
    }

    void listRowComparesCityWithoutCase()
    {
        // The manual name "МОСКВА" equals the city "москва" apart from case, so the row shows the
        // place once, in the city's spelling. The subject override replaces the inferred "x".
        LabelOverrides o;
        o.display_names_by_number.insert(QStringLiteral("1"), QStringLiteral("МОСКВА"));
        o.subject_display_names_by_number.insert(QStringLiteral("1"), QStringLiteral("Бумага"));
        QCOMPARE(
            build_project_list_row(
                project(QStringLiteral("1"), QString(), QString(), QStringLiteral("москва"), QStringLiteral("x")), o),
            QStringLiteral("1 — москва — Бумага"));
    }

    // The forms without overrides read the user's settings; a Project and a
    // map with the same fields give the same labels.
    void readsSettingsForRecordsAndMaps()
    {
        Project p;
        p.number = QStringLiteral("0373200000125000777");
        p.inn = QStringLiteral("7701234567");
        p.customer_name = QStringLiteral("ООО Ромашка");
        p.city = QStringLiteral("Тула");
        p.name = QStringLiteral("Поставка расходных материалов");
        const QVariantMap map = project(p.number, p.inn, p.customer_name, p.city, p.name);

        QCOMPARE(resolve_project_label_base(p), QStringLiteral("Ромашка"));
        // An alias alone changes nothing; it takes effect when the replace flag is set two steps
        // later.
        set_project_aliases_by_inn({ { QStringLiteral("7701234567"), QStringLiteral("Цветы") } });
        QCOMPARE(resolve_project_label_base(p), QStringLiteral("Ромашка"));
        set_replace_city_with_alias(true);
        QCOMPARE(resolve_project_label_base(p), QStringLiteral("Цветы"));
        // The alias and the flag are still in force here, so the caption below also proves that a
        // manual name outranks them.
        set_project_display_name(p.number, QStringLiteral("Ручная"));
        set_project_subject_display_name(p.number, QStringLiteral("Свой предмет"));

        const auto parts = sticker_label_parts(p);
        QCOMPARE(parts.first, QStringLiteral("Ручная"));
        QCOMPARE(parts.second, QStringLiteral("0777"));
        QCOMPARE(sticker_label_parts(map), parts);
        QCOMPARE(build_project_sticker_caption(p), QStringLiteral("Ручная_0777"));
        const QString row = QStringLiteral("0373200000125000777 — Тула — Ручная — Свой предмет");
        QCOMPARE(build_project_list_row(p), row);
        QCOMPARE(build_project_list_row(map), row);
    }
};

QTEST_GUILESS_MAIN(TestProjectLabels)
#include "tst_project_labels.moc"
