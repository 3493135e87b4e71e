// The settings dialog: its pages and sections, the alias lines, what OK
// stores (all of it or nothing), the developer mode and its database
// exchange with the backend stand-in, and the dialog run from the real
// window's menu.

#include "app/db_binding.h"
#include "platform/edition.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "fake_secret_store.h"
#include "log_capture.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "session_test_support.h"
#include "ui/dev_db_selection_dialog.h"
#include "ui/org_storage_settings_section.h"
#include "ui/settings_dialog.h"
#include "window_test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <deque>
#include <optional>

using AliasMap = QMap<QString, QString>;
using vy::SettingsDialog;
using vy::test::BoxAnswerer;

// Lets an alias map travel in a QVariant, which the data column of aliasLines needs. The type goes
// in under its alias because the macro would read the comma in QMap<QString, QString> as a second
// argument.
Q_DECLARE_METATYPE(AliasMap)

namespace {

const QString kEmail = QStringLiteral("dev@vornaly.test");
const QString kPassword = QStringLiteral("secret-pass-1");
// Typed into the token field by developer_ready() and expected back, unchanged, in the
// X-Admin-Token header of the upload.
const QString kToken = QStringLiteral("stub-admin-token");

// Answers the dialog's folder, file and password questions from queues;
// a null text, or an empty queue, answers "cancelled".
class ScriptedChoosers final : public vy::SettingsChoosers {
public:
    // Each question takes the front answer of its own queue, so a test fills the queues before it
    // clicks. The asked list holds the titles of all questions in order, cancelled ones included,
    // and so shows how often the dialog prompted.
    std::deque<QString> folders, files, passwords;
    QStringList asked;

    std::optional<QString> choose_folder(QWidget *, const QString &title, const QString &) override
    {
        return take(folders, title);
    }
    std::optional<QString> choose_file(QWidget *, const QString &title, const QString &, const QString &) override
    {
        return take(files, title);
    }
    std::optional<QString> ask_password(QWidget *, const QString &title, const QString &) override
    {
        return take(passwords, title);
    }

private:
    // Shared by the three overrides. With folders = { chosen, QString() } the first call returns
    // chosen, the second removes the null text and returns nullopt, and a third finds the queue
    // empty and returns nullopt too.
    std::optional<QString> take(std::deque<QString> &queue, const QString &title)
    {
        // Recorded before the queue is looked at, so that a cancelled prompt counts as asked;
        // developerSwitch relies on this to show that a cancel brings no second prompt.
        asked << title;
        if (queue.empty())
            return std::nullopt;
        const QString answer = queue.front();
        queue.pop_front();
        // Tests for null and not for empty: an empty but non-null text would still be passed on as
        // a real answer.
        if (answer.isNull())
            return std::nullopt;
        return answer;
    }
};

// Looks through all descendants for an object name and a type together, so a widget of another
// class under the same name is not found. The result is null then, and the warning tells which
// name was asked for.
template <class T> T *child(QWidget &w, const char *name)
{
    T *found = w.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// Builds a list record whose file name equals its id. The size and upload time keep their
// defaults; selectionDialogRows sets them where it needs them.
vy::DevDbEntry entry(const QString &id, nlohmann::ordered_json meta)
{
    vy::DevDbEntry e;
    e.id = id;
    e.filename = id;
    e.meta = std::move(meta);
    return e;
}

// Walks the menu bar by visible text, first the top menu and then its entry, and returns null when
// either is missing. A renamed menu entry therefore shows up as a failed check in
// windowMenuRunsTheRealDialog.
QAction *settings_action(QMainWindow &window)
{
    for (QAction *top : window.menuBar()->actions()) {
        if (top->text() != QStringLiteral("Файл"))
            continue;
        for (QAction *action : top->menu()->actions()) {
            if (action->text() == QStringLiteral("Настройки"))
                return action;
        }
    }
    return nullptr;
}

} // namespace

class TestSettingsDialog : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    vy::test::LocalBackendEnv m_localBackend;
    // Both token variables are guarded with no value, since the "no token" row of
    // transferReadiness needs a start without one.
    vy::test::EnvGuard m_devToken { "VY_DEV_DB_TOKEN", std::nullopt };
    vy::test::EnvGuard m_adminToken { "VY_ADMIN_API_TOKEN", std::nullopt };
    // The stand-in speaks HTTPS as the real backend does; its authority is
    // trusted through VY_CA_BUNDLE, as the README sets it up.
    QTemporaryDir m_caDir;
    std::shared_ptr<vy::stub::TestCertificateAuthority> m_ca = std::make_shared<vy::stub::TestCertificateAuthority>();
    std::shared_ptr<vy::stub::TestCertificateAuthority> m_otherCa
        = std::make_shared<vy::stub::TestCertificateAuthority>("Another test CA");
    // Takes its path from m_caDir, so it must stay below it. The file itself is written later, in
    // initTestCase, before the first request.
    vy::test::EnvGuard m_caBundle { "VY_CA_BUNDLE", QFile::encodeName(m_caDir.filePath(QStringLiteral("ca.pem"))) };
    vy::stub::BackendStub m_stub { vy::stub::StubOptions { .tls = true, .ca = m_ca } };
    // Filled in initTestCase and kept for the whole run, so the fake secret store stays in place
    // while tests sign in and out.
    std::unique_ptr<vy::ScopedSecretStore> m_store;
    // Replaced before each test by init and handed to every dialog that dialog() builds, so
    // several dialogs in one test share the same queues and list of titles.
    std::shared_ptr<ScriptedChoosers> m_choosers;
    // The database that was open before the first test; empty if there was none. cleanup goes back
    // to it.
    QString m_original_db;

    // Builds an unparented dialog that the caller owns. The authorized flag is only passed on as a
    // request field and signs nobody in: okRules uses true without a session, while tests that
    // need a real user call sign_in() first.
    std::unique_ptr<SettingsDialog> dialog(
        bool authorized, const QString &section = QStringLiteral("db"), std::optional<QString> email = std::nullopt)
    {
        vy::SettingsDialogRequest request;
        request.is_authenticated = authorized;
        request.section = section;
        request.email = std::move(email);
        request.app_context = &m_env.context(vy::test::WindowKind::Server);
        return std::make_unique<SettingsDialog>(nullptr, request, m_choosers);
    }

    // Developer mode on with the stand-in's token typed in.
    static void developer_ready(SettingsDialog &d)
    {
        // The mode goes on first, because the token field is disabled until then, as
        // developerControls shows.
        child<QCheckBox>(d, "devModeCheck")->setChecked(true);
        QLineEdit *token = child<QLineEdit>(d, "devTokenEdit");
        token->setText(kToken);
        // QLineEdit emits textEdited for a user's typing but not for setText, so the signal is
        // sent by hand to make the new text count as typed.
        Q_EMIT token->textEdited(kToken);
    }

    // QPushButton ignores click() while it is disabled, so this acts as a user could.
    // transferReadiness has to send the clicked signal itself for that reason.
    static void click(SettingsDialog &d, const char *name) { child<QPushButton>(d, name)->click(); }

    // Returns whether the sign-in worked; callers put it in QVERIFY so that a failed one ends the
    // test there.
    bool sign_in() { return vy::test::sign_in(kEmail, kPassword); }

private Q_SLOTS:
    // Qt Test calls this once before the first test, and init and cleanup around each data row, so
    // one row's settings do not reach the next.
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test pairs a function ending in _data with the test of the same name and runs that test
    // once for each row it adds.
    void sectionsAndPages_data();
    void sectionsAndPages();
    void pathsFollowTheSession();
    void aliasLines_data();
    void aliasLines();
    void userPageStored();
    void okRules_data();
    void okRules();
    void folderChoosers();
    void developerSwitch();
    void developerControls();
    void transferReadiness_data();
    void transferReadiness();
    void uploadAndDownload();
    void uploadWithoutACurrentFile();
    void taskFailures_data();
    void taskFailures();
    void closingWhileATaskRuns();
    void recordsForTheUser_data();
    void recordsForTheUser();
    void downloadFileNames_data();
    void downloadFileNames();
    void hostileIdsStayInside_data();
    void hostileIdsStayInside();
    void refusedDownloadIsDropped();
    void selectionDialogRows();
    void windowMenuRunsTheRealDialog_data();
    void windowMenuRunsTheRealDialog();
};

