// The set-up wizard's rules as tables: pages, navigation buttons, storage
// complete / blocked / administrator, storage controls, and the checks of
// what the user types.

#include "modules/auth/account_validators.h"
#include "modules/auth/onboarding_state.h"
#include "modules/core/org_storage_rules.h"

#include <QtTest>

using vy::OnboardingButtons;
using vy::OnboardingIssue;
using vy::OnboardingPage;
using vy::OnboardingState;
using vy::OrgStorageControls;
using vy::OrgStorageInputs;

// Lets Qt Test keep these types in table columns, which hold their values as QVariant, and lets
// QFETCH take them out again.
Q_DECLARE_METATYPE(OnboardingState)
Q_DECLARE_METATYPE(OrgStorageInputs)
Q_DECLARE_METATYPE(std::optional<OnboardingIssue>)

namespace {

// A state from a short list of flags: "server" (storage page), "creating",
// "busy", "done" (registration completed), "admin", "required", "valid"
// (administrator password), "pending", "inputs" (storage inputs complete),
// "stored" (session settings exist), "complete" (and are complete),
// "schema" (schema missing), "saved" (password on the server), "change".
OnboardingState make(const QStringList &flags, int page = 0)
{
    // A flag that is not listed leaves its field false, so a row names only what matters to it. A
    // misspelt flag is not reported; it simply has no effect.
    OnboardingState s;
    s.storage_page_enabled = flags.contains("server");
    s.creating_organization = flags.contains("creating");
    s.busy = flags.contains("busy");
    s.registration_completed = flags.contains("done");
    s.is_admin = flags.contains("admin");
    s.required = flags.contains("required");
    s.admin_password_valid = flags.contains("valid");
    s.has_pending_storage = flags.contains("pending");
    s.storage_inputs_complete = flags.contains("inputs");
    // Complete settings must also exist, so "complete" sets both fields and a row need not name
    // "stored" as well.
    s.session_storage_exists = flags.contains("stored") || flags.contains("complete");
    s.session_storage_complete = flags.contains("complete");
    s.schema_missing = flags.contains("schema");
    s.password_saved_on_server = flags.contains("saved");
    s.password_change_requested = flags.contains("change");
    // The index counts within the pages of the given edition and session, so 2 is the storage page
    // on the server edition and the summary on the local one.
    s.page_index = page;
    return s;
}

// Folds the whole button state into one line, so a single comparison covers all fields and a
// failure shows them together. Flags print as 1 or 0: "next=Далее:0" is a Next button that is
// disabled.
QString describe(const OnboardingButtons &b)
{
    return QStringLiteral("back=%1 next=%2:%3 cancel=%4:%5")
        .arg(b.back_enabled)
        .arg(b.next_text)
        .arg(b.next_enabled)
        .arg(b.cancel_text)
        .arg(b.cancel_enabled);
}

// The same for the storage controls. Pairs such as "change=1:0" read visible, then enabled. The
// state text comes last and may be empty, so many expected lines end in "state=".
QString describe(const OrgStorageControls &c)
{
    return QStringLiteral("form=%1:%2 block=%3 test=%4 init=%5 change=%6:%7 edit=%8 state=%9")
        .arg(c.form_visible)
        .arg(c.form_enabled)
        .arg(c.block_visible)
        .arg(c.test_enabled)
        .arg(c.init_enabled)
        .arg(c.change_password_visible)
        .arg(c.change_password_enabled)
        .arg(c.password_edit_enabled)
        .arg(c.password_state_text);
}

// Six strings in a row: the compiler will not notice two that are swapped, so keep to the order
// host, port, database, user, password, share.
OrgStorageInputs inputs(const QString &host, const QString &port, const QString &db, const QString &user,
    const QString &password, const QString &share)
{
    return OrgStorageInputs { host, port, db, user, password, share };
}

} // namespace

// Each _data slot fills the table for the slot of the same name. The functions under test take
// their whole input as arguments, so a row builds a state, calls one rule and compares, with no
// wizard window involved.
class TestOnboardingState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pages_data();
    void pages();
    void buttons_data();
    void buttons();
    void storageFlags_data();
    void storageFlags();
    void storageControls_data();
    void storageControls();
    void organizationCheck_data();
    void organizationCheck();
    void passwordFeedback_data();
    void passwordFeedback();
    void administratorCheck_data();
    void administratorCheck();
    void registrationRequest();
    void storageComplete_data();
    void storageComplete();
    void storageRecord_data();
    void storageRecord();
    void testTarget_data();
    void testTarget();
    void portText_data();
    void portText();
    void schemaText();
};

