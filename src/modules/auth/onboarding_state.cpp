/*
 * Decides what the onboarding steps show and accept, purely from an OnboardingState or the typed
 * text, with nothing kept between calls. The page list comes first: current_page picks from it,
 * and onboarding_buttons labels the buttons by that page and the storage rules. The page checks
 * return an issue to display, or nothing when the input passes. The two storage builders return
 * either a usable result or the issue that prevented it.
 */
#include "modules/auth/onboarding_state.h"

#include "modules/auth/account_validators.h"
#include "modules/core/org_storage_rules.h"

#include <algorithm>

namespace vy {

namespace {

const QString STORAGE_TITLE = QStringLiteral("Хранилище");
const QString DEFAULT_USER = QStringLiteral("vy_app");

// Turns a field of spaces into no value, so blank optional text is not passed on as an empty
// string.
std::optional<QString> trimmed_or_null(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// A password for which the sanitizer returns nothing becomes an empty string, so callers treat it
// as not entered.
QString cleaned_password(const QString &text)
{
    return sanitize_org_storage_password(text).value_or(QString());
}

QString user_or_default(const QString &text)
{
    const QString user = text.trimmed();
    return user.isEmpty() ? DEFAULT_USER : user;
}

} // namespace

// With storage enabled, creating an organisation takes four pages, Organization, Administrator,
// Storage and Summary; without it, three. Anyone else gets the Storage page alone or an empty
// list, which callers must expect.
QList<OnboardingPage> onboarding_pages(bool storage_page_enabled, bool creating_organization)
{
    if (!creating_organization)
        return storage_page_enabled ? QList<OnboardingPage> { OnboardingPage::Storage } : QList<OnboardingPage> {};
    QList<OnboardingPage> pages { OnboardingPage::Organization, OnboardingPage::Administrator };
    if (storage_page_enabled)
        pages << OnboardingPage::Storage;
    pages << OnboardingPage::Summary;
    return pages;
}

QList<OnboardingPage> onboarding_pages(const OnboardingState &state)
{
    return onboarding_pages(state.storage_page_enabled, state.creating_organization);
}

std::optional<OnboardingPage> current_page(const OnboardingState &state)
{
    const QList<OnboardingPage> pages = onboarding_pages(state);
    if (pages.isEmpty())
        return std::nullopt;
    // An index left over from a longer list stays in range: with four pages, 7 gives the last and
    // -1 the first. An empty list is ruled out above because the upper bound would be -1.
    return pages.at(std::clamp(state.page_index, 0, int(pages.size()) - 1));
}

// Whoever creates the organisation counts as its administrator even while is_admin is false.
bool is_storage_administrator(const OnboardingState &state)
{
    return state.creating_organization || state.is_admin;
}

// A disabled page counts as complete. During creation, pending settings or fully filled inputs are
// enough; otherwise the session's own settings decide.
bool is_storage_complete(const OnboardingState &state)
{
    if (!state.storage_page_enabled)
        return true;
    if (state.creating_organization)
        return state.has_pending_storage || state.storage_inputs_complete;
    return state.session_storage_complete;
}

// Only a non-administrator can be blocked, since an administrator with the same gap can save the
// missing settings.
bool is_storage_blocked(const OnboardingState &state)
{
    return state.storage_page_enabled && !is_storage_administrator(state) && !state.session_storage_complete;
}

OnboardingButtons onboarding_buttons(const OnboardingState &state)
{
    OnboardingButtons b;
    b.cancel_text = state.required ? QStringLiteral("Выйти") : QStringLiteral("Отмена");
    b.cancel_enabled = !state.busy;
    // The completed branch below returns early and relies on this line to keep the back button
    // off.
    b.back_enabled = state.page_index > 0 && !state.busy && !state.registration_completed;
    if (state.registration_completed) {
        // Storage settings still pending on the storage page once nothing
        // runs: their save failed, and the next button sends them again.
        const bool resend = !state.busy && state.has_pending_storage && current_page(state) == OnboardingPage::Storage;
        b.next_text = resend ? QStringLiteral("Сохранить") : QStringLiteral("Готово");
        b.next_enabled = !state.busy;
        b.cancel_enabled = false;
        return b;
    }
    const std::optional<OnboardingPage> page = current_page(state);
    // Happens when no organisation is being created and the storage page is disabled: there is
    // nothing left but to finish.
    if (!page) {
        b.next_text = QStringLiteral("Готово");
        b.next_enabled = !state.busy;
        return b;
    }
    switch (*page) {
    case OnboardingPage::Organization:
        b.next_text = QStringLiteral("Далее");
        b.next_enabled = !state.busy;
        break;
    case OnboardingPage::Administrator:
        b.next_text = QStringLiteral("Далее");
        // The flag comes from the state, so it must be refreshed after each password edit before
        // the buttons are asked for again.
        b.next_enabled = !state.busy && state.admin_password_valid;
        break;
    case OnboardingPage::Storage:
        // During creation the Summary page still follows, hence "Далее"; otherwise this is the
        // last page. Incomplete settings turn the same button into a save.
        if (is_storage_complete(state))
            b.next_text = state.creating_organization ? QStringLiteral("Далее") : QStringLiteral("Готово");
        else
            b.next_text = QStringLiteral("Сохранить");
        b.next_enabled = !is_storage_blocked(state) && !state.busy;
        break;
    case OnboardingPage::Summary:
        b.next_text = QStringLiteral("Создать");
        b.next_enabled = !state.busy;
        break;
    }
    return b;
}

OrgStorageControls onboarding_storage_controls(const OnboardingState &state)
{
    OrgStorageControls c;
    const bool admin = is_storage_administrator(state);
    // A member without stored settings sees the notice in place of the form; one whose session has
    // them sees the form disabled.
    if (!admin && !state.session_storage_exists) {
        c.form_visible = false;
        c.block_visible = true;
        return c;
    }
    c.form_visible = true;
    c.block_visible = false;
    c.form_enabled = admin;
    // One test or set-up at a time: both wait while anything runs.
    c.test_enabled = admin && !state.busy;
    c.change_password_enabled = admin;
    c.init_enabled = admin && state.schema_missing && !state.busy;
    // Runs after the fields above are filled in, so nothing here overwrites what it sets.
    apply_password_state(c, state.password_saved_on_server, state.password_change_requested);
    return c;
}

std::optional<OnboardingIssue> check_organization_page(const QString &name, const QString &inn, bool inn_required)
{
    const QString title = QStringLiteral("Организация");
    if (name.trimmed().isEmpty())
        return OnboardingIssue { title, QStringLiteral("Введите название организации") };
    const InnCheck check = validate_inn(inn.trimmed(), inn_required);
    // The INN is judged only once the name passes, so the user sees one issue at a time.
    if (!check.ok)
        return OnboardingIssue { title, check.message.value_or(QString()) };
    return std::nullopt;
}

// Collects the policy errors plus a mismatch. For "abc" against "abd" that is three: too short, no
// digit, and the passwords differ.
PasswordFeedback check_admin_password(const QString &password, const QString &confirmation)
{
    PasswordFeedback f;
    // An untouched pair of fields is not marked as an error; check_administrator_page still
    // refuses the empty password.
    if (password.isEmpty() && confirmation.isEmpty())
        return f;
    f.errors = validate_password_policy(password);
    const bool differ = password != confirmation;
    if (differ)
        f.errors << QStringLiteral("Пароли не совпадают");
    f.password_invalid = !f.errors.isEmpty();
    f.confirmation_invalid = differ;
    f.valid = f.errors.isEmpty();
    return f;
}

// Expects the feedback that check_admin_password gave for this same password, since only emptiness
// is tested again here.
std::optional<OnboardingIssue> check_administrator_page(
    const QString &email, const QString &password, const PasswordFeedback &feedback)
{
    if (email.trimmed().isEmpty() || password.isEmpty())
        return OnboardingIssue { QStringLiteral("Администратор"), QStringLiteral("Email и пароль обязательны") };
    if (!feedback.valid)
        return OnboardingIssue { QStringLiteral("Пароль"), feedback.errors.join(QLatin1Char('\n')) };
    return std::nullopt;
}

// The password goes through exactly as typed, because the policy check counted its spaces too. The
// other texts are trimmed, and a blank INN or full name becomes no value.
RegistrationRequest registration_request(const QString &org_name, const QString &inn, const QString &admin_email,
    const QString &password, const QString &full_name)
{
    return RegistrationRequest { org_name.trimmed(), trimmed_or_null(inn), admin_email.trimmed(), password,
        trimmed_or_null(full_name) };
}

bool storage_inputs_complete(const OrgStorageInputs &inputs, bool password_saved_on_server, bool change_requested)
{
    // A newly typed password is enough by itself. A saved one counts only while no change is
    // requested, so asking for a change with the field blank makes the inputs incomplete.
    const bool password_ready
        = !cleaned_password(inputs.password).isEmpty() || (password_saved_on_server && !change_requested);
    // The port and user are left out: a blank user gets the default, and the port is read when the
    // record is built.
    return !inputs.host.trimmed().isEmpty() && !inputs.dbname.trimmed().isEmpty()
        && !inputs.share_path.trimmed().isEmpty() && password_ready;
}

// Builds the settings to save, or the first issue found, in the order port, password, remaining
// fields. It must agree with storage_inputs_complete on when a password may be blank.
StorageRecord storage_record_from_inputs(
    const OrgStorageInputs &inputs, bool password_saved_on_server, bool change_requested)
{
    const PortReading port = read_port(inputs.port);
    if (!port.port)
        return { std::nullopt, OnboardingIssue { STORAGE_TITLE, port.message() } };
    const QString password = cleaned_password(inputs.password);
    const bool needs_new_password = !password_saved_on_server || change_requested;
    if (needs_new_password && password.isEmpty())
        return { std::nullopt, OnboardingIssue { STORAGE_TITLE, QStringLiteral("Укажите пароль для базы данных") } };

    OrgStorageSettings s;
    s.storage_pg_host = trimmed_or_null(inputs.host);
    s.storage_pg_port = port.port;
    s.storage_pg_dbname = trimmed_or_null(inputs.dbname);
    s.storage_pg_user = user_or_default(inputs.user);
    // No value here means that the server already holds a password and no change was requested.
    s.storage_pg_password = password.isEmpty() ? std::nullopt : std::optional<QString>(password);
    s.tender_share_path = trimmed_or_null(inputs.share_path);
    if (!s.is_complete())
        return { std::nullopt,
            OnboardingIssue {
                STORAGE_TITLE, QStringLiteral("Заполните хост, базу данных и путь к тендерной папке.") } };
    return { s, std::nullopt };
}

// Builds the connection parameters for a test from the typed text alone. The share path plays no
// part, as only the database is contacted.
StorageTestTarget storage_test_target(const OrgStorageInputs &inputs)
{
    const QString title = QStringLiteral("Проверка");
    const QString host = inputs.host.trimmed();
    const QString dbname = inputs.dbname.trimmed();
    if (host.isEmpty() || dbname.isEmpty())
        return { std::nullopt,
            OnboardingIssue { title, QStringLiteral("Укажите хост, порт и базу данных для проверки") } };
    // A number that is no port is refused rather than handed to the driver.
    const PortReading reading = read_port(inputs.port);
    const std::optional<int> port = reading.port_to_test();
    if (!port)
        return { std::nullopt, OnboardingIssue { title, reading.message() } };
    const QString password = cleaned_password(inputs.password);
    // Refused even when the server holds a saved password: this function has no access to it, so a
    // test needs the password typed in.
    if (password.isEmpty())
        return { std::nullopt, OnboardingIssue { title, QStringLiteral("Укажите пароль для базы данных") } };
    OrgStorageConfig config {
        { QStringLiteral("host"), host },
        { QStringLiteral("port"), *port },
        { QStringLiteral("dbname"), dbname },
        { QStringLiteral("user"), user_or_default(inputs.user) },
        { QStringLiteral("password"), password },
    };
    return { config, std::nullopt };
}

QString schema_missing_text(const QStringList &tables)
{
    // A dash fills the brackets when no table names are known, so the sentence does not end in an
    // empty list.
    const QString list = tables.isEmpty() ? QStringLiteral("—") : tables.join(QStringLiteral(", "));
    return QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: %1)").arg(list);
}

} // namespace vy