void TestSettingsDialog::initTestCase()
{
    // This is the path VY_CA_BUNDLE already holds, so the file name must match the one given to
    // that guard.
    m_ca->write_certificate(m_caDir.filePath(QStringLiteral("ca.pem")).toStdString());
    m_otherCa->write_certificate(m_caDir.filePath(QStringLiteral("other-ca.pem")).toStdString());
    m_stub.start();
    vy::test::write_file(
        vy::get_config_path(), nlohmann::ordered_json { { "base_url", m_stub.base_url() } }.dump().c_str());
    m_store = std::make_unique<vy::ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    m_stub.add_user(kEmail.toStdString(), kPassword.toStdString(), "Разработчик", "ООО Ромашка");
    // Called for its effect alone; the current database path read on the next line is the one
    // after this call.
    m_env.context(vy::test::WindowKind::Server);
    m_original_db = vy::get_current_db_path().value_or(QString());
}

void TestSettingsDialog::init()
{
    // A fresh object empties both the queues and the list of asked titles, which tests compare as
    // a whole.
    m_choosers = std::make_shared<ScriptedChoosers>();
    vy::set_developer_mode(false);
    vy::set_developer_db_path(std::nullopt);
    vy::set_tender_root_dir(std::nullopt);
    vy::set_dev_db_token(std::nullopt);
}

// Qt Test runs this after a failed test too, so a test that stops half way still leaves the next
// one signed out and on the first database.
void TestSettingsDialog::cleanup()
{
    vy::test::sign_out();
    // Background work is waited for before the database is switched, so a late task does not meet
    // a change of file.
    vy::test::pool_idle();
    // Does nothing if no database was open at the start or if the test left the first one in
    // place.
    if (!m_original_db.isEmpty() && vy::get_current_db_path() != m_original_db)
        vy::local_db_context().switch_to(m_original_db, QStringLiteral("test-restore"));
}

void TestSettingsDialog::sectionsAndPages_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("shown");
    QTest::newRow("user") << "user"
                          << "user";
    QTest::newRow("db") << "db"
                        << "db";
    QTest::newRow("developer") << "developer"
                               << "developer";
    // A key that names no page is not an error: the dialog opens on the database page, here for
    // "storage".
    QTest::newRow("unknown key") << "storage"
                                 << "db";
}

// Checks the page asked for, the navigation buttons and their marks, then a switch in place and
// the closing of the storage section.
void TestSettingsDialog::sectionsAndPages()
{
    QFETCH(QString, section);
    QFETCH(QString, shown);
    auto d = dialog(true, section);
    QCOMPARE(d->windowTitle(), QStringLiteral("Настройки"));
    // The dialog must not delete itself on close: here a unique_ptr owns it, and the main window
    // still reads it after it has closed.
    QVERIFY(!d->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(d->current_section(), shown);
    QStringList texts, checked;
    // The navigation buttons share one object name, so they are collected as a group. Comparing
    // the whole text list fixes their number and order as well as their labels.
    for (QPushButton *b : d->findChildren<QPushButton *>(QStringLiteral("navButton"))) {
        texts << b->text();
        if (b->isChecked())
            checked << b->text();
    }
    QCOMPARE(texts, (QStringList { "Настройки пользователя", "Настройки БД", "Режим разработчика" }));
    const QMap<QString, QString> button_of { { "user", "Настройки пользователя" }, { "db", "Настройки БД" },
        { "developer", "Режим разработчика" } };
    // A list comparison, so it fails both when no button is marked and when more than one is.
    QCOMPARE(checked, QStringList { button_of[shown] });
    // An open dialog switches section in place.
    d->select_section(QStringLiteral("user"));
    QCOMPARE(d->current_section(), QStringLiteral("user"));
    // The organisation storage section: server edition only, closed with the dialog.
    QCOMPARE(d->storage_section() != nullptr, vy::ENABLE_ORG_STORAGE_UI());
    d->reject();
    // Rejecting is enough to put the section into its closing state, before the dialog object is
    // destroyed.
    if (d->storage_section())
        QVERIFY(d->storage_section()->is_closing());
}

void TestSettingsDialog::pathsFollowTheSession()
{
    auto d = dialog(false);
    // Needed for the hint checks, since isVisible() on a child is false as long as its window is
    // hidden.
    d->show();
    QLineEdit *data_dir = child<QLineEdit>(*d, "dataDirEdit");
    QLabel *hint = child<QLabel>(*d, "pathsHint");
    // Without a session both path fields and both folder buttons are off, and the hint gives the
    // reason.
    QVERIFY(!data_dir->isEnabled());
    QVERIFY(!child<QPushButton>(*d, "dataDirButton")->isEnabled());
    QVERIFY(!child<QLineEdit>(*d, "tenderDirEdit")->isEnabled());
    QVERIFY(!child<QPushButton>(*d, "tenderDirButton")->isEnabled());
    QVERIFY(hint->isVisible());
    QCOMPARE(hint->text(), QStringLiteral("Недоступно до авторизации"));

    // A sign-in while open enables the fields and refills them from the settings.
    data_dir->setText(QStringLiteral("/unsaved/edit"));
    const QString tender = m_env.sandbox().file(QStringLiteral("tenders-session"));
    QDir().mkpath(tender);
    vy::set_tender_root_dir(tender);
    // Nothing is called on the dialog between this and the checks, so the open dialog has to pick
    // up the session change by itself.
    QVERIFY(sign_in());
    QVERIFY(data_dir->isEnabled());
    QVERIFY(!hint->isVisible());
    // The unsaved text typed above is gone: the refill takes the stored directory and does not
    // keep edits made before the sign-in.
    QCOMPARE(data_dir->text(), vy::get_data_directory());
    QCOMPARE(child<QLineEdit>(*d, "tenderDirEdit")->text(), tender);
    vy::test::sign_out();
    QVERIFY(!data_dir->isEnabled());
    QVERIFY(hint->isVisible());
}

// A line counts if it has an equals sign, at least one digit before it and some text after it. The
// number keeps its digits alone, so "77-18-115064" becomes 7718115064, and the alias is trimmed.
void TestSettingsDialog::aliasLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<AliasMap>("expected");
    QTest::newRow("dashes and spaces") << "77-18-115064 = туберкулез" << AliasMap { { "7718115064", "туберкулез" } };
    // The line would be valid without the leading hash sign, so the row shows that the sign alone
    // makes it a comment.
    QTest::newRow("comment") << "# 7718115064=нет" << AliasMap {};
    QTest::newRow("no equals sign") << "7718115064 туберкулез" << AliasMap {};
    QTest::newRow("no digit") << "ИНН=Больница" << AliasMap {};
    QTest::newRow("empty alias") << "7718115064=   " << AliasMap {};
    QTest::newRow("repeated number keeps the later")
        << "7718115064=первый\n\n  7718115064 = второй  " << AliasMap { { "7718115064", "второй" } };
    // The rest of the line belongs to the alias, further equals signs included: "500=a=b" gives
    // the number 500 and the alias "a=b".
    QTest::newRow("split at the first equals sign") << "500=a=b" << AliasMap { { "500", "a=b" } };
    QTest::newRow("empty editor") << "" << AliasMap {};
}