void TestOnboardingState::pages_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("creating");
    QTest::addColumn<QList<OnboardingPage>>("pages");
    using P = OnboardingPage;
    // Two flags decide the list: the edition adds or removes the storage page, and creating an
    // organisation adds the others. A signed-in user has nothing to create, which leaves storage
    // alone, or no page at all in the local edition.
    QTest::newRow("server, signed out") << true << true
                                        << QList<P> { P::Organization, P::Administrator, P::Storage, P::Summary };
    QTest::newRow("server, signed in") << true << false << QList<P> { P::Storage };
    QTest::newRow("local, signed out") << false << true << QList<P> { P::Organization, P::Administrator, P::Summary };
    QTest::newRow("local, signed in") << false << false << QList<P> {};
}

void TestOnboardingState::pages()
{
    QFETCH(bool, server);
    QFETCH(bool, creating);
    QFETCH(QList<OnboardingPage>, pages);
    QCOMPARE(vy::onboarding_pages(server, creating), pages);
    // The same two flags put into a state, with the page index at its default. There must be a
    // current page exactly when the list is not empty; the local edition signed in is the row that
    // has none.
    OnboardingState s;
    s.storage_page_enabled = server;
    s.creating_organization = creating;
    QCOMPARE(vy::current_page(s).has_value(), !pages.isEmpty());
}

