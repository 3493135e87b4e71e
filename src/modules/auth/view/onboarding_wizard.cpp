/*
 * Runs the set-up wizard: it registers an organisation with its administrator, or lets a signed-in
 * user set up the storage, and can test and initialise the storage database. state() gathers flags
 * and field contents into one OnboardingState, and refresh() turns that into captions and enabled
 * controls, so a changed flag shows once refresh() has run. on_next() drives the pages, while
 * answers arrive later through session signals and task signals. Storage settings typed during
 * creation wait in m_pending until the registration succeeds and are saved after it. Once
 * on_closing() has set m_closing, late storage answers and task results are dropped.
 */
#include "modules/auth/view/onboarding_wizard.h"

#include "platform/edition.h"
#include "app/org_db.h"
#include "log/log.h"
#include "modules/auth/account_validators.h"
#include "modules/auth/view/org_storage_form_widget.h"
#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace vy {

namespace {

const QString STORAGE_TITLE = QStringLiteral("Хранилище");
const QString TEST_TITLE = QStringLiteral("Проверка");
const QString SAVING_HINT = QStringLiteral("Сохраняем настройки хранилища...");

// The selectors match dynamic properties, so a label without onboardingRole or a field without
// validationState keeps its usual look.
const QString ONBOARDING_STYLE
    = QStringLiteral("QLabel[onboardingRole=\"warning\"] { color: #b04020; }\n"
                     "QLabel[onboardingRole=\"muted\"] { color: #6b6b6b; }\n"
                     "QLabel[onboardingRole=\"error\"] { color: #b04020; }\n"
                     "QLineEdit[validationState=\"invalid\"] { border: 1px solid #d14343; background: #fff5f5; }");

QLineEdit *named_edit(const char *name, QWidget *parent, bool password = false)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

QLabel *wrapped_label(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
}

} // namespace

void apply_onboarding_style(QWidget *widget)
{
    const QString own = widget->styleSheet();
    // Makes a second call on the same widget harmless: the rules are found and not appended again.
    // A sheet the widget already had is kept, with these rules after it.
    if (own.trimmed().contains(ONBOARDING_STYLE.trimmed()))
        return;
    widget->setStyleSheet(own.isEmpty() ? ONBOARDING_STYLE : own + QLatin1Char('\n') + ONBOARDING_STYLE);
}

void set_validation_state(QLineEdit *edit, bool invalid)
{
    const QString value = invalid ? QStringLiteral("invalid") : QString();
    // update_password_feedback() calls this on each edit of a password, so an unchanged mark
    // returns before the costly re-polish. A property not yet set reads as an empty string, which
    // equals the valid state.
    if (edit->property("validationState").toString() == value)
        return;
    edit->setProperty("validationState", value);
    // A dynamic property takes effect in the style sheet only once re-polished.
    edit->style()->unpolish(edit);
    edit->style()->polish(edit);
    edit->update();
}