// Each text goes through the parser and then through the dialog. One old alias is stored before
// the dialog is built, so rows that expect an empty map prove that OK replaces the stored aliases
// and does not merge into them.
void TestSettingsDialog::aliasLines()
{
    QFETCH(QString, text);
    QFETCH(AliasMap, expected);
    QCOMPARE(vy::parse_project_aliases(text), expected);
    // What OK stores from the editor.
    vy::set_project_aliases_by_inn({ { "1", "старое" } });
    // Built without authorization, since the aliases can be edited and stored without a session.
    auto d = dialog(false);
    child<QPlainTextEdit>(*d, "aliasesEdit")->setPlainText(text);
    d->accept();
    QCOMPARE(d->result(), int(QDialog::Accepted));
    QCOMPARE(vy::get_project_aliases_by_inn(), expected);
}

// Checks both directions: stored values appear in the widgets of a new dialog, and changed widgets
// reach the settings on OK. The values are set before the dialog is built, because it shows what
// was stored by then.
void TestSettingsDialog::userPageStored()
{
    vy::set_project_aliases_by_inn({ { "9000", "Б" }, { "1000", "А" }, { "500", "В" } });
    vy::set_replace_city_with_alias(true);
    vy::set_calendar_project_sort(QStringLiteral("nmck"), true);
    auto d = dialog(false, QStringLiteral("user"));
    // Shown again one line each, by number compared as text.
    QCOMPARE(child<QPlainTextEdit>(*d, "aliasesEdit")->toPlainText(), QStringLiteral("1000=А\n500=В\n9000=Б"));
    QCOMPARE(child<QPlainTextEdit>(*d, "aliasesEdit")->placeholderText(), QStringLiteral("7718115064=туберкулез"));
    QVERIFY(child<QCheckBox>(*d, "replaceCityCheck")->isChecked());
    QComboBox *combo = child<QComboBox>(*d, "calendarSortCombo");
    QCOMPARE(combo->currentText(), QStringLiteral("По НМЦК"));
    QStringList items;
    // Joins the label with the item's data, so the comparison covers the visible text, the key
    // behind it and the order, which the index used further down depends on.
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i) + QLatin1Char(':') + combo->itemData(i).toString();
    QCOMPARE(items,
        (QStringList { "По ближайшему дедлайну:nearest_deadline", "По дате добавления:created_at", "По НМЦК:nmck" }));
    QVERIFY(child<QCheckBox>(*d, "calendarSortDesc")->isChecked());

    // Index 1 is the item whose data is "created_at", as the list above has just confirmed.
    combo->setCurrentIndex(1);
    child<QCheckBox>(*d, "calendarSortDesc")->setChecked(false);
    child<QCheckBox>(*d, "replaceCityCheck")->setChecked(false);
    d->accept();
    QCOMPARE(vy::get_calendar_project_sort(), (vy::CalendarProjectSort { QStringLiteral("created_at"), false }));
    QVERIFY(!vy::get_replace_city_with_alias());
    // Reads the setting past the accessors, to pin the key name and the text under which it is
    // kept.
    QSettings s(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    QCOMPARE(s.value(QStringLiteral("calendar_project_sort_field")).toString(), QStringLiteral("created_at"));
}

// The first three columns use short marks that okRules turns into real paths. The box column is
// "title|text", and an empty one means that no message may appear.
void TestSettingsDialog::okRules_data()
{
    QTest::addColumn<QString>("dataDir"); // "@" = a fresh folder in the sandbox, "!" = under a regular file
    QTest::addColumn<QString>("tender"); // "@" = an existing folder, "file" = a regular file
    QTest::addColumn<QString>("devDb"); // developer mode on with a database file: "!" = under a regular file
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("box"); // {path}: the folder that could not be made
    QTest::newRow("new data directory, no tender folder") << "@"
                                                          << ""
                                                          << "" << true << "";
    // The empty field is no error here, although an empty tender field in the row above clears
    // that setting.
    QTest::newRow("empty data directory keeps the current one") << ""
                                                                << "@"
                                                                << "" << true << "";
    // The mark is typed as it stands, and the directory stored must be the user's home folder.
    QTest::newRow("tilde expanded") << "~"
                                    << ""
                                    << "" << true << "";
    QTest::newRow("missing tender folder stores nothing")
        << "@"
        << "missing"
        << "" << false << "Ошибка|Тендерная папка должна указывать на существующую директорию";
    QTest::newRow("tender folder that is a file stores nothing")
        << "@"
        << "file"
        << "" << false << "Ошибка|Тендерная папка должна указывать на существующую директорию";
    QTest::newRow("data directory under a regular file stores nothing")
        << "!"
        << "@"
        << "" << false << "Ошибка|Не удалось создать директорию данных: {path}";
    // The data directory in this row is valid and new, so the row shows that a failure in the
    // developer part also holds back the settings of the other pages.
    QTest::newRow("developer database under a regular file stores nothing")
        << "@"
        << ""
        << "!" << false << "Ошибка|Не удалось создать папку для файла базы данных: {path}";
}