// Pages of the server edition while creating: 0 organisation, 1 administrator,
// 2 storage, 3 summary; of the local one: 0, 1, 2 summary.
void TestOnboardingState::buttons_data()
{
    QTest::addColumn<OnboardingState>("state");
    QTest::addColumn<QString>("expected");
    // The usual end of a line: the cancel button reads "Отмена" and is enabled. Rows that differ
    // from it spell out their own.
    const QString cancel = QStringLiteral("cancel=Отмена:1");
    auto row = [](const char *name, const OnboardingState &s, const QString &e) { QTest::newRow(name) << s << e; };

    // The first page has nothing to go back to. Next is enabled here although the state says
    // nothing of the name or the INN; those have their own check, organizationCheck.
    row("organisation", make({ "server", "creating" }, 0), "back=0 next=Далее:1 " + cancel);
    // A required wizard cannot be put off, so its cancel button offers to leave the program's
    // set-up with "Выйти" in place of "Отмена".
    row("organisation, required", make({ "server", "creating", "required" }, 0), "back=0 next=Далее:1 cancel=Выйти:1");
    // Work in progress disables all three buttons but keeps their texts.
    row("organisation, busy", make({ "server", "creating", "busy" }, 0), "back=0 next=Далее:0 cancel=Отмена:0");
    // On this page Next follows the password check: the same state with "valid" added, one row
    // below, enables it.
    row("administrator, password invalid", make({ "server", "creating" }, 1), "back=1 next=Далее:0 " + cancel);
    row("administrator, password valid", make({ "server", "creating", "valid" }, 1), "back=1 next=Далее:1 " + cancel);
    row("administrator, busy", make({ "server", "creating", "valid", "busy" }, 1),
        "back=0 next=Далее:0 cancel=Отмена:0");
    // With incomplete settings the button reads "Сохранить" and stays enabled. It turns into
    // "Далее" once the typed inputs are complete or settings are already pending, as the next two
    // rows show.
    row("storage creating, incomplete", make({ "server", "creating", "valid" }, 2),
        "back=1 next=Сохранить:1 " + cancel);
    row("storage creating, inputs complete", make({ "server", "creating", "inputs" }, 2),
        "back=1 next=Далее:1 " + cancel);
    row("storage creating, pending", make({ "server", "creating", "pending" }, 2), "back=1 next=Далее:1 " + cancel);
    // Nothing has been created up to this point, so going back is still allowed; the button that
    // starts the registration is "Создать".
    row("summary", make({ "server", "creating" }, 3), "back=1 next=Создать:1 " + cancel);
    row("summary, busy", make({ "server", "creating", "busy" }, 3), "back=0 next=Создать:0 cancel=Отмена:0");
    // Once the organisation is registered, back and cancel are disabled for good: the account
    // exists and cannot be undone from here. What is left is to finish.
    row("registered, summary", make({ "server", "creating", "done" }, 3), "back=0 next=Готово:1 cancel=Отмена:0");
    // After registration the pending settings are being saved. This row and the next differ only
    // in "busy": while it is set the button reads "Готово" and is disabled.
    row("registered, saving", make({ "server", "creating", "done", "busy", "pending" }, 2),
        "back=0 next=Готово:0 cancel=Отмена:0");
    // Settings still pending with no work running mean that the save did not succeed, so the
    // storage page offers "Сохранить" again.
    row("registered, save failed", make({ "server", "creating", "done", "pending" }, 2),
        "back=0 next=Сохранить:1 cancel=Отмена:0");
    // The same flags on the summary page give "Готово": the retry is offered on the storage page
    // only, and a failed save does not keep the user in the wizard.
    row("registered, save failed, summary", make({ "server", "creating", "done", "pending" }, 3),
        "back=0 next=Готово:1 cancel=Отмена:0");
    // The text of the cancel button still follows "required" after registration, but the button
    // stays disabled.
    row("registered, required", make({ "server", "creating", "done", "required" }, 2),
        "back=0 next=Готово:1 cancel=Выйти:0");
    // Index 2 without the storage page is the summary, hence "Создать" and not a storage button.
    row("local summary", make({ "creating" }, 2), "back=1 next=Создать:1 " + cancel);
    row("local registered", make({ "creating", "done" }, 2), "back=0 next=Готово:1 cancel=Отмена:0");
    // From here on nobody is creating, so page 0 of the server edition is the storage page. The
    // text depends on the session's settings: "Готово" when they are complete, "Сохранить" when
    // they are missing or incomplete.
    row("admin, storage complete", make({ "server", "admin", "complete" }), "back=0 next=Готово:1 " + cancel);
    row("admin, storage missing", make({ "server", "admin" }), "back=0 next=Сохранить:1 " + cancel);
    row("admin, storage incomplete", make({ "server", "admin", "stored" }), "back=0 next=Сохранить:1 " + cancel);
    row("admin, saving", make({ "server", "admin", "busy" }), "back=0 next=Сохранить:0 cancel=Отмена:0");
    // A member sees the same text as an administrator, but the button is disabled, since a member
    // may not save the settings.
    row("member, storage missing", make({ "server" }), "back=0 next=Сохранить:0 " + cancel);
    row("member, storage incomplete", make({ "server", "stored" }), "back=0 next=Сохранить:0 " + cancel);
    row("member, storage complete", make({ "server", "complete" }), "back=0 next=Готово:1 " + cancel);
    // With "required" set, a member without storage can do nothing but leave.
    row("member, required", make({ "server", "required" }), "back=0 next=Сохранить:0 cancel=Выйти:1");
    // There is no page to show here, yet the button must let the user finish.
    row("local, signed in", make({}), "back=0 next=Готово:1 " + cancel);
    row("local, signed in, required", make({ "required" }), "back=0 next=Готово:1 cancel=Выйти:1");
}

void TestOnboardingState::buttons()
{
    QFETCH(OnboardingState, state);
    QFETCH(QString, expected);
    QCOMPARE(describe(vy::onboarding_buttons(state)), expected);
}

