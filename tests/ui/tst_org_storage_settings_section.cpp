// The settings dialog's organisation storage section driven through its
// widgets: signed out and in, the fields from the server's settings and the
// saved configuration, input errors, the buttons; against the test cluster
// and the backend stand-in: test, set-up and bind of an empty schema, the
// saves of a member and an administrator, a refused and a failed save (each
// also with a load answering before the save), the cached password, and
// closing while work runs.

#include "app/app_context.h"
#include "modules/core/local_settings.h"
#include "app/org_db.h"
#include "binding_test_support.h"
#include "box_answerer.h"
#include "modules/auth/view/org_storage_form_widget.h"
#include "pg_test_support.h"
#include "ui/main_window.h"
#include "ui/org_storage_settings_section.h"

#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QSettings>

using vy::OrgStorageSettingsSection;
using vy::test::BackendSession;
using vy::test::BoxAnswerer;
using vy::test::PoolSafeLogCapture;
using vy::test::WindowKind;
using Json = nlohmann::ordered_json;

namespace {

const QString kMember = QStringLiteral("member@example.ru");
const QString kAdmin = QStringLiteral("admin@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");
// Both accounts are registered in init() under one organisation name, so this id serves the member
// and the administrator alike when a test looks up the saved configuration or the cached password.
const QString kOrgId = QStringLiteral("1"); // the stand-in's first organisation
// Each backslash is doubled for C++: the value typed and compared is \\srv\tenders.
const QString kShare = QStringLiteral("\\\\srv\\tenders");
const QString kStoragePath = QStringLiteral("/api/v1/org/storage-config");

// The search goes through nested widgets by object name. The warning names the widget before a
// caller uses the null result, so a changed object name can be traced from the test log.
template <class T> T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// Labels are tried first, then line edits. The "<missing>" marker keeps an absent widget apart
// from an empty one; otherwise a comparison with QString() would pass when the widget is gone.
QString text_of(QWidget *parent, const char *name)
{
    if (auto *label = parent->findChild<QLabel *>(QString::fromLatin1(name)))
        return label->text();
    if (auto *edit = parent->findChild<QLineEdit *>(QString::fromLatin1(name)))
        return edit->text();
    return QStringLiteral("<missing>");
}

// As typed: textEdited fires, so the section recomputes its buttons.
void retype(QWidget *parent, const char *name, const QString &text)
{
    QLineEdit *edit = child<QLineEdit>(parent, name);
    edit->setFocus();
    edit->selectAll();
    // Deleting the selection is what empties the field: with an empty text keyClicks sends
    // nothing, and the old value would stay.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// "test:init:save" enabled states.
QString buttons(QWidget *section)
{
    // The colons are not part of the result: "101" means test and save enabled, set-up disabled.
    // Tests also pick single digits, at(1) for set-up and at(2) for save, so the order must stay.
    return QStringLiteral("%1%2%3")
        .arg(int(child<QPushButton>(section, "storageTestButton")->isEnabled()))
        .arg(int(child<QPushButton>(section, "storageInitButton")->isEnabled()))
        .arg(int(child<QPushButton>(section, "storageExtraButton0")->isEnabled()));
}

Json storage_json(const QString &host, int port, const QString &dbname, const QString &user, bool has_password)
{
    Json body { { "host", host.toStdString() }, { "port", port }, { "dbname", dbname.toStdString() },
        { "user", user.toStdString() }, { "tender_share_path", kShare.toStdString() } };
    if (has_password)
        body["has_password"] = true;
    return body;
}

// Gives the raw bytes of the settings file, so a search for a password finds it under whatever key
// it was written. The QSettings object only supplies the file name.
QByteArray settings_file_text()
{
    return vy::test::read_file(QSettings(QStringLiteral("Vornaly"), QStringLiteral("Vornaly")).fileName());
}

// The hint expected for missing tables, compared character for character: the tables a and b give
// "(нет таблиц: a, b)" inside the sentence.
QString schema_text(const QStringList &tables)
{
    return QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: %1). "
                          "Нажмите «Инициализировать базу».")
        .arg(tables.join(QStringLiteral(", ")));
}

} // namespace