// m_pages is computed from m_storage_enabled and m_creating, so both must be declared before it in
// the class: members are initialised in declaration order. m_creating is taken once, when the
// wizard opens, and stays true after the registration has signed the user in;
// m_registration_completed tells the two phases apart.
OnboardingWizard::OnboardingWizard(AuthManager &auth_manager, QWidget *parent, OnboardingWizardOptions options)
    : SessionDialog(auth_manager, parent)
    , m_required(options.required)
    , m_creating(!auth_manager.is_authenticated())
    , m_storage_enabled(ENABLE_ORG_STORAGE_UI())
    , m_pages(onboarding_pages(m_storage_enabled, m_creating))
    , m_quit([] { QCoreApplication::quit(); })
{
    setObjectName(QStringLiteral("onboardingWizard"));
    setWindowTitle(QStringLiteral("Мастер настройки"));
    // The dialog deletes itself when closed, so it has to be created with new, and a plain pointer
    // to it must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(560);

    follow(
        &AuthManager::logged_in, [this](const QString &) { VY_UI_GUARD(OnboardingWizard, [&] { on_logged_in(); }); });
    follow(&AuthManager::auth_error,
        [this](const QString &message) { VY_UI_GUARD(OnboardingWizard, [&] { on_auth_error(message); }); });
    // The storage handlers use m_storage without testing it. It is built only when the storage
    // page is enabled, so the signals are followed under the same condition.
    if (m_storage_enabled) {
        follow(&AuthManager::org_storage_changed, [this](const std::optional<OrgStorageSettings> &settings) {
            VY_UI_GUARD(OnboardingWizard, [&] { on_storage_changed(settings); });
        });
        follow(&AuthManager::org_storage_error,
            [this](const QString &message) { VY_UI_GUARD(OnboardingWizard, [&] { on_storage_error(message); }); });
        follow(&AuthManager::org_storage_saved,
            [this](quint64 save) { VY_UI_GUARD(OnboardingWizard, [&] { on_storage_saved(save); }); });
        follow(&AuthManager::org_storage_save_failed, [this](quint64 save, const QString &message) {
            VY_UI_GUARD(OnboardingWizard, [&] { on_storage_save_failed(save, message); });
        });
    }

    auto *layout = new QVBoxLayout(this);
    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("wizardPages"));
    // Pages enter the stack in the order of m_pages, so a stack index is also an index into that
    // list, which state() relies on for page_index. With creation in the server edition the
    // summary gets index 3, in the local one 2; jumps therefore look the index up in m_page_index.
    for (OnboardingPage page : m_pages) {
        QWidget *built = nullptr;
        switch (page) {
        case OnboardingPage::Organization:
            built = build_organization_page();
            break;
        case OnboardingPage::Administrator:
            built = build_administrator_page();
            break;
        case OnboardingPage::Storage:
            built = build_storage_page();
            break;
        case OnboardingPage::Summary:
            built = build_summary_page();
            break;
        }
        m_page_index.insert(page, m_stack->addWidget(built));
    }
    layout->addWidget(m_stack, 1);

    auto *nav = new QHBoxLayout();
    m_back = new QPushButton(QStringLiteral("Назад"), this);
    m_back->setObjectName(QStringLiteral("wizardBackButton"));
    m_back->setAutoDefault(false);
    m_next = new QPushButton(QStringLiteral("Далее"), this);
    m_next->setObjectName(QStringLiteral("wizardNextButton"));
    m_next->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Отмена"), this);
    m_cancel->setObjectName(QStringLiteral("wizardCancelButton"));
    m_cancel->setAutoDefault(false);
    nav->addWidget(m_back);
    nav->addWidget(m_next);
    nav->addStretch(1);
    nav->addWidget(m_cancel);
    layout->addLayout(nav);
    connect(m_back, &QPushButton::clicked, this, [this] { VY_UI_GUARD(OnboardingWizard, [&] { on_back(); }); });
    connect(m_next, &QPushButton::clicked, this, [this] { VY_UI_GUARD(OnboardingWizard, [&] { on_next(); }); });
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    apply_onboarding_style(this);

    // A signed-in user starts on the storage page with what the session already holds. The reload
    // is requested after that, and its answer refills the form through on_storage_changed().
    if (!m_creating && m_storage_enabled) {
        fill_storage_fields();
        show_page(m_page_index.value(OnboardingPage::Storage));
        session().async_refresh_org_storage();
    }
    // Sets the captions and controls for the cases where show_page() was not called above.
    refresh();
}

OnboardingWizard::~OnboardingWizard() = default;

QWidget *OnboardingWizard::build_organization_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("organizationPage"));
    auto *form = new QFormLayout(page);
    form->addRow(
        wrapped_label(QStringLiteral("Укажите данные организации. Пользователи будут добавляться под эту организацию."),
            "organizationIntroLabel", page));
    m_org_name = named_edit("orgNameEdit", page);
    form->addRow(QStringLiteral("Название организации*"), m_org_name);
    m_inn = named_edit("innEdit", page);
    // check_page() passes the same flag as inn_required, so the caption and the check have to keep
    // using one source.
    form->addRow(inn_label(m_storage_enabled), m_inn);
    return page;
}

QWidget *OnboardingWizard::build_administrator_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("administratorPage"));
    auto *form = new QFormLayout(page);
    form->addRow(
        wrapped_label(QStringLiteral("Создайте аккаунт администратора организации."), "adminIntroLabel", page));
    m_email = named_edit("adminEmailEdit", page);
    form->addRow(QStringLiteral("Email администратора*"), m_email);
    m_full_name = named_edit("adminFullNameEdit", page);
    form->addRow(QStringLiteral("ФИО (опционально)"), m_full_name);
    m_password = named_edit("adminPasswordEdit", page, true);
    form->addRow(QStringLiteral("Пароль*"), m_password);
    m_confirmation = named_edit("adminConfirmationEdit", page, true);
    form->addRow(QStringLiteral("Подтверждение пароля*"), m_confirmation);
    m_feedback = wrapped_label(QString(), "passwordFeedbackLabel", page);
    m_feedback->setProperty("onboardingRole", QStringLiteral("error"));
    form->addRow(QString(), m_feedback);
    // Both fields run the same update, because a change in either can make or break the match
    // between them. The refresh() after it lets the Next button follow the password's validity.
    for (QLineEdit *edit : { m_password, m_confirmation }) {
        connect(edit, &QLineEdit::textChanged, this, [this] {
            update_password_feedback();
            refresh();
        });
    }
    return page;
}