void TestOnboardingState::storageFlags_data()
{
    // In these rows blocked is true exactly where the user is no administrator and the storage is
    // not complete: someone who could fill the gap is not blocked by it.
    QTest::addColumn<OnboardingState>("state");
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("blocked");
    // Whoever creates an organisation counts as its administrator before any session exists, so
    // the "admin" flag is not needed.
    QTest::newRow("creating, nothing typed") << make({ "server", "creating" }) << true << false << false;
    QTest::newRow("creating, inputs") << make({ "server", "creating", "inputs" }) << true << true << false;
    QTest::newRow("creating, pending") << make({ "server", "creating", "pending" }) << true << true << false;
    // While creating only the typed or pending settings count, never the session's.
    QTest::newRow("creating, session complete") << make({ "server", "creating", "complete" }) << true << false << false;
    QTest::newRow("admin, none") << make({ "server", "admin" }) << true << false << false;
    // For a signed-in administrator it is the other way round from creating: typed inputs do not
    // count until the session holds them.
    QTest::newRow("admin, inputs only") << make({ "server", "admin", "inputs" }) << true << false << false;
    QTest::newRow("admin, complete") << make({ "server", "admin", "complete" }) << true << true << false;
    QTest::newRow("member, none") << make({ "server" }) << false << false << true;
    QTest::newRow("member, incomplete") << make({ "server", "stored" }) << false << false << true;
    QTest::newRow("member, complete") << make({ "server", "complete" }) << false << true << false;
    // The local edition has no storage to set up, so it counts as complete without any settings
    // and a member is never blocked.
    QTest::newRow("local member") << make({}) << false << true << false;
    QTest::newRow("local creating") << make({ "creating" }) << true << true << false;
}

void TestOnboardingState::storageFlags()
{
    QFETCH(OnboardingState, state);
    QFETCH(bool, administrator);
    QFETCH(bool, complete);
    QFETCH(bool, blocked);
    QCOMPARE(vy::is_storage_administrator(state), administrator);
    QCOMPARE(vy::is_storage_complete(state), complete);
    QCOMPARE(vy::is_storage_blocked(state), blocked);
}

void TestOnboardingState::storageControls_data()
{
    QTest::addColumn<OnboardingState>("state");
    QTest::addColumn<QString>("expected");
    const QString saved = QStringLiteral("Пароль сохранен на сервере");
    // The button for changing the password is hidden while no password is saved, though its
    // enabled flag is already 1; the two flags are set apart from each other.
    QTest::newRow("creating") << make({ "server", "creating" })
                              << "form=1:1 block=0 test=1 init=0 change=0:1 edit=1 state=";
    // Initialising the database is offered only after its schema was found missing; the rest is as
    // in the row above.
    QTest::newRow("creating, schema missing")
        << make({ "server", "creating", "schema" }) << "form=1:1 block=0 test=1 init=1 change=0:1 edit=1 state=";
    // Work in progress stops the test and the initialisation, but the form itself stays enabled.
    QTest::newRow("admin, schema missing, busy")
        << make({ "server", "admin", "schema", "busy" }) << "form=1:1 block=0 test=0 init=0 change=0:1 edit=1 state=";
    // A saved password is not shown: its field is locked, a text says that the server holds one,
    // and a button offers to change it.
    QTest::newRow("admin, password saved") << make({ "server", "admin", "stored", "saved" })
                                           << "form=1:1 block=0 test=1 init=0 change=1:1 edit=0 state=" + saved;
    // Asking for the change unlocks the field and removes both the text and the button.
    QTest::newRow("admin, change requested") << make({ "server", "admin", "stored", "saved", "change" })
                                             << "form=1:1 block=0 test=1 init=0 change=0:1 edit=1 state=";
    // Without complete settings a member gets the blocking notice in place of the form, never
    // both.
    QTest::newRow("member, none") << make({ "server" }) << "form=0:0 block=1 test=0 init=0 change=0:0 edit=1 state=";
    // A member may look at complete settings but not touch them. The form is visible and disabled,
    // and the missing schema does not enable initialisation as it does for the creator.
    QTest::newRow("member, stored, saved") << make({ "server", "complete", "saved", "schema" })
                                           << "form=1:0 block=0 test=0 init=0 change=1:0 edit=0 state=" + saved;
}

void TestOnboardingState::storageControls()
{
    QFETCH(OnboardingState, state);
    QFETCH(QString, expected);
    QCOMPARE(describe(vy::onboarding_storage_controls(state)), expected);
}