class TestOrgStorageSettingsSection : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    // Members are constructed in declaration order and destroyed in reverse, so these three
    // variables are in place before m_backend is constructed and are restored only after it is
    // gone.
    vy::test::EnvGuard m_allowLocal { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    vy::test::EnvGuard m_buildMode { "VY_ENV", std::nullopt };
    vy::test::EnvGuard m_noEnvPassword { "VY_ORG_DB_PASSWORD", std::nullopt };
    BackendSession m_backend;

    // The cast is not checked at run time: it relies on the server window's context being a
    // vy::AppContext.
    vy::AppContext &context() { return static_cast<vy::AppContext &>(m_env.context(WindowKind::Server)); }

    // The section has no parent, so the test owns it and decides when it is destroyed. It is shown
    // at once because the tests check isVisible() and keyboard focus, which a hidden widget would
    // fail.
    std::unique_ptr<OrgStorageSettingsSection> open_section()
    {
        auto section = std::make_unique<OrgStorageSettingsSection>(vy::get_auth_manager(), &context());
        section->resize(1100, 520);
        section->show();
        return section;
    }

    // Stands inside QVERIFY between starting background work and checking its outcome, so a pool
    // that does not come to rest fails the test at that step.
    static bool idle() { return vy::test::pool_idle(); }

    void fill(QWidget *s, const QString &host, const QString &port, const QString &db, const QString &user,
        const QString &password, const QString &share)
    {
        retype(s, "storageHostEdit", host);
        retype(s, "storagePortEdit", port);
        retype(s, "storageDbnameEdit", db);
        retype(s, "storageUserEdit", user);
        // A password saved on the server locks this field, and a disabled edit takes no keys. The
        // password argument is then passed over, so a test that relies on it must serve settings
        // without has_password.
        if (child<QLineEdit>(s, "storagePasswordEdit")->isEnabled())
            retype(s, "storagePasswordEdit", password);
        retype(s, "storageShareEdit", share);
    }

    bool sign_in(const QString &email)
    {
        // Lives until the sign-in returns, so a modal box opened on the way does not hold up the
        // test.
        vy::test::ModalAnswerer closer; // a window's storage message, if any
        return BackendSession::sign_in(email, kPassword);
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void signedOutThenIn();
    void fieldsFromServerAndSavedConfiguration_data();
    void fieldsFromServerAndSavedConfiguration();
    void inputErrors_data();
    void inputErrors();
    void buttonsFollowTheRules_data();
    void buttonsFollowTheRules();
    void storageErrorsFromTheSession_data();
    void storageErrorsFromTheSession();

    void missingTablesFromDetails_data();
    void missingTablesFromDetails();
    void refusalMessages_data();
    void refusalMessages();

    void emptySchemaIsSetUpAndBoundInOneBusySpell();
    void saves_data();
    void saves();
    void cachedPasswordIsUsedAndARefusedOneDropped();
    void closingWhileWorkRuns_data();
    void closingWhileWorkRuns();

    void screenshots();
};

void TestOrgStorageSettingsSection::init()
{
    // A save stores the settings in the stand-in's organisation: each test starts afresh.
    vy::stub::BackendStub &stub = m_backend.stub();
    stub.reset();
    // Both users name the same organisation, so settings saved by one belong to the other as well.
    // Only the second call passes a role, which is what separates the administrator's rows from
    // the member's.
    stub.add_user(kMember.toStdString(), kPassword.toStdString(), "Участник", "Рога и копыта");
    stub.add_user(kAdmin.toStdString(), kPassword.toStdString(), "Админ", "Рога и копыта", "admin");
}

void TestOrgStorageSettingsSection::cleanup()
{
    // Comes first, so that no worker still uses the session, the database or the settings while
    // the lines below take them away. The unbinding is repeated here because a test that fails
    // half way returns before its own clean-up.
    QVERIFY(idle());
    BackendSession::sign_out();
    context().unbind_org_db();
    context().clear_org_password_cache();
    m_backend.stub().clear_scripts();
    vy::test::clear_settings();
}

void TestOrgStorageSettingsSection::signedOutThenIn()
{
    // The server has complete settings from the start, yet the signed-out checks expect no form
    // and no enabled button: only the sign-in may bring them in.
    m_backend.serve_storage(
        storage_json(QStringLiteral("db.local"), 5432, QStringLiteral("vy"), QStringLiteral("vy_app"), true));
    auto section = open_section();
    QCOMPARE(child<QGroupBox>(section.get(), "orgStorageGroup")->title(), QStringLiteral("Хранилище организации"));
    QCOMPARE(text_of(section.get(), "storageStatusLabel"), QStringLiteral("Недоступно до авторизации."));
    QVERIFY(child<QLabel>(section.get(), "storageBlockLabel")->isVisible());
    QCOMPARE(text_of(section.get(), "storageBlockLabel"),
        QStringLiteral(
            "Хранилище организации не настроено. Попросите администратора настроить пути к БД и тендерной папке."));
    QVERIFY(!child<QWidget>(section.get(), "storageFormFields")->isVisible());
    QCOMPARE(buttons(section.get()), QStringLiteral("000"));

    // A sign-in while open: the dialog's slot refreshes, the storage answer fills.
    QVERIFY(sign_in(kAdmin));
    section->refresh_controls();
    QVERIFY(idle());
    QCOMPARE(text_of(section.get(), "storageStatusLabel"),
        QStringLiteral("Настройки хранилища используются для подключения к серверному режиму."));
    QVERIFY(!child<QLabel>(section.get(), "storageBlockLabel")->isVisible());
    QVERIFY(child<QWidget>(section.get(), "storageFormFields")->isVisible());
    QCOMPARE(text_of(section.get(), "storageHostEdit"), QStringLiteral("db.local"));
    // This hint is set by the arrival of the server's answer, so it shows that the host above came
    // from that answer.
    QCOMPARE(text_of(section.get(), "storageHintLabel"), QStringLiteral("Настройки обновлены."));
}

void TestOrgStorageSettingsSection::fieldsFromServerAndSavedConfiguration_data()
{
    QTest::addColumn<bool>("saved_locally");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("share");
    QTest::addColumn<bool>("password_locked");

    // The server's answer leaves out the share; a saved configuration fills it,
    // and a merged source carries no saved-password mark.
    QTest::newRow("server only") << false << "db.romashka.local"
                                 << "6432"
                                 << "" << true;
    QTest::newRow("merged with the saved configuration") << true << "db.romashka.local"
                                                         << "6432" << kShare << false;
}

void TestOrgStorageSettingsSection::fieldsFromServerAndSavedConfiguration()
{
    QFETCH(bool, saved_locally);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, share);
    QFETCH(bool, password_locked);

    Json server { { "host", "db.romashka.local" }, { "port", 6432 }, { "dbname", "tenders" }, { "user", "" },
        { "has_password", true } };
    m_backend.serve_storage(server);
    // Stored before the sign-in so that it is there when the server's answer is merged. The
    // server's values win: "old.local" and "old" must not show up in the fields, while the share,
    // which the answer lacks, is taken from here.
    if (saved_locally)
        vy::set_org_storage_config(kOrgId,
            vy::OrgStorageConfig { { "host", "old.local" }, { "dbname", "old" }, { "tender_share_path", kShare } });
    QVERIFY(sign_in(kAdmin));
    auto section = open_section();
    QWidget *s = section.get();
    QCOMPARE(text_of(s, "storageHostEdit"), host);
    QCOMPARE(text_of(s, "storagePortEdit"), port);
    QCOMPARE(text_of(s, "storageDbnameEdit"), QStringLiteral("tenders"));
    // The server sent an empty user and the saved configuration has none, so vy_app is the
    // section's fallback value.
    QCOMPARE(text_of(s, "storageUserEdit"), QStringLiteral("vy_app"));
    QCOMPARE(text_of(s, "storageShareEdit"), share);
    QCOMPARE(text_of(s, "storagePasswordEdit"), QString());
    QLineEdit *password = child<QLineEdit>(s, "storagePasswordEdit");
    QPushButton *change = child<QPushButton>(s, "storageChangePasswordButton");
    // The server reports a saved password in both rows, but only the unmerged one locks the field.
    // The change button and the state label must follow the same condition.
    QCOMPARE(!password->isEnabled(), password_locked);
    QCOMPARE(change->isVisible(), password_locked);
    QCOMPARE(text_of(s, "storagePasswordStateLabel"),
        password_locked ? QStringLiteral("Пароль сохранен на сервере") : QString());
    if (password_locked) {
        change->click();
        QVERIFY(password->isEnabled());
        QVERIFY(!change->isVisible());
        QCOMPARE(text_of(s, "storagePasswordStateLabel"), QString());
        // A widget gets focus only once its window is active, which can take a few turns of the
        // event loop, hence the retrying check.
        QTRY_VERIFY(password->hasFocus());
    }
}