QWidget *OnboardingWizard::build_storage_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("storagePage"));
    auto *layout = new QVBoxLayout(page); // the margins of the other pages' forms
    m_storage = new OrgStorageFormWidget(
        OrgStorageFormOptions { QStringLiteral("Настройте хранилище организации перед началом работы."), {} }, page);
    layout->addWidget(m_storage);
    layout->addStretch(1);
    connect(m_storage, &OrgStorageFormWidget::test_clicked, this,
        [this] { VY_UI_GUARD(OnboardingWizard, [&] { start_test(); }); });
    connect(m_storage, &OrgStorageFormWidget::init_clicked, this,
        [this] { VY_UI_GUARD(OnboardingWizard, [&] { ask_init(); }); });
    connect(m_storage, &OrgStorageFormWidget::password_change_requested, this, [this] {
        // The request counts only from someone who may administer the storage. Setting the flag
        // changes nothing on screen until refresh() passes it to the form through state().
        if (!is_storage_administrator(state()))
            return;
        m_change_requested = true;
        refresh();
    });
    // The captions follow whether the inputs are complete.
    connect(m_storage, &OrgStorageFormWidget::inputs_edited, this, [this] { refresh(); });
    connect(m_storage, &OrgStorageFormWidget::password_edited, this, [this] { refresh(); });
    return page;
}

QWidget *OnboardingWizard::build_summary_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("summaryPage"));
    auto *layout = new QVBoxLayout(page);
    m_summary = wrapped_label(
        QStringLiteral("Нажмите \"Создать\", чтобы создать организацию и администратора."), "summaryLabel", page);
    layout->addWidget(m_summary);
    layout->addStretch(1);
    return page;
}

// Builds a new snapshot at each call and caches nothing, so a caller that changes a flag must take
// another one. It reads m_stack without a test and may run only once the stack exists.
OnboardingState OnboardingWizard::state() const
{
    OnboardingState s;
    s.required = m_required;
    s.creating_organization = m_creating;
    s.storage_page_enabled = m_storage_enabled;
    s.busy = m_busy;
    s.registration_completed = m_registration_completed;
    // A guest is not asked for a role and counts as no administrator; during creation the right to
    // edit the storage comes from creating_organization instead.
    s.is_admin = session().is_authenticated() && session().is_admin();
    s.page_index = m_stack->currentIndex();
    // The password fields exist only with the administrator page. Both are built together, so
    // testing one pointer covers the pair.
    s.admin_password_valid = m_password && check_admin_password(m_password->text(), m_confirmation->text()).valid;
    s.has_pending_storage = m_pending.has_value();
    s.storage_inputs_complete = storage_inputs_ready();
    // The session is asked for its settings only in the server edition and when signed in;
    // otherwise the storage counts as not existing.
    const std::optional<OrgStorageSettings> stored
        = m_storage_enabled && session().is_authenticated() ? session().org_storage_settings() : std::nullopt;
    s.session_storage_exists = stored.has_value();
    s.session_storage_complete = stored && stored->is_complete();
    s.schema_missing = m_schema_missing;
    s.password_saved_on_server = m_password_saved;
    s.password_change_requested = m_change_requested;
    return s;
}

bool OnboardingWizard::storage_inputs_ready() const
{
    // Without a storage page there are no inputs, which counts as not ready.
    return m_storage && storage_inputs_complete(m_storage->inputs(), m_password_saved, m_change_requested);
}

void OnboardingWizard::refresh()
{
    // Buttons and storage form are set from one snapshot, so they cannot disagree. After the
    // constructor this is the one place that changes the navigation buttons; a caption set
    // elsewhere would be overwritten at the next refresh.
    const OnboardingState s = state();
    const OnboardingButtons b = onboarding_buttons(s);
    m_back->setEnabled(b.back_enabled);
    m_next->setText(b.next_text);
    m_next->setEnabled(b.next_enabled);
    m_cancel->setText(b.cancel_text);
    m_cancel->setEnabled(b.cancel_enabled);
    if (m_storage)
        m_storage->apply(onboarding_storage_controls(s));
}