// Stores known values, types the row's values, presses OK once and compares. A row that is refused
// must leave each of the known values in place.
void TestSettingsDialog::okRules()
{
    QFETCH(QString, dataDir);
    QFETCH(QString, tender);
    QFETCH(QString, devDb);
    QFETCH(bool, accepted);
    QFETCH(QString, box);
    // Makes a name part from the row's title, for example "tilde-expanded", so that rows do not
    // meet each other's folders and files.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    // The baseline is the path the setter returns, not the one passed in, because the later
    // comparison with get_data_directory() is an exact one.
    const QString before_dir = vy::set_data_directory(m_env.sandbox().file(QStringLiteral("data-before")));
    const QString old_tender = m_env.sandbox().file(QStringLiteral("tender-before"));
    QDir().mkpath(old_tender);
    vy::set_tender_root_dir(old_tender);
    // The opposite of what is ticked below, so a changed value shows that OK stored it and an
    // unchanged one that it did not.
    vy::set_replace_city_with_alias(false);
    vy::set_developer_mode(false);
    vy::set_developer_db_path(std::nullopt);

    QString typed_dir = dataDir;
    QString expected_dir = before_dir;
    QString refused_folder;
    if (dataDir == QLatin1String("@")) {
        typed_dir = m_env.sandbox().file(QStringLiteral("data-") + tag);
        expected_dir = typed_dir;
    } else if (dataDir == QLatin1String("!")) {
        const QString blocker = m_env.sandbox().file(QStringLiteral("plain-file-") + tag);
        // A folder cannot be made beneath a regular file, whatever the user's rights, which makes
        // this a dependable way to have the creation fail.
        vy::test::write_file(blocker, "x");
        typed_dir = blocker + QStringLiteral("/data");
        refused_folder = typed_dir;
    } else if (dataDir == QLatin1String("~")) {
        expected_dir = QDir::homePath();
    }
    QString typed_tender = tender;
    if (tender == QLatin1String("@")) {
        typed_tender = m_env.sandbox().file(QStringLiteral("tender-") + tag);
        QDir().mkpath(typed_tender);
    } else if (tender == QLatin1String("file")) {
        typed_tender = m_env.sandbox().file(QStringLiteral("tender-file-") + tag);
        vy::test::write_file(typed_tender, "x");
    } else if (tender == QLatin1String("missing")) {
        // Not created anywhere in this test, so the path is well formed but names nothing.
        typed_tender = m_env.sandbox().file(QStringLiteral("no-such-folder"));
    }

    QString typed_dev_db;
    if (devDb == QLatin1String("!")) {
        const QString blocker = m_env.sandbox().file(QStringLiteral("plain-file-dev-") + tag);
        vy::test::write_file(blocker, "x");
        // The message names the folder that could not be made, not the database file, so the
        // expected path ends in "/dev" and leaves out "own.db".
        refused_folder = blocker + QStringLiteral("/dev");
        typed_dev_db = refused_folder + QStringLiteral("/own.db");
    }

    auto d = dialog(true);
    child<QLineEdit>(*d, "dataDirEdit")->setText(typed_dir);
    if (!typed_dev_db.isEmpty()) {
        child<QCheckBox>(*d, "devModeCheck")->setChecked(true);
        child<QLineEdit>(*d, "devDbPathEdit")->setText(typed_dev_db);
    }
    // The leading blanks check the trimming. With no tender folder the field holds just the two
    // blanks, which must count as empty and store nullopt.
    child<QLineEdit>(*d, "tenderDirEdit")->setText(QStringLiteral("  ") + typed_tender);
    child<QCheckBox>(*d, "replaceCityCheck")->setChecked(true);
    // Must exist before accept(): a message box is modal and would hold up the test if nothing
    // answered it.
    BoxAnswerer boxes;
    // Shown so that the visibility check further down can tell a dialog that stayed open from one
    // that was not opened.
    d->show();
    d->accept();
    QCOMPARE(d->result() == QDialog::Accepted, accepted);
    // The box may break a long path with zero-width spaces.
    QCOMPARE(boxes.seen.join(QLatin1Char(';')).remove(QChar(0x200B)),
        QString(box).replace(QStringLiteral("{path}"), QDir::toNativeSeparators(refused_folder)));
    if (accepted) {
        // Both sides go through QDir, so a difference in spelling, such as a trailing separator,
        // does not count. The second check asks the dialog itself, whose getter must agree with
        // the setting.
        QCOMPARE(QDir(vy::get_data_directory()).absolutePath(), QDir(expected_dir).absolutePath());
        QCOMPARE(QDir(d->data_directory()).absolutePath(), QDir(expected_dir).absolutePath());
        QCOMPARE(
            vy::get_tender_root_dir(), typed_tender.isEmpty() ? std::nullopt : std::optional<QString>(typed_tender));
        QVERIFY(vy::get_replace_city_with_alias());
    } else {
        // All or nothing: the data directory and every later setting as before.
        QVERIFY(d->isVisible());
        QCOMPARE(vy::get_data_directory(), before_dir);
        QCOMPARE(vy::get_tender_root_dir(), std::optional<QString>(old_tender));
        QVERIFY(!vy::get_replace_city_with_alias());
        QVERIFY(!vy::get_developer_mode());
        QCOMPARE(vy::get_developer_db_path(), std::nullopt);
    }
    // Later tests take the data directory for their "dev_imports" folder; without this the tilde
    // row would leave it at the home folder.
    vy::set_data_directory(before_dir);
}

// The first folder answer is a path and the second is null, so the data field changes and the
// tender field keeps its text after a cancel. The dialog is not accepted; just the fields are
// looked at.
void TestSettingsDialog::folderChoosers()
{
    const QString chosen = m_env.sandbox().file(QStringLiteral("chosen"));
    m_choosers->folders = { chosen, QString() };
    m_choosers->files = { QStringLiteral("/tmp/picked.db") };
    auto d = dialog(true);
    click(*d, "dataDirButton");
    QCOMPARE(child<QLineEdit>(*d, "dataDirEdit")->text(), chosen);
    const QString tender_before = child<QLineEdit>(*d, "tenderDirEdit")->text();
    click(*d, "tenderDirButton");
    QCOMPARE(child<QLineEdit>(*d, "tenderDirEdit")->text(), tender_before);
    click(*d, "devDbAttachButton"); // enabled even without developer mode
    QCOMPARE(child<QLineEdit>(*d, "devDbPathEdit")->text(), QStringLiteral("/tmp/picked.db"));
    // One title for each click and in click order, so each button asked exactly one question, and
    // its own.
    QCOMPARE(m_choosers->asked,
        (QStringList { "Выберите директорию данных", "Выберите тендерную папку", "Выберите файл базы данных" }));
}

// Follows one branch or the other, depending on whether the build has a developer password. After
// either branch the box is ticked, and the common part checks what is stored and when.
void TestSettingsDialog::developerSwitch()
{
    const bool with_password = vy::get_dev_mode_password().has_value();
    BoxAnswerer boxes;
    auto d = dialog(false, QStringLiteral("developer"));
    d->show();
    QCheckBox *check = child<QCheckBox>(*d, "devModeCheck");
    if (!with_password) {
        check->setChecked(true);
        QVERIFY(check->isChecked());
        QVERIFY(m_choosers->asked.isEmpty());
    } else {
        // Cancel: silent, back off, no second prompt.
        check->setChecked(true);
        QVERIFY(!check->isChecked());
        // Still one title: the box was set back by the dialog itself, and that did not start
        // another question.
        QCOMPARE(m_choosers->asked, QStringList { "Пароль разработчика" });
        QVERIFY(boxes.seen.isEmpty());
        m_choosers->passwords = { QStringLiteral("wrong") };
        check->setChecked(true);
        QVERIFY(!check->isChecked());
        QCOMPARE(boxes.seen, QStringList { "Ошибка|Неверный пароль" });
        // Two questions in all, the cancelled one and the wrong password. The error box appears
        // for the wrong one only.
        QCOMPARE(m_choosers->asked.size(), 2);
        m_choosers->passwords = { *vy::get_dev_mode_password() };
        check->setChecked(true);
        QVERIFY(check->isChecked());
    }
    // Off asks nothing; only OK stores the mode, and off drops the developer file.
    const qsizetype asked = m_choosers->asked.size();
    // The box is ticked by now but OK has not been pressed, so the stored mode must still be off.
    QVERIFY(!vy::get_developer_mode());
    child<QLineEdit>(*d, "devDbPathEdit")->setText(m_env.sandbox().file(QStringLiteral("dev/x.db")));
    d->accept();
    QVERIFY(vy::get_developer_mode());
    QCOMPARE(vy::get_developer_db_path(), std::optional<QString>(m_env.sandbox().file(QStringLiteral("dev/x.db"))));
    QCOMPARE(d->developer_db_path(), vy::get_developer_db_path());

    // A second dialog starts from the stored mode. The count of questions is compared after it
    // closes, so it covers both opening with the mode on and turning it off.
    auto again = dialog(false, QStringLiteral("developer"));
    child<QCheckBox>(*again, "devModeCheck")->setChecked(false);
    again->accept();
    QCOMPARE(m_choosers->asked.size(), asked);
    QVERIFY(!vy::get_developer_mode());
    QCOMPARE(vy::get_developer_db_path(), std::nullopt);
    QVERIFY(!again->developer_mode_enabled());
}