void TestOrgStorageSettingsSection::inputErrors_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("share");
    QTest::addColumn<QString>("box");

    // The boxes are written as "title|text", the form in which BoxAnswerer records them. Saving
    // needs every field, while testing a connection needs only the address and the user, so the
    // two actions report different texts.
    const QString fill_all
        = QStringLiteral("Ошибка|Заполните хост, порт, базу данных, пользователя и путь к тендерной папке");
    const QString need_address = QStringLiteral("Ошибка|Укажите хост, порт и базу данных для подключения");
    // The letter reaches the field as typed, so the number check has to happen when saving.
    QTest::newRow("save, port with letters") << "save"
                                             << "db"
                                             << "54x"
                                             << "u" << kShare << "Ошибка|Порт должен быть числом";
    // 65536 is one above the highest port and the 0 of the next row is one below the lowest, so
    // the two rows pin both ends of the range 1..65535.
    QTest::newRow("save, port above range") << "save"
                                            << "db"
                                            << "65536"
                                            << "u" << kShare << "Ошибка|Порт должен быть в диапазоне 1..65535";
    QTest::newRow("save, port zero") << "save"
                                     << "db"
                                     << "0"
                                     << "u" << kShare << "Ошибка|Порт должен быть в диапазоне 1..65535";
    // The port is empty here as well as the share. The expected box asks for all fields instead of
    // complaining about the number, so empty fields are reported before the port is parsed.
    QTest::newRow("save, no share") << "save"
                                    << "db"
                                    << ""
                                    << "u"
                                    << "" << fill_all;
    QTest::newRow("save, no host") << "save"
                                   << ""
                                   << "5432"
                                   << "u" << kShare << fill_all;
    QTest::newRow("test, no host") << "test"
                                   << ""
                                   << "5432"
                                   << "u" << kShare << need_address;
    // A port out of range gets the range message when saving, but when testing it counts as an
    // unusable address and gets the same box as a missing host.
    QTest::newRow("test, port above range") << "test"
                                            << "db"
                                            << "99999"
                                            << "u" << kShare << need_address;
    QTest::newRow("test, no user") << "test"
                                   << "db"
                                   << "5432"
                                   << "" << kShare << "Ошибка|Укажите пользователя PostgreSQL";
}

void TestOrgStorageSettingsSection::inputErrors()
{
    QFETCH(QString, action);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, user);
    QFETCH(QString, share);
    QFETCH(QString, box);

    QVERIFY(sign_in(kAdmin));
    auto section = open_section();
    QVERIFY(idle());
    fill(section.get(), host, port, QStringLiteral("tenders"), user, QStringLiteral("pw"), share);
    BoxAnswerer boxes;
    // The methods are called directly because bad input can disable the buttons: in
    // buttonsFollowTheRules a port of 70000 gives "000", and a click on a disabled button would do
    // nothing.
    if (action == QLatin1String("save"))
        section->save();
    else
        section->test_connection();
    // The box is shown from within the call, so it can be compared without waiting, and the
    // section must not have become busy for it.
    QCOMPARE(boxes.seen, QStringList { box });
    QVERIFY(!section->is_busy());
    QCOMPARE(vy::get_org_storage_config(kOrgId), std::nullopt);
    // Rejected input must leave no trace: nothing is stored locally and nothing is sent. Requests
    // to this path are filtered by method because loading the settings uses the same path.
    for (const auto &r : m_backend.stub().requests_to(kStoragePath.toStdString()))
        QVERIFY(r.method != "PUT");
}