void OnboardingWizard::show_page(int index)
{
    m_stack->setCurrentIndex(index);
    refresh();
}

void OnboardingWizard::set_busy(bool busy)
{
    m_busy = busy;
    refresh();
}

void OnboardingWizard::on_back()
{
    // After the registration the organisation exists, so the pages describing it can no longer be
    // reopened for editing.
    if (m_busy || m_registration_completed)
        return;
    if (m_stack->currentIndex() > 0)
        show_page(m_stack->currentIndex() - 1);
}

void OnboardingWizard::on_next()
{
    if (m_busy)
        return;
    // Once registered, Next either retries the storage save or finishes. A successful save clears
    // m_pending, so pending settings on the storage page here mean the last attempt did not go
    // through.
    if (m_registration_completed) {
        // Settings still pending after the registration: their save failed.
        if (m_pending && current_page(state()) == OnboardingPage::Storage)
            save_storage_inputs();
        else
            accept();
        return;
    }
    const std::optional<OnboardingPage> page = current_page(state());
    // With no pages, as for a signed-in user in the local edition, there is nothing to walk
    // through and Next closes the wizard.
    if (!page) {
        accept();
        return;
    }
    if (*page == OnboardingPage::Storage) {
        storage_step();
        return;
    }
    if (*page == OnboardingPage::Summary) {
        submit_registration();
        return;
    }
    // Only the organisation and administrator pages get this far. The summary comes after both of
    // them, so the next index exists.
    if (check_page(*page))
        show_page(m_stack->currentIndex() + 1);
}

bool OnboardingWizard::check_page(OnboardingPage page)
{
    // Pages other than the two below have no check and pass. The password is checked again from
    // the fields, not from the feedback label, so the result does not depend on an earlier edit
    // signal.
    std::optional<OnboardingIssue> issue;
    if (page == OnboardingPage::Organization)
        issue = check_organization_page(m_org_name->text(), m_inn->text(), m_storage_enabled);
    else if (page == OnboardingPage::Administrator)
        issue = check_administrator_page(
            m_email->text(), m_password->text(), check_admin_password(m_password->text(), m_confirmation->text()));
    if (issue)
        warn(issue->title, issue->message);
    return !issue;
}

void OnboardingWizard::update_password_feedback()
{
    // One result feeds the label and both marks, so a field is marked invalid on the same grounds
    // as the text explains.
    const PasswordFeedback f = check_admin_password(m_password->text(), m_confirmation->text());
    m_feedback->setText(f.errors.join(QLatin1Char('\n')));
    set_validation_state(m_password, f.password_invalid);
    set_validation_state(m_confirmation, f.confirmation_invalid);
}

bool OnboardingWizard::ask_skip_storage()
{
    // A warning, as the question is, with "Нет" the default.
    const bool yes = ask_yes_no(this, STORAGE_TITLE,
        QStringLiteral(
            "Без подключения к хранилищу вы не сможете пользоваться программой, данные не будут сохраняться."));
    // The consent is remembered and not taken back, so submit_registration() does not put the same
    // question a second time.
    if (yes)
        m_skip_confirmed = true;
    return yes;
}

void OnboardingWizard::storage_step()
{
    const OnboardingState s = state();
    // While creating, nothing is sent, as there is no organisation to save for yet. Complete
    // inputs are kept in m_pending and lead to the summary. With incomplete ones the user may
    // agree to go on without storage, or decline and stay on the page.
    if (m_creating) {
        if (is_storage_complete(s)) {
            const StorageRecord record
                = storage_record_from_inputs(m_storage->inputs(), m_password_saved, m_change_requested);
            // Filled fields can still fail the conversion to a record. The issue is read without a
            // test, so a record without settings must carry one.
            if (!record.settings) {
                warn(record.issue->title, record.issue->message);
                return;
            }
            m_pending = record.settings;
            m_storage->set_hint(QStringLiteral("Настройки сохранены. Они будут применены после регистрации."));
            show_page(m_stack->currentIndex() + 1);
            return;
        }
        if (ask_skip_storage())
            show_page(m_stack->currentIndex() + 1);
        return;
    }
    // For a signed-in user, complete storage means there is nothing left to save, and Next closes
    // the wizard. Known missing tables do not forbid that, but they take an explicit yes.
    if (is_storage_complete(s)) {
        if (m_schema_missing
            && !ask_yes_no(this, STORAGE_TITLE,
                schema_missing_text(m_missing_tables) + QStringLiteral(". Продолжить без инициализации?")))
            return;
        accept();
        return;
    }
    // A member without the right to change the storage gets no save and no message.
    if (!is_storage_administrator(s))
        return;
    save_storage_inputs();
}