void TestOnboardingState::organizationCheck_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("inn");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("message"); // empty: passes
    // Despite its name this is the message for any malformed INN, letters included.
    const QString length = QStringLiteral("ИНН должен содержать 10 или 12 цифр");
    // Blanks alone do not make a name.
    QTest::newRow("no name") << "   "
                             << "7707083893" << true << "Введите название организации";
    QTest::newRow("server, empty INN") << "ООО Ромашка"
                                       << "" << true << "ИНН обязателен";
    // The name is enough in the local edition, where the INN is optional; the same input with the
    // INN required fails one row above.
    QTest::newRow("local, empty INN") << "ООО Ромашка"
                                      << "" << false << "";
    QTest::newRow("letters") << "ООО Ромашка"
                             << "77070838ab" << true << length;
    // As with the validator itself, an optional INN that is filled in must still be well formed.
    QTest::newRow("11 digits") << "ООО Ромашка"
                               << "77070838931" << false << length;
    QTest::newRow("10 digits, padded") << "ООО Ромашка"
                                       << " 7707083893 " << true << "";
    QTest::newRow("12 digits") << "ИП Иванов"
                               << "500100732259" << true << "";
}

void TestOnboardingState::organizationCheck()
{
    QFETCH(QString, name);
    QFETCH(QString, inn);
    QFETCH(bool, required);
    QFETCH(QString, message);
    const std::optional<OnboardingIssue> issue = vy::check_organization_page(name, inn, required);
    // The expected message doubles as the verdict: an empty one means that no issue may be
    // returned.
    QCOMPARE(issue.has_value(), !message.isEmpty());
    if (issue) {
        QCOMPARE(issue->title, QStringLiteral("Организация"));
        QCOMPARE(issue->message, message);
    }
}

void TestOnboardingState::passwordFeedback_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    // How many password rules are broken; the mismatch is not counted here but has a column of its
    // own.
    QTest::addColumn<int>("policy_errors");
    QTest::addColumn<bool>("mismatch");
    QTest::addColumn<bool>("valid");
    // Untouched fields are not valid, yet they show no errors, so the page does not open with
    // complaints.
    QTest::newRow("both empty") << ""
                                << "" << 0 << false << false;
    // One character in the confirmation ends that grace: the empty password now breaks all three
    // rules and also differs, which makes four errors.
    QTest::newRow("confirmation alone") << ""
                                        << "x" << 3 << true << false;
    // Letters and a digit are there, so three characters break only the length rule.
    QTest::newRow("short") << "Ab1"
                           << "Ab1" << 1 << false << false;
    QTest::newRow("no digit") << "Abcdefghijk"
                              << "Abcdefghijk" << 1 << false << false;
    QTest::newRow("no letter") << "1234567890-"
                               << "1234567890-" << 1 << false << false;
    QTest::newRow("cyrillic letters count") << "Пароль-надёжный-1"
                                            << "Пароль-надёжный-1" << 0 << false << true;
    // Both texts would pass the rules alone; the last character differs, so the mismatch is the
    // only error.
    QTest::newRow("differ") << "Vera-Pass-2024"
                            << "Vera-Pass-2025" << 0 << true << false;
    QTest::newRow("good") << "Vera-Pass-2024"
                          << "Vera-Pass-2024" << 0 << false << true;
}

void TestOnboardingState::passwordFeedback()
{
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    QFETCH(int, policy_errors);
    QFETCH(bool, mismatch);
    QFETCH(bool, valid);
    const vy::PasswordFeedback f = vy::check_admin_password(password, confirmation);
    // Takes the texts from the policy function, whose wording has its own test, and repeats the
    // exception for two empty fields.
    QStringList expected
        = password.isEmpty() && confirmation.isEmpty() ? QStringList() : vy::validate_password_policy(password);
    // Keeps the line above honest: the count comes from the table, so a policy that lost a rule
    // would show here.
    QCOMPARE(expected.size(), policy_errors);
    // The mismatch comes after the policy errors, and the order is compared.
    if (mismatch)
        expected << QStringLiteral("Пароли не совпадают");
    QCOMPARE(f.errors, expected);
    QCOMPARE(f.valid, valid);
    // Any error marks the password field, a mismatch included, while the confirmation field is
    // marked for a mismatch alone. For "Ab1" typed twice only the first is marked; for two
    // passwords that differ, both are.
    QCOMPARE(f.password_invalid, !expected.isEmpty());
    QCOMPARE(f.confirmation_invalid, mismatch);
}