void TestOrgStorageSettingsSection::buttonsFollowTheRules_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("server_configured");
    QTest::addColumn<QString>("edit_field");
    QTest::addColumn<QString>("edit_text");
    // The set-up digit is 0 in every row because no missing tables have been reported. Its enabled
    // state is covered by storageErrorsFromTheSession and by the empty schema test.
    QTest::addColumn<QString>("expected"); // test, init, save

    QTest::newRow("admin, unchanged") << kAdmin << true << ""
                                      << ""
                                      << "100";
    QTest::newRow("admin, host changed") << kAdmin << true << "storageHostEdit"
                                         << "other.local"
                                         << "101";
    // retype() clears the field and types the loaded value again. Save goes off once more, so the
    // button depends on the difference from the loaded settings, not on whether a key was pressed.
    QTest::newRow("admin, changed back") << kAdmin << true << "storageHostEdit"
                                         << "db.local"
                                         << "100";
    // A typed password alone does not count as a change to save, although the connection can be
    // tested with it.
    QTest::newRow("admin, password typed only") << kAdmin << true << "storagePasswordEdit"
                                                << "x"
                                                << "100";
    // An unusable port turns off save even though the field differs from the loaded 5432, and
    // testing goes off with it.
    QTest::newRow("admin, port out of range") << kAdmin << true << "storagePortEdit"
                                              << "70000"
                                              << "000";
    QTest::newRow("admin, server not configured") << kAdmin << false << "storageHostEdit"
                                                  << "db.local"
                                                  << "101";
    QTest::newRow("member, unchanged") << kMember << true << ""
                                       << ""
                                       << "000";
    // A member may save a change but not test the connection, so only the last digit is set. The
    // share typed here is \\x\y.
    QTest::newRow("member, share changed") << kMember << true << "storageShareEdit"
                                           << "\\\\x\\y"
                                           << "001";
}

void TestOrgStorageSettingsSection::buttonsFollowTheRules()
{
    QFETCH(QString, email);
    QFETCH(bool, server_configured);
    QFETCH(QString, edit_field);
    QFETCH(QString, edit_text);
    QFETCH(QString, expected);

    // Served without has_password, so the password field is open and the row that types into it
    // can do so.
    Json server = storage_json(QStringLiteral("db.local"), 5432, QStringLiteral("vy"), QStringLiteral("vy_app"), false);
    if (!server_configured)
        server.erase("tender_share_path");
    m_backend.serve_storage(server);
    QVERIFY(sign_in(email));
    auto section = open_section();
    // The share was erased from the server's answer above, and the form must be complete before
    // save can be enabled, so it is typed in first.
    if (!server_configured)
        retype(section.get(), "storageShareEdit", kShare);
    if (!edit_field.isEmpty())
        retype(section.get(), edit_field.toLatin1().constData(), edit_text);
    QCOMPARE(buttons(section.get()), expected);
}

void TestOrgStorageSettingsSection::storageErrorsFromTheSession_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("schema_missing");
    QTest::addColumn<QString>("hint");

    QTest::addColumn<QStringList>("tables");
    // The mark takes the names; the hint then shows the message as received.
    QTest::newRow("missing tables") << " Missing tables: org.notes, , org.projects " << true
                                    << " Missing tables: org.notes, , org.projects "
                                    << QStringList { "org.notes", "org.projects" };
    QTest::newRow("lower case prefix") << "missing tables: a" << true << "missing tables: a" << QStringList { "a" };
    QTest::newRow("other error") << "Сервер недоступен" << false << "Сервер недоступен" << QStringList();
    // The same text leads to a local bind in the refused rows of saves(). Here no save is waiting,
    // so it must remain an ordinary hint.
    QTest::newRow("refusal without a pending save")
        << "Доступ запрещён." << false << "Доступ запрещён." << QStringList();
}

void TestOrgStorageSettingsSection::storageErrorsFromTheSession()
{
    QFETCH(QString, message);
    QFETCH(bool, schema_missing);
    QFETCH(QString, hint);
    QFETCH(QStringList, tables);

    QVERIFY(sign_in(kAdmin));
    auto section = open_section();
    QVERIFY(idle());
    // A complete address and user leave the missing-tables mark as the only thing that decides the
    // set-up button below.
    fill(section.get(), QStringLiteral("db"), QStringLiteral("5432"), QStringLiteral("vy"), QStringLiteral("u"),
        QString(), kShare);
    // The signal is emitted from the test's own thread, so the section has handled it by the time
    // the next line runs and no wait is needed.
    Q_EMIT vy::get_auth_manager().org_storage_error(message);
    QCOMPARE(section->is_schema_missing(), schema_missing);
    QCOMPARE(section->hint(), hint);
    QCOMPARE(section->missing_tables(), tables);
    QCOMPARE(buttons(section.get()).at(1), schema_missing ? QLatin1Char('1') : QLatin1Char('0'));
    QVERIFY(!context().is_org_connected());
}

void TestOrgStorageSettingsSection::missingTablesFromDetails_data()
{
    QTest::addColumn<QString>("details");
    QTest::addColumn<QStringList>("tables");
    QTest::newRow("listed") << "Missing tables: org.notes, org.projects" << QStringList { "org.notes", "org.projects" };
    // The marker may stand after other text. What follows it, " a ,, b ", is split at the commas
    // and trimmed, and the empty piece between them is dropped, leaving a and b.
    QTest::newRow("after a state code") << "[42P01] Missing tables: a ,, b " << QStringList { "a", "b" };
    QTest::newRow("no marker") << "relation does not exist" << QStringList();
    QTest::newRow("marker, no names") << "Missing tables:" << QStringList();
}