// Steps through the three states of the page: mode off, mode on without a token, and mode on with
// a token. The tooltip names what is still needed in each, and is empty when nothing is.
void TestSettingsDialog::developerControls()
{
    auto d = dialog(false, QStringLiteral("developer"));
    auto *upload = child<QPushButton>(*d, "devUploadButton");
    auto *download = child<QPushButton>(*d, "devDownloadButton");
    auto *apply = child<QPushButton>(*d, "devTokenApply");
    auto *token = child<QLineEdit>(*d, "devTokenEdit");
    QCOMPARE(token->echoMode(), QLineEdit::Password);
    QVERIFY(!upload->isEnabled() && !download->isEnabled() && !apply->isEnabled() && !token->isEnabled());
    QVERIFY(!child<QLineEdit>(*d, "devDbPathEdit")->isEnabled());
    // Attaching a file stays possible with the mode off, unlike the path field beside it and the
    // two transfers.
    QVERIFY(child<QPushButton>(*d, "devDbAttachButton")->isEnabled());
    QCOMPARE(upload->toolTip(), QStringLiteral("Включите режим разработчика"));

    child<QCheckBox>(*d, "devModeCheck")->setChecked(true);
    QVERIFY(token->isEnabled() && apply->isEnabled() && !upload->isEnabled());
    QCOMPARE(download->toolTip(), QStringLiteral("Введите админ-токен"));
    token->setText(QStringLiteral("  sekret-token  "));
    // Passes on the field's own text with its blanks, so that the dialog has to do the trimming
    // checked below.
    Q_EMIT token->textEdited(token->text());
    QVERIFY(upload->isEnabled() && download->isEnabled());
    QCOMPARE(upload->toolTip(), QString());
    // The token is usable as soon as it is typed, before the apply button or OK is pressed.
    QCOMPARE(vy::get_dev_db_token(), QStringLiteral("sekret-token"));

    // Emptying the token disables both transfers at once.
    token->clear();
    Q_EMIT token->textEdited(QString());
    QVERIFY(!upload->isEnabled() && !download->isEnabled());
    QCOMPARE(token->toolTip(), QStringLiteral("Введите админ-токен"));
    QCOMPARE(vy::get_dev_db_token(), QString());

    token->setText(QStringLiteral("sekret-token"));
    // Applies through the button this time, so that both ways of entering a token are followed by
    // the search of the settings file.
    click(*d, "devTokenApply");
    d->accept();
    // The token lives in memory only.
    QSettings s(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    // Writes pending changes out first; otherwise the file read next might lack what OK has just
    // stored.
    s.sync();
    // Searches the raw file and not one key, so the token would be found under any name.
    QVERIFY(!vy::test::read_file(s.fileName()).contains("sekret-token"));
}

void TestSettingsDialog::transferReadiness_data()
{
    QTest::addColumn<bool>("devMode");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("box");
    // No token is set in this row either, so it also fixes the order of the checks: the missing
    // mode is reported before the missing token.
    QTest::newRow("developer mode off") << false << ""
                                        << "Ошибка|Включите режим разработчика, чтобы использовать эту функцию";
    QTest::newRow("no token") << true << ""
                              << "Ошибка|Отсутствует X-Admin-Token (VY_DEV_DB_TOKEN)";
}

void TestSettingsDialog::transferReadiness()
{
    QFETCH(bool, devMode);
    QFETCH(QString, token);
    QFETCH(QString, box);
    auto d = dialog(false, QStringLiteral("developer"));
    d->show();
    child<QCheckBox>(*d, "devModeCheck")->setChecked(devMode);
    BoxAnswerer boxes;
    // The buttons are disabled then; the readiness check guards the actions themselves.
    QMetaObject::invokeMethod(child<QPushButton>(*d, "devUploadButton"), "clicked");
    // Invoking the signal reaches the connected code even though the button is disabled, which
    // click() would not do.
    QMetaObject::invokeMethod(child<QPushButton>(*d, "devDownloadButton"), "clicked");
    // Both actions give the same message, and both give it at once, so there is nothing to wait
    // for.
    QCOMPARE(boxes.seen, (QStringList { box, box }));
    // The request log is not emptied first, so this counts from the start of the run. It holds
    // because no earlier test asks for the list; a test that does must come later or clear the
    // log.
    QVERIFY(m_stub.requests_to("/api/v1/admin/dev/db/list").empty());
}

void TestSettingsDialog::uploadAndDownload()
{
    QVERIFY(sign_in());
    const std::optional<vy::UserInfo> me = vy::get_auth_manager().current_user_info();
    QVERIFY(me && me->org_id);
    // After the sign-in, so that the log starts with the exchange itself.
    m_stub.clear_requests();

    // The current file is a bound database of this user, so its download passes.
    const QString source = m_env.sandbox().file(QStringLiteral("source-db/own.db"));
    vy::local_db_context().switch_to(source, QStringLiteral("test"));
    // Binds the file to this organisation, user and server. The copy that comes back carries the
    // same binding and is accepted; refusedDownloadIsDropped shows the opposite case.
    vy::save_binding(
        vy::local_db_context().engine(), *me->org_id, me->id_text(), QString::fromStdString(m_stub.base_url()));

    auto d = dialog(true, QStringLiteral("developer"), kEmail);
    d->show();
    developer_ready(*d);
    child<QLineEdit>(*d, "devCommentEdit")->setText(QStringLiteral("  перед релизом "));
    BoxAnswerer boxes;
    click(*d, "devUploadButton");
    // The click returns while the upload is still running, and one running transfer blocks the
    // other button as well.
    QVERIFY(d->is_busy());
    QVERIFY(!child<QPushButton>(*d, "devDownloadButton")->isEnabled());
    QCOMPARE(child<QPushButton>(*d, "devDownloadButton")->toolTip(), QStringLiteral("Подождите окончания операции"));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    QVERIFY2(boxes.seen[0].startsWith(QStringLiteral("Готово|Загружено: devdb-")), qPrintable(boxes.seen[0]));
    // Waited for separately, since the message can be answered before the dialog has left its busy
    // state.
    QTRY_VERIFY(!d->is_busy());
    const auto uploads = m_stub.requests_to("/api/v1/admin/dev/db/upload");
    QCOMPARE(uploads.size(), size_t(1));
    bool has_admin = false, has_bearer = false;
    for (const auto &[k, v] : uploads[0].headers) {
        // The admin header must match in name and value, while the Authorization header is looked
        // for in any case, so that no spelling of it slips through.
        has_admin = has_admin || (k == "X-Admin-Token" && v == kToken.toStdString());
        has_bearer = has_bearer || QString::fromStdString(k).compare("Authorization", Qt::CaseInsensitive) == 0;
    }
    QVERIFY(has_admin);
    // A user is signed in at this point, so a session token exists; the developer endpoint must be
    // called with the admin token alone.
    QVERIFY(!has_bearer);
    nlohmann::ordered_json meta;
    // The upload is a multipart request; the descriptive part is found by its name and not by its
    // position.
    for (const auto &part : uploads[0].parts) {
        if (part.name == "meta")
            meta = nlohmann::ordered_json::parse(part.content);
    }
    QCOMPARE(QString::fromStdString(meta.value("client_version", "")), vy::CLIENT_VERSION);
    QCOMPARE(QString::fromStdString(meta.value("db_path", "")), source);
    QCOMPARE(QString::fromStdString(meta.value("user_id", "")), me->id_text());
    QCOMPARE(QString::fromStdString(meta.value("org_id", "")), *me->org_id);
    QCOMPARE(QString::fromStdString(meta.value("user_email", "")), kEmail);
    // The comment was typed with blanks on both sides and must arrive trimmed.
    QCOMPARE(QString::fromStdString(meta.value("comment", "")), QStringLiteral("перед релизом"));

    // Download: the list for this user, the choice, the file in "dev_imports", the switch.
    boxes.seen.clear();
    QString list_title;
    int rows = 0;
    // Called for modal windows that are not message boxes. It copies what it needs into local
    // variables, because the chooser is gone by the time the checks run.
    boxes.on_other_modal = [&](QWidget &modal) {
        auto *chooser = qobject_cast<vy::DevDbSelectionDialog *>(&modal);
        if (!chooser)
            return;
        list_title = chooser->windowTitle();
        rows = chooser->list()->count();
        chooser->list()->setCurrentRow(0);
        chooser->accept();
    };
    // Created after the switch to the source file above, so that it counts the switch made by the
    // download and nothing else.
    QSignalSpy switched(&vy::local_db_context(), &vy::LocalDbContext::db_changed);
    click(*d, "devDownloadButton");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    // The listed id has a folder part in front, such as "devdb-…/own.db"; the file lands directly
    // in "dev_imports" under its last part.
    const QString target = QDir(vy::get_data_directory()).filePath(QStringLiteral("dev_imports/own.db"));
    QCOMPARE(list_title, QStringLiteral("Выбор базы данных"));
    QCOMPARE(rows, 1);
    // Long paths get break opportunities in the box.
    QCOMPARE(QString(boxes.seen[0]).remove(QChar(0x200B)),
        QStringLiteral("Готово|База загружена и активирована:\nown.db\n") + target);
    QCOMPARE(vy::get_developer_db_path(), std::optional<QString>(target));
    QCOMPARE(vy::get_current_db_path(), std::optional<QString>(target));
    // One signal means the database was switched once. Its second argument is the reason given for
    // the switch.
    QCOMPARE(switched.size(), 1);
    QCOMPARE(switched[0][1].toString(), QStringLiteral("dev_download"));
    QCOMPARE(child<QLineEdit>(*d, "devDbPathEdit")->text(), target);
    QVERIFY(QDir(QFileInfo(target).absolutePath()).entryList(QDir::Files | QDir::Hidden).contains("own.db"));
    // Hidden files are counted too, so a partial or temporary download left behind would fail
    // this.
    QCOMPARE(QDir(QFileInfo(target).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // Cancel keeps the immediate effects.
    d->reject();
    // The developer path was stored and the file opened when the download ended, not on OK, so
    // rejecting the dialog takes neither back.
    QCOMPARE(vy::get_developer_db_path(), std::optional<QString>(target));
    QCOMPARE(vy::get_current_db_path(), std::optional<QString>(target));
}

// The context still names a current database, but the file is gone from the disk, so the upload
// has a path and nothing to send.
void TestSettingsDialog::uploadWithoutACurrentFile()
{
    const QString gone = m_env.sandbox().file(QStringLiteral("gone/gone.db"));
    vy::local_db_context().switch_to(gone, QStringLiteral("test"));
    // Also proves that switch_to created the file, as removing a file that does not exist would
    // fail.
    QVERIFY(QFile::remove(gone));
    auto d = dialog(false, QStringLiteral("developer"));
    d->show();
    developer_ready(*d);
    BoxAnswerer boxes;
    m_stub.clear_requests();
    click(*d, "devUploadButton");
    // Compared without waiting: the file is checked before any background work starts, which the
    // two checks below confirm.
    QCOMPARE(boxes.seen, QStringList { "Ошибка|Активный файл базы не найден" });
    QVERIFY(!d->is_busy());
    QVERIFY(m_stub.requests_to("/api/v1/admin/dev/db/upload").empty());
}

// Each row sets one server answer for one button. The expected message is in two parts, because
// the text for the user and the technical text are checked apart.
void TestSettingsDialog::taskFailures_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status"); // 0: the server's certificate is not trusted, nothing is answered
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("box"); // "title|text"
    QTest::addColumn<QString>("details"); // how the box's details (and the log line) start
    // The box says in Russian what failed; the exchange's own text goes to the details and the log.
    QTest::newRow("upload refused") << "devUploadButton"
                                    << "/api/v1/admin/dev/db/upload" << 403 << R"({"detail":"Invalid admin token"})"
                                    << "Ошибка|Не удалось загрузить базу на сервер."
                                    << "Forbidden: invalid developer token";
    // The body is not JSON, so the plain text itself is what appears in the details.
    QTest::newRow("list fails") << "devDownloadButton"
                                << "/api/v1/admin/dev/db/list" << 500 << "oops"
                                << "Ошибка|Не удалось получить список загруженных баз."
                                << "oops";
    // A Russian detail from the server is shown to the user as it is, in place of the general
    // sentence, and the details then stay empty.
    QTest::newRow("server's own Russian detail") << "devUploadButton"
                                                 << "/api/v1/admin/dev/db/upload" << 413
                                                 << R"({"detail":"Файл базы слишком большой"})"
                                                 << "Ошибка|Файл базы слишком большой" << "";
    // The message comes from the client's constant and the details from the TLS library, so the
    // two are matched separately.
    QTest::newRow("certificate refused")
        << "devDownloadButton"
        << "/api/v1/admin/dev/db/list" << 0 << "" << QStringLiteral("Ошибка|") + vy::TLS_CERTIFICATE_ERROR_MESSAGE
        << "SSL certificate problem";
    // The exchange drops entries it cannot read; none left is no upload.
    QTest::newRow("list entry malformed") << "devDownloadButton"
                                          << "/api/v1/admin/dev/db/list" << 200 << R"([{"id": 5}])"
                                          << "Готово|Нет доступных загрузок" << "";
}

void TestSettingsDialog::taskFailures()
{
    QFETCH(QString, button);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, box);
    QFETCH(QString, details);
    // Filled only for the certificate row. The guard lasts until the function returns, so the
    // dialog's request still sees the other authority.
    std::optional<vy::test::EnvGuard> stranger;
    if (status == 0)
        stranger.emplace("VY_CA_BUNDLE", QFile::encodeName(m_caDir.filePath(QStringLiteral("other-ca.pem"))));
    else
        m_stub.script(button == QLatin1String("devUploadButton") ? "POST" : "GET", path.toStdString(),
            vy::stub::CannedAnswer::text(status, body.toStdString(), "application/json"));
    auto d = dialog(false, QStringLiteral("developer"), kEmail);
    d->show();
    developer_ready(*d);
    // Set up before the click, so that the line logged when the task fails is caught.
    vy::test::LogCapture log;
    BoxAnswerer boxes;
    child<QPushButton>(*d, button.toLatin1().constData())->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    QCOMPARE(boxes.seen[0], box);
    // An empty column demands empty details; otherwise the details must begin with the given text
    // and the log must contain it.
    if (details.isEmpty()) {
        QCOMPARE(boxes.details[0], QString());
    } else {
        QVERIFY2(boxes.details[0].startsWith(details), qPrintable(boxes.details[0]));
        QVERIFY(log.contains(details));
    }
    QTRY_VERIFY(!d->is_busy());
    // A failed transfer gives the button back, so the user can try again without reopening the
    // dialog.
    QVERIFY(child<QPushButton>(*d, button.toLatin1().constData())->isEnabled());
    QCOMPARE(vy::get_developer_db_path(), std::nullopt);
    m_stub.clear_scripts();
}

// The scripted answer is an empty list, which an open dialog would report in a message box. No box
// here therefore means that the result was dropped and not just uneventful.
void TestSettingsDialog::closingWhileATaskRuns()
{
    // The answer comes after the dialog closed: no box, nothing stored, no crash.
    vy::stub::CannedAnswer slow = vy::stub::CannedAnswer::json(200, nlohmann::ordered_json::array());
    // Long enough for the dialog to be closed before the answer arrives.
    slow.delay_ms = 500;
    m_stub.script("GET", "/api/v1/admin/dev/db/list", slow);
    auto d = dialog(false, QStringLiteral("developer"), kEmail);
    d->show();
    developer_ready(*d);
    BoxAnswerer boxes;
    click(*d, "devDownloadButton");
    QVERIFY(d->is_busy());
    d->reject();
    // The dialog stops being busy as soon as it is closed, although the request is still under
    // way; the next line waits for that.
    QVERIFY(!d->is_busy());
    QVERIFY(vy::test::pool_idle());
    // Lets the event loop run, so that a result posted by the finished task is delivered while the
    // dialog object still exists.
    QTest::qWait(50);
    QVERIFY(boxes.seen.isEmpty());
    // Destroyed last, after the late result has been dealt with.
    d.reset();
    QVERIFY(vy::test::pool_idle());
    m_stub.clear_scripts();
}

// The kept column lists the ids that remain, in input order. Without any known value nothing is
// kept, so an unknown user is not shown everybody's uploads.
void TestSettingsDialog::recordsForTheUser_data()
{
    QTest::addColumn<QString>("org");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("nothing known") << ""
                                   << ""
                                   << "" << QStringList {};
    QTest::newRow("all three") << "7"
                               << "3"
                               << "a@x" << QStringList { "all" };
    // The organisation still counts: "other-org" has 8 instead of 7, and "email-only" has no
    // organisation at all, so both drop out. "other-user" stays, since its user id is not looked
    // at.
    QTest::newRow("no user id: user_id not compared") << "7"
                                                      << ""
                                                      << "a@x" << QStringList { "all", "other-user" };
    // With no organisation and no user id to compare, the four records with this e-mail remain,
    // and the one without any data drops out.
    QTest::newRow("e-mail only") << ""
                                 << ""
                                 << "a@x" << QStringList { "all", "other-user", "email-only", "other-org" };
}

void TestSettingsDialog::recordsForTheUser()
{
    QFETCH(QString, org);
    QFETCH(QString, user);
    QFETCH(QString, email);
    QFETCH(QStringList, kept);
    // The "other-user" record has its organisation as the number 7 and the others as text. It is
    // kept for org "7", so the two forms are compared as equal.
    const QList<vy::DevDbEntry> records {
        entry("all", { { "org_id", "7" }, { "user_id", "3" }, { "user_email", "a@x" } }),
        entry("other-user", { { "org_id", 7 }, { "user_id", "4" }, { "user_email", "a@x" } }),
        entry("email-only", { { "user_email", "a@x" } }),
        entry("other-org", { { "org_id", "8" }, { "user_id", "3" }, { "user_email", "a@x" } }),
        entry("no meta", nlohmann::ordered_json::object()),
    };
    QStringList ids;
    for (const vy::DevDbEntry &e : vy::filter_dev_db_records(records, org, user, email))
        ids << e.id;
    QCOMPARE(ids, kept);
}

// The name is the last part of the id, with unsafe characters replaced. An id whose last part is
// empty or made of dots as below is refused.
void TestSettingsDialog::downloadFileNames_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name"); // "-" = refused
    QTest::newRow("plain") << "base.db"
                           << "base.db";
    QTest::newRow("folders") << "devdb-1/inner/base.db"
                             << "base.db";
    // Backslashes separate folders as well, on each platform, so the last part here is "evil.db"
    // and nothing of the drive or the ".." remains.
    QTest::newRow("backslashes") << "C:\\x\\..\\evil.db"
                                 << "evil.db";
    // The folder is cut off first and the colon and question mark then become underscores:
    // "dir/a:b?.db" gives "a_b_.db".
    QTest::newRow("unsafe characters") << "dir/a:b?.db"
                                       << "a_b_.db";
    QTest::newRow("empty") << ""
                           << "-";
    QTest::newRow("dot") << "."
                         << "-";
    QTest::newRow("dot dot") << ".."
                             << "-";
    QTest::newRow("ends in dot dot") << "devdb-2/.."
                                     << "-";
    // The last part is empty here; the name does not fall back to the folder "devdb-2".
    QTest::newRow("ends in a separator") << "devdb-2/"
                                         << "-";
}