void TestOnboardingState::administratorCheck_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    // An e-mail of blanks counts as missing, even though the password is good.
    QTest::newRow("no e-mail") << "  "
                               << "Vera-Pass-2024"
                               << "Vera-Pass-2024"
                               << "Администратор"
                               << "Email и пароль обязательны";
    // This password also breaks the rules and differs from its confirmation, but the missing field
    // is reported first, under the page's own title.
    QTest::newRow("no password") << "vera@example.ru"
                                 << ""
                                 << "x"
                                 << "Администратор"
                                 << "Email и пароль обязательны";
    // With both fields filled the complaint comes from the password feedback, under the title
    // "Пароль".
    QTest::newRow("mismatch") << "vera@example.ru"
                              << "Vera-Pass-2024"
                              << "Vera"
                              << "Пароль"
                              << "Пароли не совпадают";
    // Only presence is checked: an address without an @ passes this page.
    QTest::newRow("passes, no form check of the e-mail") << "vera"
                                                         << "Vera-Pass-2024"
                                                         << "Vera-Pass-2024"
                                                         << ""
                                                         << "";
}

void TestOnboardingState::administratorCheck()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    QFETCH(QString, title);
    QFETCH(QString, message);
    // The page check does not judge the password itself; it is handed the same feedback that marks
    // the fields, so the two cannot disagree.
    const auto issue = vy::check_administrator_page(email, password, vy::check_admin_password(password, confirmation));
    QCOMPARE(issue.has_value(), !title.isEmpty());
    if (issue)
        QCOMPARE(*issue, (OnboardingIssue { title, message }));
}

void TestOnboardingState::registrationRequest()
{
    // The fields are trimmed except the password, whose outer blanks are part of what the user
    // chose and must reach the server unchanged.
    const vy::RegistrationRequest full
        = vy::registration_request(QStringLiteral(" ООО Лютик "), QStringLiteral(" 7707083893 "),
            QStringLiteral(" vera@example.ru "), QStringLiteral(" pw with blanks "), QStringLiteral(" Вера "));
    QCOMPARE(full,
        (vy::RegistrationRequest { "ООО Лютик", QStringLiteral("7707083893"), "vera@example.ru", " pw with blanks ",
            QStringLiteral("Вера") }));
    // Optional fields left blank become absent values, not empty strings: two blanks for the INN
    // and an empty full name both give nullopt.
    const vy::RegistrationRequest bare = vy::registration_request("Лютик", "  ", "v@e.ru", "pw", "");
    QCOMPARE(bare.inn, std::optional<QString>());
    QCOMPARE(bare.full_name, std::optional<QString>());
}

void TestOnboardingState::storageComplete_data()
{
    QTest::addColumn<OrgStorageInputs>("in");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("change");
    QTest::addColumn<bool>("complete");
    const QString share = QStringLiteral("\\\\srv\\tenders");
    // The port and the user may stay empty, as both have defaults; host, database, share and a
    // password are what counts.
    QTest::newRow("all typed") << inputs("db", "", "tenders", "", "pw", share) << false << false << true;
    QTest::newRow("no host") << inputs(" ", "", "tenders", "", "pw", share) << false << false << false;
    QTest::newRow("no database") << inputs("db", "", "", "", "pw", share) << false << false << false;
    QTest::newRow("no share") << inputs("db", "", "tenders", "", "pw", "  ") << false << false << false;
    // A no-break space is a blank too, so this password counts as missing.
    QTest::newRow("password of blanks") << inputs("db", "", "tenders", "", " \t\u00a0", share) << false << false
                                        << false;
    // A password that the server already holds replaces the typed one.
    QTest::newRow("password on the server") << inputs("db", "", "tenders", "", "", share) << true << false << true;
    // Asking to change the password gives up the saved one, so the same empty field now leaves the
    // settings incomplete.
    QTest::newRow("change asked") << inputs("db", "", "tenders", "", "", share) << true << true << false;
}

void TestOnboardingState::storageComplete()
{
    QFETCH(OrgStorageInputs, in);
    QFETCH(bool, saved);
    QFETCH(bool, change);
    QFETCH(bool, complete);
    QCOMPARE(vy::storage_inputs_complete(in, saved, change), complete);
}