void OnboardingWizard::save_storage_inputs()
{
    const StorageRecord record = storage_record_from_inputs(m_storage->inputs(), m_password_saved, m_change_requested);
    if (!record.settings) {
        warn(record.issue->title, record.issue->message);
        return;
    }
    // Creating, the settings stay pending until their save answered.
    if (m_creating)
        m_pending = record.settings;
    save_storage(*record.settings);
}

// The number returned by the session is what later ties an answer to this save. The answer has to
// come after the call has returned: one raised inside it would find m_awaited_save not yet set and
// be ignored. The busy state lasts until end_save_wait().
void OnboardingWizard::save_storage(const OrgStorageSettings &settings)
{
    m_storage->set_hint(SAVING_HINT);
    set_busy(true);
    m_awaited_save = session().async_save_org_storage(settings);
}

void OnboardingWizard::submit_registration()
{
    // The storage page lets the user on with pending settings or a confirmed skip. Should neither
    // hold, the question is asked here, and a no leads back to that page.
    if (m_creating && m_storage_enabled && !m_pending && !m_skip_confirmed) {
        if (!ask_skip_storage()) {
            show_page(m_page_index.value(OnboardingPage::Storage));
            return;
        }
    }
    const RegistrationRequest request = registration_request(
        m_org_name->text(), m_inn->text(), m_email->text(), m_password->text(), m_full_name->text());
    m_summary->setText(QStringLiteral("Создание организации и администратора..."));
    // Set before the request goes out, because on_logged_in() and on_auth_error() react only while
    // this flag is up.
    m_registering = true;
    set_busy(true);
    session().async_register_with_org(
        request.org_name, request.inn, request.admin_email, request.password, request.full_name);
}

void OnboardingWizard::on_logged_in()
{
    // Another sign-in on the same session must not be taken for the end of this registration.
    if (!m_registering)
        return;
    // Both flags change before set_busy(false), whose refresh() already works out the buttons from
    // them.
    m_registering = false;
    m_registration_completed = true;
    if (m_summary)
        m_summary->setText(QStringLiteral("Организация создана, выполнен вход"));
    set_busy(false);
    // The settings held back during creation can be saved now that the organisation exists.
    // save_storage() makes the wizard busy again, and the user sees the storage page while the
    // save runs. m_pending stays set, so a failure can be retried with Next.
    if (m_pending && m_storage_enabled) {
        save_storage(*m_pending);
        show_page(m_page_index.value(OnboardingPage::Storage));
        return;
    }
    if (m_summary)
        show_page(m_page_index.value(OnboardingPage::Summary));
    else
        accept();
}

void OnboardingWizard::on_auth_error(const QString &message)
{
    // Only the registration's answer: other sign-in roads are not ours to report.
    if (!m_registering)
        return;
    // State and summary text are settled before the warning, which blocks until it is closed. The
    // fields stay filled, so Next on the summary sends the registration again.
    m_registering = false;
    set_busy(false);
    if (m_summary)
        m_summary->setText(message);
    warn(QStringLiteral("Настройка"), message);
}

void OnboardingWizard::fill_storage_fields()
{
    // Pending settings win over what the session holds, and with neither the form shows a default
    // record. Filling replaces whatever was typed.
    std::optional<OrgStorageSettings> source = m_pending;
    if (!source && session().is_authenticated())
        source = session().org_storage_settings();
    const OrgStorageSettings shown = source.value_or(OrgStorageSettings {});
    m_storage->fill(shown);
    m_password_saved = shown.has_password;
    // Only a pending record with a new password counts as a requested change. For a session record
    // with has_password set the two flags become true and false, so the server's password counts
    // as ready and nothing has to be typed.
    m_change_requested = m_pending && m_pending->storage_pg_password.has_value();
}