void TestOrgStorageSettingsSection::missingTablesFromDetails()
{
    QFETCH(QString, details);
    QFETCH(QStringList, tables);
    QCOMPARE(OrgStorageSettingsSection::extract_missing_tables(details), tables);
}

void TestOrgStorageSettingsSection::refusalMessages_data()
{
    // Refusals are recognised by their text alone. The answer matters in saves(): a refusal falls
    // back to the local configuration and binds it, while any other error only shows a hint. A
    // server error or an empty message must therefore not match.
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("refusal");
    QTest::newRow("backend text with yo") << "Доступ запрещён." << true;
    QTest::newRow("status code") << "HTTP 403" << true;
    QTest::newRow("forbidden, any case") << "FORBIDDEN" << true;
    QTest::newRow("permission") << "permission denied" << true;
    QTest::newRow("not enough rights") << "Недостаточно прав" << true;
    QTest::newRow("only admins") << "Only admins can change storage settings" << true;
    QTest::newRow("server error") << "Ошибка запроса. Попробуйте позже." << false;
    QTest::newRow("empty") << "" << false;
}

void TestOrgStorageSettingsSection::refusalMessages()
{
    QFETCH(QString, message);
    QFETCH(bool, refusal);
    QCOMPARE(OrgStorageSettingsSection::is_server_save_forbidden(message), refusal);
}

// --- against the test cluster -------------------------------------------------------