void TestOnboardingState::storageRecord_data()
{
    QTest::addColumn<OrgStorageInputs>("in");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("message"); // empty: a record results
    // The port and the user are compared only when a record results; rows with a message carry 0
    // and an empty text as fillers.
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    const QString share = QStringLiteral("\\\\srv\\tenders");
    const QString fill = QStringLiteral("Заполните хост, базу данных и путь к тендерной папке.");
    // An empty port becomes 5432 and a blank user becomes "vy_app"; the blanks around the host are
    // cut.
    QTest::newRow("defaults") << inputs(" db ", "", "tenders", " ", "pw", share) << false << "" << 5432 << "vy_app";
    QTest::newRow("port typed") << inputs("db", " 6432 ", "tenders", "app", "pw", share) << false << "" << 6432
                                << "app";
    // Text that is no number is refused with its own message, apart from that for a number outside
    // the range.
    QTest::newRow("port with a letter") << inputs("db", "54a2", "tenders", "", "pw", share) << false
                                        << "Порт должен быть числом" << 0 << "";
    const QString range = QStringLiteral("Порт должен быть в диапазоне 1..65535");
    // One above the highest port; together with port 0 below it this tests both ends of the range
    // from outside.
    QTest::newRow("port above 65535") << inputs("db", "65536", "tenders", "", "pw", share) << false << range << 0
                                      << "";
    QTest::newRow("port 0") << inputs("db", "0", "tenders", "", "pw", share) << false << range << 0 << "";
    QTest::newRow("no password") << inputs("db", "", "tenders", "", "", share) << false
                                 << "Укажите пароль для базы данных" << 0 << "";
    // The password may stay empty because the server has one; the same inputs with saved set to
    // false are refused one row above.
    QTest::newRow("password on the server")
        << inputs("db", "", "tenders", "", "", share) << true << "" << 5432 << "vy_app";
    // Host, database and share have one message in common, which names all three.
    QTest::newRow("no share") << inputs("db", "", "tenders", "", "pw", "") << false << fill << 0 << "";
    QTest::newRow("no host") << inputs("", "", "tenders", "", "pw", share) << false << fill << 0 << "";
}

void TestOnboardingState::storageRecord()
{
    QFETCH(OrgStorageInputs, in);
    QFETCH(bool, saved);
    QFETCH(QString, message);
    QFETCH(int, port);
    QFETCH(QString, user);
    const vy::StorageRecord record = vy::storage_record_from_inputs(in, saved, false);
    QCOMPARE(record.settings.has_value(), message.isEmpty());
    // A record and an issue exclude each other, so the issue is read only where there are no
    // settings; the return keeps the checks below from reading settings that are absent.
    if (!record.settings) {
        QCOMPARE(*record.issue, (OnboardingIssue { QStringLiteral("Хранилище"), message }));
        return;
    }
    QCOMPARE(record.settings->storage_pg_host, std::optional<QString>(in.host.trimmed()));
    QCOMPARE(record.settings->storage_pg_port, std::optional<int>(port));
    QCOMPARE(record.settings->storage_pg_user, std::optional<QString>(user));
    const QString password = in.password.trimmed();
    // With an empty field the record leaves the password unset instead of sending an empty one,
    // which matters when the server already holds a password.
    QCOMPARE(record.settings->storage_pg_password,
        password.isEmpty() ? std::optional<QString>() : std::optional<QString>(password));
    // The record built from the form leaves has_password false, even in the row where a password
    // is saved on the server.
    QVERIFY(!record.settings->has_password);
}

void TestOnboardingState::testTarget_data()
{
    QTest::addColumn<OrgStorageInputs>("in");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("port");
    // The test is more lenient than the save: "54a2" is refused by storageRecord, but here it
    // falls back to 5432. The empty share is no obstacle either, since only the database is tried.
    QTest::newRow("port with a letter tests 5432") << inputs("db", "54a2", "tenders", "", "pw", "") << "" << 5432;
    QTest::newRow("typed port") << inputs(" db ", "6432", "tenders", "", "pw", "") << "" << 6432;
    // A missing host is named before anything else, although the typed port is good; the database
    // row below gives the same message.
    QTest::newRow("no host") << inputs("", "6432", "tenders", "", "pw", "")
                             << "Укажите хост, порт и базу данных для проверки" << 0;
    QTest::newRow("no database") << inputs("db", "", " ", "", "pw", "")
                                 << "Укажите хост, порт и базу данных для проверки" << 0;
    // The function is not told about a saved password, so one must be typed for the test; a tab
    // alone does not count.
    QTest::newRow("no password") << inputs("db", "", "tenders", "", "\t", "") << "Укажите пароль для базы данных" << 0;
}