bool OnboardingWizard::takes_storage_answers() const
{
    // While the wizard's own save runs, only that save's answer tells how it
    // went (a load the session manager started may answer first). Creating,
    // the answers concern the new organisation only once it is registered,
    // and settings still pending then are a failed save's, which stand until
    // a save of them answers.
    if (m_closing || m_awaited_save)
        return false;
    // A signed-in user with no save running gets true. During creation the result is false before
    // the registration, true after it when nothing is pending, and false again while a failed
    // save's settings are still held.
    return !m_creating || (m_registration_completed && !m_pending);
}

void OnboardingWizard::on_storage_changed(const std::optional<OrgStorageSettings> &)
{
    if (!takes_storage_answers())
        return;
    // The signal's own argument is left unnamed because the form is filled from the session. A
    // missing-tables finding belonged to the previous settings, so it is cleared with them.
    fill_storage_fields();
    clear_schema_missing();
    if (is_storage_complete(state())) {
        m_storage->set_hint(QStringLiteral("Настройки сохранены."));
        m_pending.reset();
        refresh();
        // accept() can still be refused: may_close() keeps a required wizard open as long as the
        // session reports that set-up is needed.
        if (m_required)
            accept();
        return;
    }
    refresh();
}

void OnboardingWizard::on_storage_error(const QString &message)
{
    if (!takes_storage_answers())
        return;
    // The hint keeps the message readable on the page after the box is closed.
    m_storage->set_hint(message);
    warn(STORAGE_TITLE, message);
    refresh();
}

// Ends the save's wait, not a database test or set-up still running.
void OnboardingWizard::end_save_wait()
{
    m_awaited_save.reset();
    // m_busy is shared by saves, the registration and database tasks, hence the test for running
    // tasks. It is written without a refresh(), so the callers refresh afterwards.
    if (!m_test_task && !m_init_task)
        m_busy = false;
}

void OnboardingWizard::on_storage_saved(quint64 save)
{
    // Only the awaited number counts: while 7 is awaited, an answer for 6 is ignored. With nothing
    // awaited, no number matches.
    if (m_closing || m_awaited_save != save)
        return;
    end_save_wait();
    // The form shows what the session now holds: the pending copy would hide
    // the server's password note.
    m_pending.reset();
    fill_storage_fields();
    clear_schema_missing();
    m_storage->set_hint(QStringLiteral("Настройки сохранены."));
    refresh();
    // Comes last, since accepting may close the wizard and empty the form.
    if (m_required)
        accept();
}

void OnboardingWizard::on_storage_save_failed(quint64 save, const QString &message)
{
    if (m_closing || m_awaited_save != save)
        return;
    // The page keeps what was typed, password and pending settings included,
    // so the save can be sent again.
    end_save_wait();
    // Hint and buttons are brought up to date first, because the warning blocks until it is
    // closed.
    m_storage->set_hint(message);
    refresh();
    warn(STORAGE_TITLE, message);
}

TaskHandlePtr OnboardingWizard::run_storage_task(const QString &task_id, bool initialize)
{
    // The task gets its own copy of the parameters, as a new test or on_closing() may change
    // m_test_config while it runs. Both callers make sure the config is set before they get here.
    const OrgStorageConfig config = *m_test_config;
    TaskHandlePtr handle = submit(
        [config, initialize]() -> QVariant {
            return QVariant::fromValue(initialize ? initialize_org_db_schema(config) : test_org_db_connection(config));
        },
        task_id);
    TaskHandle *raw = handle.get();
    // The queued connections run the handlers later, in the wizard's thread. By then the caller
    // has stored the returned handle, so the finished handler can compare against it.
    connect(
        raw, &TaskHandle::result, this,
        [this, initialize](const QVariant &, const QVariant &value) {
            if (m_closing)
                return;
            const OrgDbBindResult result = value.value<OrgDbBindResult>();
            VY_UI_GUARD(OnboardingWizard, [&] { initialize ? on_init_result(result) : on_test_result(result); });
        },
        Qt::QueuedConnection);
    connect(
        raw, &TaskHandle::error, this,
        [this, initialize](const QVariant &, const TaskError &error) {
            if (m_closing)
                return;
            VY_LOG_ERROR("Organisation database {} failed: {}", initialize ? "set-up" : "test", error.message);
            VY_UI_GUARD(OnboardingWizard, [&] { initialize ? on_init_failure() : on_test_failure(); });
        },
        Qt::QueuedConnection);
    connect(
        raw, &TaskHandle::finished, this,
        [this, raw](const QVariant &) {
            // The handle is cleared only if it is still this task's own; the raw pointer serves
            // for comparison and is not dereferenced. A test and a set-up can overlap briefly when
            // one starts from the other's result handler.
            if (m_test_task.get() == raw)
                m_test_task.reset();
            if (m_init_task.get() == raw)
                m_init_task.reset();
            // Busy ends only when neither task is left. If a test's result has started the set-up,
            // the test's own finished signal arrives with m_init_task set, and the wizard stays
            // locked for the set-up.
            if (!m_closing && !m_test_task && !m_init_task)
                set_busy(false);
        },
        Qt::QueuedConnection);
    return handle;
}

