/*
 * Checks the rules for the organisation's tax number (INN) and for the administrator's password as
 * tables of inputs and expected results. Qt Test calls a function's _data slot first and then runs
 * the function once per row, fetching the columns by name. The expected texts are the exact
 * messages shown to the user, so a change of wording in the validators has to be made here too.
 * The functions under test are called directly with plain values, so the rows do not depend on
 * each other.
 */
#include "modules/auth/account_validators.h"

#include <QtTest>

using vy::InnCheck;

class TestAccountValidators : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void innLabel();
    void inn_data();
    void inn();
    void passwordPolicy_data();
    void passwordPolicy();
};

void TestAccountValidators::innLabel()
{
    // The asterisk marks a required field; the optional one says so in words.
    QCOMPARE(vy::inn_label(true), QStringLiteral("ИНН*"));
    QCOMPARE(vy::inn_label(false), QStringLiteral("ИНН (опционально)"));
}

void TestAccountValidators::inn_data()
{
    QTest::addColumn<QString>("inn");
    QTest::addColumn<bool>("required");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");

    // One message covers a wrong length and wrong characters alike; an empty required field has
    // its own.
    const QString format = QStringLiteral("ИНН должен содержать 10 или 12 цифр");
    QTest::newRow("10 digits") << "7707083893" << true << true << QString();
    QTest::newRow("12 digits") << "500100732259" << true << true << QString();
    QTest::newRow("padded with blanks") << "  7707083893 " << true << true << QString();
    // Optional means that the field may be empty, not that it may be wrong: 11 digits fail
    // although required is false.
    QTest::newRow("11 digits") << "77070838931" << false << false << format;
    QTest::newRow("9 digits") << "770708389" << true << false << format;
    QTest::newRow("13 digits") << "5001007322591" << true << false << format;
    QTest::newRow("10 characters with a letter") << "77070838a3" << true << false << format;
    QTest::newRow("Cyrillic letter") << "770708389Б" << false << false << format;
    // Blanks are cut at the ends only. The one inside stays and makes the text 11 characters, not
    // all of them digits.
    QTest::newRow("inner blank") << "77070 83893" << true << false << format;
    QTest::newRow("empty, required") << "" << true << false << QStringLiteral("ИНН обязателен");
    QTest::newRow("blanks, required") << "   " << true << false << QStringLiteral("ИНН обязателен");
    QTest::newRow("empty, optional") << "" << false << true << QString();
    QTest::newRow("blanks, optional") << "  " << false << true << QString();
}

void TestAccountValidators::inn()
{
    QFETCH(QString, inn);
    QFETCH(bool, required);
    QFETCH(bool, ok);
    QFETCH(QString, message);

    const InnCheck check = vy::validate_inn(inn, required);
    QCOMPARE(check.ok, ok);
    // A passing check must carry no message at all, which is not the same as an empty one; the
    // message column is ignored for such rows.
    QCOMPARE(check.message, ok ? std::nullopt : std::optional<QString>(message));
}

void TestAccountValidators::passwordPolicy_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("errors");

    // The errors are compared as a list, so their order counts: length, then letter, then digit,
    // as the empty password shows with all three.
    const QString length = QStringLiteral("Пароль должен быть не короче 10 символов");
    const QString letter = QStringLiteral("Пароль должен содержать хотя бы одну букву");
    const QString digit = QStringLiteral("Пароль должен содержать хотя бы одну цифру");

    QTest::newRow("passes") << "secret-2024" << QStringList();
    QTest::newRow("exactly ten") << "abcdefghi1" << QStringList();
    QTest::newRow("Cyrillic letters count") << "пароль2024" << QStringList();
    QTest::newRow("ten letters, no digit") << "abcdefghij" << QStringList { digit };
    QTest::newRow("five digits") << "12345" << QStringList { length, letter };
    QTest::newRow("nine with letters and digits") << "abcd12345" << QStringList { length };
    QTest::newRow("empty") << "" << QStringList { length, letter, digit };
    QTest::newRow("blanks and signs only") << "   !!!   ?" << QStringList { letter, digit };
    // Nine Cyrillic letters and a digit are ten characters, though twenty bytes.
    QTest::newRow("characters, not bytes") << "ёжикёжикё1" << QStringList();
    // Letters outside the basic plane count once each.
    QTest::newRow("astral letters") << QString::fromUcs4(U"𝐀𝐁𝐂𝐃1") << QStringList { length };
}

void TestAccountValidators::passwordPolicy()
{
    QFETCH(QString, password);
    QFETCH(QStringList, errors);
    QCOMPARE(vy::validate_password_policy(password), errors);
}

// The validators need no widgets, so the test runs without a display.
QTEST_GUILESS_MAIN(TestAccountValidators)
#include "tst_account_validators.moc"