void TestOnboardingState::testTarget()
{
    QFETCH(OrgStorageInputs, in);
    QFETCH(QString, message);
    QFETCH(int, port);
    const vy::StorageTestTarget target = vy::storage_test_target(in);
    QCOMPARE(target.config.has_value(), message.isEmpty());
    if (!target.config) {
        QCOMPARE(*target.issue, (OnboardingIssue { QStringLiteral("Проверка"), message }));
        return;
    }
    QCOMPARE(target.config->value("host").toString(), in.host.trimmed());
    QCOMPARE(target.config->value("port").toInt(), port);
    // The rows leave the user empty, so the connection has to be tried with the default one.
    QCOMPARE(target.config->value("user").toString(), QStringLiteral("vy_app"));
    QCOMPARE(target.config->value("password").toString(), QStringLiteral("pw"));
}

// One reading of the port field for the wizard's save and test and the
// settings section's rule: a number outside the range is named as such,
// never taken for a missing field.
void TestOnboardingState::portText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port"); // 0: no port
    QTest::addColumn<QString>("message"); // the save's message without a port
    QTest::addColumn<int>("tested"); // the port the test tries, 0: refused with the message
    const QString digits = QStringLiteral("Порт должен быть числом");
    const QString range = QStringLiteral("Порт должен быть в диапазоне 1..65535");
    QTest::newRow("empty") << "" << 5432 << "" << 5432;
    // A number outside the range is refused by the save and the test alike, with the same message.
    QTest::newRow("0") << "0" << 0 << range << 0;
    QTest::newRow("1") << "1" << 1 << "" << 1;
    QTest::newRow("65535") << "65535" << 65535 << "" << 65535;
    QTest::newRow("65536") << "65536" << 0 << range << 0;
    QTest::newRow("70000") << "70000" << 0 << range << 0;
    // The one row where the two part: the save refuses the text, while the test tries 5432. That
    // is why the port and the tested port need separate columns.
    QTest::newRow("abc") << "abc" << 0 << digits << 5432;
    QTest::newRow("blanks around") << " 5432 " << 5432 << "" << 5432;
}

void TestOnboardingState::portText()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QFETCH(QString, message);
    QFETCH(int, tested);
    // Port 0 is never valid, so the table can use it for "none", which becomes nullopt here.
    const std::optional<int> expected = port ? std::optional<int>(port) : std::nullopt;
    QCOMPARE(vy::normalize_port(text), expected);

    // The other fields are filled with good values, so the port text alone decides the outcome.
    const OrgStorageInputs in = inputs("db", text, "tenders", "", "pw", QStringLiteral("\\\\srv\\tenders"));
    const vy::StorageRecord record = vy::storage_record_from_inputs(in, false, false);
    if (record.settings)
        QCOMPARE(record.settings->storage_pg_port, expected);
    else
        QCOMPARE(*record.issue, (OnboardingIssue { QStringLiteral("Хранилище"), message }));
    // Checks that the branch above was the right one: settings must exist exactly when the table
    // has no message.
    QCOMPARE(record.settings.has_value(), message.isEmpty());

    const vy::StorageTestTarget target = vy::storage_test_target(in);
    if (target.config)
        QCOMPARE(target.config->value("port").toInt(), tested);
    else
        QCOMPARE(*target.issue, (OnboardingIssue { QStringLiteral("Проверка"), message }));
    // The same for the test. For "abc" the message column is filled but the port tried is 5432, so
    // the verdict has to come from the port and not from the message.
    QCOMPARE(target.config.has_value(), tested != 0);
}

void TestOnboardingState::schemaText()
{
    // The names of the missing tables are joined with a comma and a blank, in the order given.
    QCOMPARE(vy::schema_missing_text({ "vy.notes", "vy.projects" }),
        QStringLiteral(
            "Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: vy.notes, vy.projects)"));
    // An empty list gives a dash, so the brackets in the message are never left empty.
    QCOMPARE(vy::schema_missing_text({}),
        QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: —)"));
}

// The rules are plain functions without widgets, so these tables run without a display.
QTEST_GUILESS_MAIN(TestOnboardingState)
#include "tst_onboarding_state.moc"