void TestSettingsDialog::downloadFileNames()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    const std::optional<QString> got = vy::dev_db_file_name(id);
    // Turns a refusal into "-", so that one text column can hold both outcomes.
    QCOMPARE(got.value_or(QStringLiteral("-")), name);
}

// An empty box column means that any error message will do; otherwise the message must begin with
// the given text.
void TestSettingsDialog::hostileIdsStayInside_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("box");
    QTest::newRow("dot dot") << ".."
                             << "Ошибка|Недопустимый идентификатор загрузки: «..»";
    QTest::newRow("escaping folders") << "../../outside.db"
                                      << "";
    // This text is a mark for the test, which then wraps the list in an object and so sends JSON
    // of the wrong shape.
    QTest::newRow("list not an array") << "<not-an-array>"
                                       << "";
    // The id is harmless and the download succeeds, so this row fails later than the others, when
    // the received file is opened as a database.
    QTest::newRow("download not a database") << "junk.db"
                                             << "Ошибка|Не удалось переключить базу: ";
}

// Offers one prepared upload, chooses it and expects an error. The same state checks follow for
// all rows: no file left, no developer path stored and the same database open.
void TestSettingsDialog::hostileIdsStayInside()
{
    QFETCH(QString, id);
    QFETCH(QString, box);
    const bool not_array = id == QLatin1String("<not-an-array>");
    nlohmann::ordered_json list = nlohmann::ordered_json::array({ { { "id", id.toStdString() }, { "filename", "x.db" },
        { "size", 4 }, { "uploaded_at", "2026-01-01" }, { "meta", { { "user_email", kEmail.toStdString() } } } } });
    // For the marked row the list is put under an "items" key, so the answer is valid JSON but not
    // the array the client expects.
    m_stub.script("GET", "/api/v1/admin/dev/db/list",
        vy::stub::CannedAnswer::json(200, not_array ? nlohmann::ordered_json { { "items", list } } : list));
    m_stub.script("GET", "/api/v1/admin/dev/db/download/" + id.toStdString(),
        vy::stub::CannedAnswer::text(200, "not a database", "application/octet-stream"));
    const QString imports = QDir(vy::get_data_directory()).filePath(QStringLiteral("dev_imports"));
    // Starts without the folder, so a file found there afterwards can only come from this test.
    QDir(imports).removeRecursively();
    const QString db_before = vy::get_current_db_path().value_or(QString());

    auto d = dialog(false, QStringLiteral("developer"), kEmail);
    d->show();
    developer_ready(*d);
    BoxAnswerer boxes;
    // Takes the offered entry if the chooser opens at all; for an answer refused earlier the hook
    // has nothing to do.
    boxes.on_other_modal = [](QWidget &modal) {
        if (auto *chooser = qobject_cast<vy::DevDbSelectionDialog *>(&modal)) {
            chooser->list()->setCurrentRow(0);
            chooser->accept();
        }
    };
    click(*d, "devDownloadButton");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    QTRY_VERIFY(!d->is_busy());
    if (!box.isEmpty())
        QVERIFY2(boxes.seen[0].startsWith(box), qPrintable(boxes.seen[0]));
    else
        QVERIFY2(boxes.seen[0].startsWith(QStringLiteral("Ошибка|")), qPrintable(boxes.seen[0]));
    // Nothing outside "dev_imports", nothing stored, the open database as it was.
    QVERIFY(!QFileInfo::exists(QDir(vy::get_data_directory()).filePath(QStringLiteral("outside.db"))));
    // Seen from "dev_imports", the id "../../outside.db" leads to the parent of the data
    // directory. The line above checks the data directory itself, one level closer.
    QVERIFY(!QFileInfo::exists(QDir(imports).filePath(QStringLiteral("../../outside.db"))));
    QVERIFY(QDir(imports).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(vy::get_developer_db_path(), std::nullopt);
    QCOMPARE(vy::get_current_db_path().value_or(QString()), db_before);
    m_stub.clear_scripts();
}

// The list entry names this user and organisation and so passes the filter, while the file is
// bound to another one. Only the binding inside the received file can lead to the refusal.
void TestSettingsDialog::refusedDownloadIsDropped()
{
    // A file bound to another organisation: refused, deleted, never stored nor opened.
    QVERIFY(sign_in());
    const QString foreign = m_env.sandbox().file(QStringLiteral("foreign/foreign.db"));
    vy::local_db_context().switch_to(foreign, QStringLiteral("test"));
    vy::save_binding(vy::local_db_context().engine(), QStringLiteral("999"), QStringLiteral("999"),
        QString::fromStdString(m_stub.base_url()));
    const std::optional<vy::UserInfo> me = vy::get_auth_manager().current_user_info();
    QVERIFY(me && me->org_id);
    // Read after the binding was saved, so the bytes contain it. They are held as Base64 text and
    // decoded again when the download is scripted.
    const QString bytes = QString::fromLatin1(vy::test::read_file(foreign).toBase64());
    // Goes back to the first database, so that the check at the end can show that the foreign file
    // was not opened.
    vy::local_db_context().switch_to(m_original_db, QStringLiteral("test"));
    nlohmann::ordered_json list = nlohmann::ordered_json::array({ { { "id", "devdb-77/foreign.db" },
        { "filename", "foreign.db" }, { "size", 1 }, { "uploaded_at", "2026-01-01" },
        { "meta",
            { { "org_id", me->org_id->toStdString() }, { "user_id", me->id_text().toStdString() },
                { "user_email", kEmail.toStdString() } } } } });
    m_stub.script("GET", "/api/v1/admin/dev/db/list", vy::stub::CannedAnswer::json(200, list));
    m_stub.script("GET", "/api/v1/admin/dev/db/download/devdb-77/foreign.db",
        vy::stub::CannedAnswer::text(
            200, QByteArray::fromBase64(bytes.toLatin1()).toStdString(), "application/octet-stream"));
    // A path stored beforehand, which need not exist. It tells "left alone" apart from "cleared",
    // which an empty setting could not do.
    const QString previous = m_env.sandbox().file(QStringLiteral("previous.db"));
    vy::set_developer_db_path(previous);

    auto d = dialog(true, QStringLiteral("developer"), kEmail);
    d->show();
    developer_ready(*d);
    BoxAnswerer boxes;
    boxes.on_other_modal = [](QWidget &modal) {
        if (auto *chooser = qobject_cast<vy::DevDbSelectionDialog *>(&modal)) {
            chooser->list()->setCurrentRow(0);
            chooser->accept();
        }
    };
    click(*d, "devDownloadButton");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    QCOMPARE(boxes.seen[0],
        QStringLiteral(
            "Ошибка|Этот файл базы данных привязан к другой организации/серверу и не может быть подключён."));
    QCOMPARE(vy::get_developer_db_path(), std::optional<QString>(previous));
    QCOMPARE(vy::get_current_db_path(), std::optional<QString>(m_original_db));
    const QDir imports(QDir(vy::get_data_directory()).filePath(QStringLiteral("dev_imports")));
    QVERIFY(!imports.exists(QStringLiteral("foreign.db")));
    // The whole folder must be empty, hidden files included, so the refused file is not left under
    // another name either.
    QVERIFY(imports.entryList(QDir::Files | QDir::Hidden).isEmpty());
    m_stub.clear_scripts();
}

// The second record has no upload time, size or comment. Its row keeps the empty place for the
// time and shows 0 bytes, but leaves out the comment together with its dash.
void TestSettingsDialog::selectionDialogRows()
{
    vy::DevDbEntry a = entry("a", { { "comment", "первая" } });
    a.filename = QStringLiteral("a.db");
    a.size = 12;
    a.uploaded_at = QStringLiteral("2026-02-03T04:05:06");
    vy::DevDbEntry b = entry("b", { { "comment", "" } });
    b.filename = QStringLiteral("b.db");
    vy::DevDbSelectionDialog d({ a, b });
    QCOMPARE(d.list()->item(0)->text(), QStringLiteral("a.db — 2026-02-03T04:05:06 — 12 байт — первая"));
    QCOMPARE(d.list()->item(1)->text(), QStringLiteral("b.db —  — 0 байт"));
    // Row -1 clears the selection, and the dialog then reports no record instead of the first one.
    d.list()->setCurrentRow(-1);
    QVERIFY(!d.selected_record());
    d.list()->setCurrentRow(1);
    QCOMPARE(d.selected_record()->id, QStringLiteral("b"));
}

void TestSettingsDialog::windowMenuRunsTheRealDialog_data()
{
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK") << true;
    QTest::newRow("Cancel") << false;
}

// Triggers the menu entry, lets the hook type a new data directory and end the dialog with OK or
// Cancel, and then compares the settings and the open database.
void TestSettingsDialog::windowMenuRunsTheRealDialog()
{
    QFETCH(bool, ok);
    // The real window and its real dialogs: the dialog outlives its run, so the
    // server window sees the changed data directory and switches the user's file.
    QVERIFY(sign_in());
    // The server window is used where the edition has the organisation storage pages, otherwise
    // the local one; the last checks depend on this choice.
    const vy::test::WindowKind kind
        = vy::ENABLE_ORG_STORAGE_UI() ? vy::test::WindowKind::Server : vy::test::WindowKind::Local;
    auto window = m_env.window(kind, std::make_shared<const vy::test::PlaceholderPageFactory>());
    const QString before_dir = vy::get_data_directory();
    const QString db_before = vy::get_current_db_path().value_or(QString());
    const QString new_dir
        = m_env.sandbox().file(QStringLiteral("data-from-menu-") + QString::fromLatin1(QTest::currentDataTag()));
    // A QPointer turns null when its object is destroyed, so it can tell later that the dialog was
    // deleted without touching it.
    QPointer<QDialog> seen;
    QString shown_section, title;
    BoxAnswerer boxes; // the window's own notices, if any, get OK
    boxes.on_other_modal = [&](QWidget &modal) {
        auto *settings = qobject_cast<SettingsDialog *>(&modal);
        // Passes over other windows, and acts on the settings dialog once even if the hook is
        // called for it again.
        if (!settings || seen)
            return;
        seen = settings;
        shown_section = settings->current_section();
        title = settings->windowTitle();
        settings->findChild<QLineEdit *>(QStringLiteral("dataDirEdit"))->setText(new_dir);
        // Queued, so the dialog closes from its own event loop after the hook has returned and not
        // in the middle of the call.
        QMetaObject::invokeMethod(settings, ok ? "accept" : "reject", Qt::QueuedConnection);
    };
    QAction *action = settings_action(*window);
    QVERIFY(action);
    // Returns after the dialog has been closed and evaluated, which is why the checks below need
    // no waiting.
    action->trigger();
    // An empty title would mean that the hook met no settings dialog, so this comes before the
    // checks on its content.
    QVERIFY(!title.isEmpty());
    QCOMPARE(title, QStringLiteral("Настройки"));
    QCOMPARE(shown_section, QStringLiteral("db"));
    QVERIFY(seen.isNull()); // deleted by the window's runner after reading it
    // Cancel must leave the typed directory unused: neither the setting nor the open database may
    // have changed.
    if (!ok) {
        QCOMPARE(vy::get_data_directory(), before_dir);
        QCOMPARE(vy::get_current_db_path().value_or(QString()), db_before);
        return;
    }
    QCOMPARE(QDir(vy::get_data_directory()).absolutePath(), QDir(new_dir).absolutePath());
    // Only the server window moves the user's database along with the data directory, so the new
    // location is checked for that kind alone.
    if (kind == vy::test::WindowKind::Server) {
        const std::optional<QString> now = vy::get_current_db_path();
        QVERIFY(now);
        QVERIFY2(now->startsWith(QDir(new_dir).absolutePath()), qPrintable(*now));
    }
    // The window must also have let go of its own pointer to the deleted dialog.
    QVERIFY(window->settings_dialog() == nullptr);
    // The window goes first, so that it is no longer there when the data directory is set back.
    window.reset();
    vy::set_data_directory(before_dir);
}

// Creates the QApplication that the widgets need and runs the private slots as tests. The
// generated moc source is included below because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