void OnboardingWizard::start_test()
{
    // Checked here as well as in the form's controls, because on_init_result() also calls this
    // directly.
    if (!is_storage_administrator(state()) || m_busy)
        return;
    const StorageTestTarget target = storage_test_target(m_storage->inputs());
    if (!target.config) {
        warn(target.issue->title, target.issue->message);
        return;
    }
    // Kept for a set-up that may follow: start_init() works on the parameters that were tested,
    // even if the fields have been edited since.
    m_test_config = target.config;
    // A finding from an earlier test says nothing about the database now being tested, so it is
    // dropped before the new one starts.
    clear_schema_missing();
    m_storage->set_hint(QStringLiteral("Проверяем соединение..."));
    set_busy(true);
    m_test_task = run_storage_task(QStringLiteral("storage_test"), false);
}

void OnboardingWizard::on_test_result(const OrgDbBindResult &result)
{
    VY_LOG_INFO("Org DB test result ok={} type={} msg={}", result.ok, result.error_type, result.message);
    if (result.ok) {
        clear_schema_missing();
        const QString message
            = result.message.isEmpty() ? QStringLiteral("Подключение к PostgreSQL успешно.") : result.message;
        m_storage->set_hint(message);
        inform(TEST_TITLE, message);
        refresh();
        return;
    }
    // The server was reached but tables are missing, so the user is offered the set-up instead of
    // an error. After a no, m_schema_missing stays set, and ask_init() can still start the set-up
    // later.
    if (result.error_type == QLatin1String("schema_missing")) {
        set_schema_missing(result.missing_tables.value_or(QStringList()));
        const QString text = schema_missing_text(m_missing_tables);
        if (ask_yes_no(this, STORAGE_TITLE, text + QStringLiteral(". Создать таблицы и применить миграции?"))) {
            // The question runs its own event loop, so the wizard may have been closed while it
            // was open.
            if (m_closing)
                return;
            // Asks on_init_result() to repeat the test once the tables have been created.
            m_test_after_init = true;
            start_init();
        } else {
            m_storage->set_hint(text + QLatin1Char('.'));
        }
        return;
    }
    clear_schema_missing();
    const QString message = result.message.isEmpty() ? ORG_DB_CONNECT_FALLBACK : result.message;
    m_storage->set_hint(message);
    warn(TEST_TITLE, message);
}

// Runs when the task itself failed and gave no result. The details went to the log, and the user
// gets a general text.
void OnboardingWizard::on_test_failure()
{
    clear_schema_missing();
    m_storage->set_hint(QStringLiteral("Не удалось подключиться к PostgreSQL."));
    warn(TEST_TITLE, ORG_DB_CONNECT_FALLBACK);
    refresh();
}

void OnboardingWizard::ask_init()
{
    // Set-up needs a storage administrator, an earlier finding of missing tables and no other
    // operation running. Any other click is ignored without a message.
    if (!is_storage_administrator(state()) || !m_schema_missing || m_busy)
        return;
    if (!ask_yes_no(this, STORAGE_TITLE,
            QStringLiteral("Инициализация создаст таблицы и применит миграции в выбранной базе. Продолжить?")))
        return;
    if (m_closing)
        return;
    m_test_after_init = true;
    start_init();
}

void OnboardingWizard::start_init()
{
    // Only start_test() sets these parameters and closing drops them, so a set-up without a
    // preceding test stops here.
    if (!m_test_config) {
        warn(STORAGE_TITLE, QStringLiteral("Не удалось инициализировать: отсутствуют параметры"));
        return;
    }
    m_storage->set_hint(QStringLiteral("Инициализируем базу данных..."));
    set_busy(true);
    m_init_task = run_storage_task(QStringLiteral("storage_init"), true);
}