void TestOrgStorageSettingsSection::emptySchemaIsSetUpAndBoundInOneBusySpell()
{
    VY_REQUIRE_PG(pg);
    const vy::test::PgSchemaOwner owner(pg, QStringLiteral("sets"));
    // Points the organisation code at this test's own empty schema. It is declared after the
    // owner, so the variable is restored before the owner is destroyed.
    const vy::test::EnvGuard schema("VY_ORG_SCHEMA", owner.schema().toUtf8());
    auto window = m_env.window(WindowKind::Server); // connected to the session before the section
    QVERIFY(sign_in(kAdmin));
    // Capture starts after the sign-in, so the bind counts below cover only what the section
    // starts.
    PoolSafeLogCapture log;
    auto section = open_section();
    QVERIFY(idle());
    QWidget *s = section.get();
    fill(s, pg.host, QString::number(pg.port), pg.database, owner.role(), owner.password(), kShare);

    BoxAnswerer boxes;
    QSignalSpy busy(section.get(), &OrgStorageSettingsSection::busy_changed);
    child<QPushButton>(s, "storageTestButton")->click();
    // The click returns while the work runs in the background. The hint, the disabled buttons and
    // the disabled form are in place at once, so a second action cannot be started meanwhile.
    QCOMPARE(section->hint(), QStringLiteral("Проверяем соединение..."));
    QCOMPARE(buttons(s), QStringLiteral("000"));
    QVERIFY(!child<QWidget>(s, "storageFormFields")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!section->is_busy(), 20000);
    const QStringList tables = vy::get_required_org_tables(owner.schema());
    // The schema is empty, so the hint must name every required table. This result is a hint
    // without a box, and it is what enables the set-up button.
    QCOMPARE(section->hint(), schema_text(tables));
    QVERIFY(section->hint().endsWith(QStringLiteral("Нажмите «Инициализировать базу».")));
    QCOMPARE(boxes.seen, QStringList());
    QCOMPARE(buttons(s), QStringLiteral("111"));
    QVERIFY(!context().is_org_connected());

    // Drops the signals of the finished connection test, so that the count below belongs to the
    // set-up alone.
    busy.clear();
    // Accepts the confirmation that set-up asks for before it changes the database.
    boxes.answers = { true };
    child<QPushButton>(s, "storageInitButton")->click();
    // Waiting for both conditions makes the check independent of whether the last box appears
    // before or after the busy state ends.
    QTRY_VERIFY_WITH_TIMEOUT(!section->is_busy() && boxes.seen.size() == 3, 60000);
    QVERIFY(idle());
    // One true and one false. A gap between the steps would add a further pair, and with it a
    // moment in which the buttons could be pressed.
    QCOMPARE(busy.size(), 2); // one busy spell over set-up, bind, test and bind
    QCOMPARE(busy.at(0).at(0).toBool(), true);
    QCOMPARE(busy.at(1).at(0).toBool(), false);
    // The confirmation comes first, then the result of the set-up, then that of the connection
    // test that follows it. The 8/8 is fixed text, so a change in the number of required tables
    // has to be made here and in the cached password test.
    QCOMPARE(boxes.seen,
        (QStringList { "Хранилище организации|Инициализация создаст таблицы и применит миграции в выбранной базе. "
                       "Продолжить?",
            "Готово|База инициализирована, серверный режим включен.",
            "Готово|Подключение к PostgreSQL успешно. Таблиц: 8/8." }));
    QCOMPARE(section->hint(), QStringLiteral("Хранилище подключено."));
    // One bind follows the set-up and a second one follows the connection test.
    QCOMPARE(log.count(QStringLiteral("Org storage bind_start")), 2);
    QCOMPARE(log.count(QStringLiteral("Org storage bind_success")), 2);
    QVERIFY(context().is_org_connected());
    QCOMPARE(context().workspace_session_factory->vy_db_role(), QStringLiteral("org"));
    QTRY_VERIFY(log.contains(QStringLiteral("Workspace readiness published reason=org_storage_bound")));

    // Saved without the password or an SSL mode; the password only in the credential store.
    const std::optional<vy::OrgStorageConfig> saved = vy::get_org_storage_config(kOrgId);
    QVERIFY(saved);
    QCOMPARE(saved->value("host").toString(), pg.host);
    QCOMPARE(saved->value("user").toString(), owner.role());
    QVERIFY(!saved->contains("password"));
    QVERIFY(!saved->contains("ssl_mode"));
    QSettings settings(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    // The stored keys are read directly as well, so the check does not depend on what
    // get_org_storage_config() chooses to return.
    settings.beginGroup(QStringLiteral("org_storage_by_org/") + kOrgId);
    QVERIFY(!settings.childKeys().contains(QStringLiteral("password")));
    QVERIFY(!settings.childKeys().contains(QStringLiteral("ssl_mode")));
    QCOMPARE(settings.value("last_success_host").toString(), pg.host);
    settings.endGroup();
    QVERIFY(!settings_file_text().contains(owner.password().toUtf8()));
    // The credential store keeps one entry per organisation, here under "org-db-password:1".
    QCOMPARE(m_backend.secrets().entries().value(QStringLiteral("org-db-password:") + kOrgId), owner.password());
    for (const auto &r : log.records())
        QVERIFY2(!r.message.contains(owner.password()), qPrintable(r.message));
    // Everything that may hold a connection goes first, so nothing still uses the schema when its
    // owner is destroyed at the end of the function.
    section.reset();
    window.reset();
    context().unbind_org_db();
}

void TestOrgStorageSettingsSection::saves_data()
{
    QTest::addColumn<QString>("who"); // member, admin, refused (member in developer mode), failing
    // The session manager's own load answers while the save waits for its answer.
    QTest::addColumn<bool>("load_first");
    // The complete sequence of hints, in order. "<error>" stands for a text whose wording the test
    // leaves open.
    QTest::addColumn<QStringList>("hints"); // after the save, then after the outcome
    QTest::addColumn<bool>("bound");
    QTest::addColumn<bool>("sent_with_password");

    const QString binding = QStringLiteral("Подключаем хранилище...");
    const QString bound = QStringLiteral("Хранилище подключено.");
    const QString saving = QStringLiteral("Сохранение настроек...");
    const QStringList saved { saving, "Настройки обновлены.", binding, bound };
    const QStringList refused { saving,
        "Сервер не разрешил сохранить настройки; использована локальная конфигурация.", binding, bound };
    // There is no "saving" hint because a member's save sends nothing to the server: it is stored
    // locally and bound straight away.
    QTest::newRow("member: local, bound")
        << "member" << false
        << QStringList { "Настройки сохранены локально для текущей организации.", binding, bound } << true << false;
    QTest::newRow("admin: sent, bound from the answer") << "admin" << false << saved << true << true;
    QTest::newRow("admin, a load first: bound from the save's answer") << "admin" << true << saved << true << true;
    QTest::newRow("refused: the local configuration bound") << "refused" << false << refused << true << true;
    QTest::newRow("refused, a load first: the local configuration bound")
        << "refused" << true << refused << true << true;
    // A failure that is not a refusal must not fall back to the local configuration, so nothing is
    // bound and the sequence ends at the error.
    QTest::newRow("failing: only the hint") << "failing" << false << QStringList { saving, "<error>" } << false << true;
    QTest::newRow("failing, a load first: only the hint")
        << "failing" << true << QStringList { saving, "<error>" } << false << true;
}

void TestOrgStorageSettingsSection::saves()
{
    VY_REQUIRE_PG(pg);
    QFETCH(QString, who);
    QFETCH(bool, load_first);
    QFETCH(QStringList, hints);
    QFETCH(bool, bound);
    QFETCH(bool, sent_with_password);

    vy::test::PgSchema schema(pg, QStringLiteral("save"));
    const vy::test::EnvGuard schema_env("VY_ORG_SCHEMA", schema.name().toUtf8());
    {
        // Once this block is done the schema can be bound without a set-up. The engine used for
        // seeding is disposed of, so its connections do not linger beside the section's own.
        const vy::db::EnginePtr engine = schema.owner_engine();
        vy::test::seed_projects(engine, { QStringLiteral("0200000000025000001") });
        engine->dispose();
    }
    // In developer mode a member's save does go to the server, which makes the refusal reachable:
    // this row expects one PUT, the plain member row none.
    if (who == QLatin1String("refused"))
        vy::set_developer_mode(true);
    std::optional<vy::stub::CannedAnswer> put;
    if (who == QLatin1String("failing"))
        put = vy::stub::CannedAnswer::json(500, Json { { "detail", "boom" } });
    if (load_first) {
        // The save answers only once the load has.
        if (!put)
            put = who == QLatin1String("refused")
                ? vy::stub::CannedAnswer::json(403, Json { { "detail", "Доступ запрещён." } })
                : vy::stub::CannedAnswer::text(204, "");
        put->held = true;
    }
    if (put)
        m_backend.stub().script("PUT", kStoragePath.toStdString(), *put);
    QVERIFY(sign_in(who == QLatin1String("admin") || who == QLatin1String("failing") ? kAdmin : kMember));
    PoolSafeLogCapture log;
    auto section = open_section();
    QVERIFY(idle());
    QWidget *s = section.get();
    fill(s, pg.host, QString::number(pg.port), pg.database, pg.owner_user, pg.owner_password, kShare);
    m_backend.stub().clear_requests();

    BoxAnswerer boxes;
    QStringList seen_hints;
    // Connected after the form is filled, so the list holds only the hints that the save produces.
    connect(
        section.get(), &OrgStorageSettingsSection::hint_shown, this, [&](const QString &text) { seen_hints << text; });
    child<QPushButton>(s, "storageExtraButton0")->click();
    if (load_first) {
        vy::AuthManager &auth = vy::get_auth_manager();
        QSignalSpy loaded(&auth, &vy::AuthManager::org_storage_changed);
        // The PUT is still held, so this load is certain to answer first. The section must not
        // take that answer for the outcome of its save.
        auth.async_refresh_org_storage();
        QVERIFY(loaded.wait(20000));
        QTest::qWait(50); // room for anything the load would start
        // Only the "saving" hint may have appeared. Had the load been mistaken for the save's
        // answer, the bind would have started here.
        QCOMPARE(seen_hints, hints.mid(0, 1));
        QVERIFY(section->is_busy());
        QVERIFY(!context().is_org_connected());
        // The load must not overwrite what was typed either: these values are still needed for the
        // bind after the save's answer.
        QCOMPARE(text_of(s, "storageHostEdit"), pg.host);
        QCOMPARE(text_of(s, "storagePasswordEdit"), pg.owner_password);
        m_backend.stub().release_held();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!section->is_busy(), 30000);
    QVERIFY(idle());
    if (hints.last() == QLatin1String("<error>")) {
        QVERIFY(!seen_hints.isEmpty());
        QVERIFY(!seen_hints.last().isEmpty());
        // The error's wording is not fixed here, only that there is one. QFETCH made a local copy,
        // so replacing the marker leaves the data table untouched.
        hints.last() = seen_hints.last();
    }
    QCOMPARE(seen_hints, hints);
    QCOMPARE(section->hint(), hints.last());
    QCOMPARE(context().is_org_connected(), bound);
    QCOMPARE(boxes.seen, QStringList());
    if (!bound) {
        // The failed save keeps what was typed, to be sent again.
        QCOMPARE(text_of(s, "storageHostEdit"), pg.host);
        QCOMPARE(text_of(s, "storagePasswordEdit"), pg.owner_password);
        QCOMPARE(buttons(s).at(2), QLatin1Char('1'));
    }

    // Stored locally in every case, without the password.
    const std::optional<vy::OrgStorageConfig> saved = vy::get_org_storage_config(kOrgId);
    QVERIFY(saved);
    QCOMPARE(saved->value("dbname").toString(), pg.database);
    QVERIFY(!settings_file_text().contains(pg.owner_password.toUtf8()));

    int puts = 0;
    for (const auto &r : m_backend.stub().requests()) {
        if (r.method != "PUT" || r.path != kStoragePath.toStdString())
            continue;
        ++puts;
        const Json body = Json::parse(r.body);
        // The password travels to the server in the request body, in contrast to the settings file
        // and the log, where it must not appear.
        QCOMPARE(QString::fromStdString(body.value("password", std::string())), pg.owner_password);
        QVERIFY(!body.contains("ssl_mode") || body["ssl_mode"].is_null());
    }
    // A member's save sends no request at all, and the others send exactly one: a refused or
    // failed save is not repeated.
    QCOMPARE(puts, sent_with_password ? 1 : 0);
    for (const auto &r : log.records())
        QVERIFY2(!r.message.contains(pg.owner_password), qPrintable(r.message));
    section.reset();
    context().unbind_org_db();
}

void TestOrgStorageSettingsSection::cachedPasswordIsUsedAndARefusedOneDropped()
{
    VY_REQUIRE_PG(pg);
    vy::test::PgSchema schema(pg, QStringLiteral("cach"));
    const vy::test::EnvGuard schema_env("VY_ORG_SCHEMA", schema.name().toUtf8());
    {
        const vy::db::EnginePtr engine = schema.owner_engine();
        vy::test::seed_projects(engine, { QStringLiteral("0200000000025000001") });
        engine->dispose();
    }
    const QString key = QStringLiteral("org-db-password:") + kOrgId;

    // No password typed: an administrator's test and its bind take the cached one.
    QVERIFY(sign_in(kAdmin));
    auto section = open_section();
    QVERIFY(idle());
    // The empty text clears the password field, so the cached password set on the next line is the
    // only one available to the test and the bind.
    fill(section.get(), pg.host, QString::number(pg.port), pg.database, pg.owner_user, QString(), kShare);
    context().cache_org_password(kOrgId, pg.owner_password);
    BoxAnswerer boxes;
    child<QPushButton>(section.get(), "storageTestButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!section->is_busy(), 30000);
    QVERIFY(idle());
    QCOMPARE(boxes.seen, QStringList { "Готово|Подключение к PostgreSQL успешно. Таблиц: 8/8." });
    QVERIFY(context().is_org_connected());
    section.reset();
    context().unbind_org_db();

    // A member's save binds with a wrong cached password: refused, and dropped
    // from the cache and the credential store.
    QVERIFY(BackendSession::sign_in(kMember, kPassword));
    auto member = open_section();
    QVERIFY(idle());
    fill(member.get(), pg.host, QString::number(pg.port), pg.database, pg.owner_user, QString(), kShare);
    context().cache_org_password(kOrgId, QStringLiteral("wrong-password"));
    // Caching writes to the credential store as well. Checking that the entry exists now gives its
    // absence at the end a meaning: it was removed.
    QCOMPARE(m_backend.secrets().entries().value(key), QStringLiteral("wrong-password"));
    boxes.seen.clear();
    child<QPushButton>(member.get(), "storageExtraButton0")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!member->is_busy(), 30000);
    QVERIFY(idle());
    QCOMPARE(boxes.seen.size(), 1);
    // Only the title is compared, because the rest of the message may depend on the server.
    QVERIFY2(boxes.seen.first().startsWith(QStringLiteral("Ошибка|")), qPrintable(boxes.seen.first()));
    QVERIFY(!context().is_org_connected());
    // Both copies must go. If either stayed, the next attempt would use the refused password
    // again.
    QVERIFY(!context().get_cached_org_password(kOrgId));
    QVERIFY(!m_backend.secrets().entries().contains(key));
}

void TestOrgStorageSettingsSection::closingWhileWorkRuns_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("test against a silent server") << "test";
    QTest::newRow("bind") << "bind";
    QTest::newRow("save waiting for its answer") << "save";
}