void OnboardingWizard::on_init_result(const OrgDbBindResult &result)
{
    if (result.ok) {
        clear_schema_missing();
        m_storage->set_hint(QStringLiteral("База данных инициализирована."));
        inform(STORAGE_TITLE, QStringLiteral("База данных инициализирована"));
        // The message box above is modal, so the wizard may have been closed before it returned;
        // the form must not be used for a new test then.
        if (m_closing)
            return;
        if (m_test_after_init) {
            // Cleared before the test starts, so one set-up leads to one repeated test. The test
            // reads the fields anew, so it checks what they hold now.
            m_test_after_init = false;
            // The busy state of the set-up ends first, so the test may start.
            m_init_task.reset();
            m_busy = false;
            start_test();
        }
        // Needed when start_test() turned back early: m_busy was cleared directly, and the
        // controls would still look locked.
        refresh();
        return;
    }
    if (result.error_type == QLatin1String("schema_missing")) {
        set_schema_missing(result.missing_tables.value_or(QStringList()));
        warn(STORAGE_TITLE, schema_missing_text(m_missing_tables) + QLatin1Char('.'));
        return;
    }
    const QString message = result.message.isEmpty() ? ORG_DB_INIT_FALLBACK : result.message;
    m_storage->set_hint(message);
    warn(STORAGE_TITLE, message);
}

void OnboardingWizard::on_init_failure()
{
    m_storage->set_hint(QStringLiteral("Не удалось инициализировать."));
    // A set-up that failed is not followed by a test.
    m_test_after_init = false;
    warn(STORAGE_TITLE, ORG_DB_INIT_FALLBACK);
}

void OnboardingWizard::set_schema_missing(const QStringList &tables)
{
    m_schema_missing = true;
    // The list is kept for storage_step(), which names the tables again if the user tries to
    // finish without the set-up.
    m_missing_tables = tables;
    m_storage->set_hint(schema_missing_text(tables) + QLatin1Char('.'));
    refresh();
}

// Refreshes the controls too, so a caller that changes further flags afterwards needs a refresh()
// of its own.
void OnboardingWizard::clear_schema_missing()
{
    m_schema_missing = false;
    m_missing_tables.clear();
    refresh();
}

bool OnboardingWizard::may_close(bool accepting)
{
    if (m_closing)
        return true;
    // Only a required wizard on a session that still needs set-up holds the user back; otherwise
    // closing is free.
    if (!m_required || !session().is_setup_required())
        return true;
    // An unfinished required set-up cannot be accepted, and it cannot be left while busy. The
    // third flag stops a second question from opening when another close request arrives while the
    // first is on screen.
    if (accepting || m_busy || m_exit_question_open)
        return false;
    m_exit_question_open = true;
    const bool quit = ask_yes_no(
        this, QStringLiteral("Настройка обязательна"), QStringLiteral("Настройка не завершена. Выйти из приложения?"));
    m_exit_question_open = false;
    // If the wizard was closed by other means while the question was open, a yes no longer ends
    // the application.
    if (quit && !m_closing) {
        // By default this is QCoreApplication::quit(), which asks the event loop to end and
        // returns, so the dialog still closes in the normal way.
        m_quit();
        return true;
    }
    return false;
}

// Callers must not assume the wizard is closed after this: a refusal by may_close() leaves it open
// without a message.
void OnboardingWizard::accept()
{
    if (may_close(true))
        SessionDialog::accept();
}

// The cancel button and the Esc key both lead here, so neither gets past the question about
// leaving a required set-up.
void OnboardingWizard::reject()
{
    if (may_close(false))
        SessionDialog::reject();
}

void OnboardingWizard::on_closing()
{
    // Set first, so that a handler still queued for a result or error returns at once when it
    // runs.
    m_closing = true;
    // Running tasks are marked and their handles released without waiting for them to end.
    for (TaskHandlePtr *task : { &m_test_task, &m_init_task }) {
        if (*task) {
            (*task)->mark_cancelled();
            (*task)->mark_stale();
            task->reset();
        }
    }
    // setText, unlike clear(), also drops the fields' undo history.
    for (QLineEdit *edit : { m_password, m_confirmation })
        if (edit)
            edit->setText(QString());
    if (m_storage)
        m_storage->password_edit()->setText(QString());
    // The pending settings and the test parameters can hold a database password, so they go
    // together with the password fields.
    m_pending.reset();
    m_test_config.reset();
}

void OnboardingWizard::warn(const QString &title, const QString &text)
{
    show_box(QMessageBox::Warning, title, text);
}

void OnboardingWizard::inform(const QString &title, const QString &text)
{
    show_box(QMessageBox::Information, title, text);
}

} // namespace vy