void TestOrgStorageSettingsSection::closingWhileWorkRuns()
{
    VY_REQUIRE_PG(pg);
    QFETCH(QString, what);
    vy::test::PgSchema schema(pg, QStringLiteral("clos"));
    const vy::test::EnvGuard schema_env("VY_ORG_SCHEMA", schema.name().toUtf8());
    {
        const vy::db::EnginePtr engine = schema.owner_engine();
        vy::test::seed_projects(engine, { QStringLiteral("0200000000025000001") });
        engine->dispose();
    }
    vy::test::SilentServer silent;
    // A member's save binds at once without asking the server, which puts the bind row straight
    // into its bind. Testing a connection and sending a save both need the administrator.
    QVERIFY(sign_in(what == QLatin1String("bind") ? kMember : kAdmin));
    if (what == QLatin1String("save")) {
        vy::stub::CannedAnswer put = vy::stub::CannedAnswer::text(204, "");
        // Keeps the save waiting until release_held() below, when the section no longer exists.
        put.held = true;
        m_backend.stub().script("PUT", kStoragePath.toStdString(), put);
    }
    auto section = open_section();
    QVERIFY(idle());
    QWidget *s = section.get();
    const QString port = what == QLatin1String("test") ? QString::number(silent.port()) : QString::number(pg.port);
    fill(s, pg.host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : pg.host, port, pg.database,
        pg.owner_user, pg.owner_password, kShare);
    // The silent server runs on this machine, so its port is of use only with the local address,
    // whatever host the test cluster has.
    if (what == QLatin1String("test"))
        retype(s, "storageHostEdit", QStringLiteral("127.0.0.1"));

    BoxAnswerer boxes;
    child<QPushButton>(s, what == QLatin1String("test") ? "storageTestButton" : "storageExtraButton0")->click();
    QVERIFY(section->is_busy());
    // Gives the worker a moment to start, so that the closing meets work in progress.
    QTest::qWait(20);
    // Created after the section became busy, so it sees only the change back: exactly one signal,
    // sent by begin_closing().
    QSignalSpy busy(section.get(), &OrgStorageSettingsSection::busy_changed);
    section->begin_closing();
    // Closing ends the busy state at once, without waiting for the worker.
    QVERIFY(!section->is_busy());
    QCOMPARE(busy.size(), 1);
    section.reset(); // the dialog goes as well
    // The held answer now arrives with the section already destroyed. It must neither show a box
    // nor start a bind.
    m_backend.stub().release_held();
    QVERIFY(idle());
    // Runs the event loop once more, so results still queued for the destroyed section would show
    // up as a box before the next check.
    QTest::qWait(100);
    QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.join(QLatin1Char('\n'))));
    // The bind's switch completes all the same.
    QCOMPARE(context().is_org_connected(), what == QLatin1String("bind"));
}

// Pictures of the section signed out and signed in, for a look by eye; only
// when VY_SHOT_DIR names a folder (run under a real X server).
void TestOrgStorageSettingsSection::screenshots()
{
    const QString folder = qEnvironmentVariable("VY_SHOT_DIR");
    if (folder.isEmpty())
        QSKIP("VY_SHOT_DIR not set");
    QDir().mkpath(folder);
    m_backend.serve_storage(storage_json(
        QStringLiteral("db.romashka.local"), 5432, QStringLiteral("tenders"), QStringLiteral("vy_app"), true));
    // QVERIFY inside the lambda returns only from the lambda: a failed picture marks the test as
    // failed, but the lines after the call still run.
    auto shoot = [&](const QString &name) {
        auto section = open_section();
        section->resize(1100, section->sizeHint().height());
        QVERIFY(idle());
        // Leaves time for layout and painting to settle before the picture is taken.
        QTest::qWait(300);
        QVERIFY(section->grab().save(folder + QLatin1Char('/') + name));
    };
    shoot(QStringLiteral("storage_section_signed_out_1100.png"));
    QVERIFY(sign_in(kAdmin));
    shoot(QStringLiteral("storage_section_signed_in_1100.png"));
}

// The class with Q_OBJECT is defined in this .cpp file, so the generated moc code has to be
// included after it.
QTEST_MAIN(TestOrgStorageSettingsSection)
#include "tst_org_storage_settings_section.moc"
