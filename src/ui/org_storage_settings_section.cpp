/*
 * Lets a signed-in user test, set up, save and bind the PostgreSQL storage of the current
 * organisation. Form input becomes a configuration, run_task hands it to a background job, and the
 * queued result picks the next step: a good test leads to a bind, set-up leads to a bind and then
 * a test, and an admin's save leads to a bind once the session manager answers. m_test_config and
 * m_bind_config carry the configuration between these steps. m_task, m_awaited_save and m_busy
 * decide which answers still count and when the controls open again. Sign-out, closing or a change
 * of organisation can arrive while a modal box is open, so work that continues after one checks
 * the state again.
 */
#include "ui/org_storage_settings_section.h"

#include "app/app_context.h"
#include "app/org_db.h"
#include "log/log.h"
#include "modules/auth/view/onboarding_wizard.h"
#include "modules/auth/view/org_storage_form_widget.h"
#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "modules/core/org_storage_rules.h"
#include "ui/org_storage_binding.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace vy {

namespace {

const QString BOX_ERROR = QStringLiteral("Ошибка");
const QString BOX_DONE = QStringLiteral("Готово");
const QString BOX_STORAGE = QStringLiteral("Хранилище организации");
const QString STATUS_READY = QStringLiteral("Настройки хранилища используются для подключения к серверному режиму.");
const QString STATUS_SIGNED_OUT = QStringLiteral("Недоступно до авторизации.");
const QString CONNECT_FAILED = QStringLiteral("Не удалось подключиться к PostgreSQL");
const QString INIT_FAILED = QStringLiteral("Не удалось инициализировать базу данных");
const QString BOUND = QStringLiteral("Хранилище подключено.");
const QString INIT_BOUND = QStringLiteral("База инициализирована, серверный режим включен.");
// The two possible follow-ups of a successful set-up, held in m_post_init_action while the set-up
// task runs.
const QString ACTION_TEST = QStringLiteral("test");
const QString ACTION_BIND = QStringLiteral("bind");
// Compared with a result's error_type. This failure means the server was reached but the tables
// are absent, so it opens the way to set-up.
const QString SCHEMA_MISSING = QStringLiteral("schema_missing");

// Used for log lines, where an empty organisation id, host or port would otherwise leave a gap
// after the equals sign.
QString dash_if_empty(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// Looks a value up under its current and older key. A value that normalises to nothing comes back
// as an empty string, so callers need just one isEmpty() check.
QString config_text(const OrgStorageConfig &config, const char *key, const char *older_key = nullptr)
{
    return normalize_org_storage_text(org_storage_value(config, key, older_key)).value_or(QString());
}

} // namespace

// m_context is null when app_context is null or is not an AppContext. The section still works
// then, but bind_config returns at once, no cached password is offered, and set-up is followed by
// a test instead of a bind.
OrgStorageSettingsSection::OrgStorageSettingsSection(AuthManager &auth, AppContextBase *app_context, QWidget *parent)
    : QWidget(parent)
    , m_auth(auth)
    , m_context(dynamic_cast<AppContext *>(app_context))
    , m_org_storage(auth.org_storage_settings())
{
    setObjectName(QStringLiteral("orgStorageSettingsSection"));
    // Must come before populate_fields and refresh_controls, which both use the m_form created
    // here.
    build();
    // The main window connected to these when it was built, so its slots run first.
    connect(&m_auth, &AuthManager::org_storage_changed, this, [this](const std::optional<OrgStorageSettings> &storage) {
        VY_UI_GUARD(OrgStorageSettingsSection, [&] { on_storage_changed(storage); });
    });
    connect(&m_auth, &AuthManager::org_storage_error, this,
        [this](const QString &message) { VY_UI_GUARD(OrgStorageSettingsSection, [&] { on_storage_error(message); }); });
    connect(&m_auth, &AuthManager::org_storage_saved, this,
        [this](quint64 save) { VY_UI_GUARD(OrgStorageSettingsSection, [&] { on_storage_saved(save); }); });
    connect(&m_auth, &AuthManager::org_storage_save_failed, this, [this](quint64 save, const QString &message) {
        VY_UI_GUARD(OrgStorageSettingsSection, [&] { on_storage_save_failed(save, message); });
    });
    // Before the sign-out's own storage change, which then finds nothing to bind.
    connect(&m_auth, &AuthManager::logged_out, this,
        [this] { VY_UI_GUARD(OrgStorageSettingsSection, [&] { on_logged_out(); }); });
    populate_fields(m_org_storage);
    refresh_controls();
}

OrgStorageSettingsSection::~OrgStorageSettingsSection() = default;

void OrgStorageSettingsSection::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_box = new QGroupBox(BOX_STORAGE, this);
    m_box->setObjectName(QStringLiteral("orgStorageGroup"));
    auto *box_layout = new QVBoxLayout(m_box);
    OrgStorageFormOptions options;
    options.status_text = STATUS_READY;
    // The sole extra button, so it has index 0. Both the save connection below and
    // recompute_buttons reach it as extra_button(0); adding a button in front of it would break
    // both.
    options.extra_buttons = { QStringLiteral("Сохранить настройки") };
    m_form = new OrgStorageFormWidget(options, m_box);
    box_layout->addWidget(m_form);
    layout->addWidget(m_box);
    apply_onboarding_style(this);

    connect(m_form, &OrgStorageFormWidget::test_clicked, this,
        [this] { VY_UI_GUARD(OrgStorageSettingsSection, [&] { test_connection(); }); });
    connect(m_form, &OrgStorageFormWidget::init_clicked, this,
        [this] { VY_UI_GUARD(OrgStorageSettingsSection, [&] { init_db(); }); });
    connect(m_form->extra_button(0), &QPushButton::clicked, this,
        [this] { VY_UI_GUARD(OrgStorageSettingsSection, [&] { save(); }); });
    connect(m_form, &OrgStorageFormWidget::password_change_requested, this,
        [this] { VY_UI_GUARD(OrgStorageSettingsSection, [&] { enable_password_change(); }); });
    // Whether saving is possible depends on validity and on the difference from the filled-in
    // values, so the buttons are worked out again after an edit.
    connect(m_form, &OrgStorageFormWidget::inputs_edited, this, [this] { recompute_buttons(); });
}

// --- state ------------------------------------------------------------------------

std::function<bool()> OrgStorageSettingsSection::while_session_lasts() const
{
    // Asked on the GUI thread when the bind is about to switch: a sign-out
    // (or another user) meanwhile means the bind switches nothing.
    const auto user_of = [](const AuthManager &auth) {
        // Nobody signed in gives an empty id. Two empty ids would compare equal, which is why the
        // predicate below also asks is_authenticated().
        const std::optional<UserInfo> info = auth.current_user_info();
        return info ? info->id_text() : QString();
    };
    // The user id is taken now, when the bind is submitted, and compared with the user found at
    // the time of the call. QPointer turns the answer to false if the session manager has been
    // destroyed, and the section itself is not captured, so it may go away first.
    return [auth = QPointer<AuthManager>(&m_auth), user = user_of(m_auth), user_of] {
        return auth && auth->is_authenticated() && user_of(*auth) == user;
    };
}

bool OrgStorageSettingsSection::is_admin() const
{
    // Developer mode counts as admin for every check in this section: testing, set-up and sending
    // a save to the server.
    return m_auth.is_admin() || get_developer_mode();
}

QString OrgStorageSettingsSection::hint() const
{
    return m_form->hint();
}

void OrgStorageSettingsSection::populate_fields(const std::optional<OrgStorageSettings> &storage)
{
    const std::optional<QString> id = m_auth.current_org_id();
    const std::optional<OrgStorageConfig> local = id ? get_org_storage_config(*id) : std::nullopt;
    // With no server settings an empty set is the base, so a configuration stored locally for the
    // organisation can still fill the form.
    OrgStorageSettings source = storage.value_or(OrgStorageSettings {});
    if (local)
        source = org_storage_from_config(merge_org_storage_config(org_storage_payload(source), local));
    m_form->fill(source);
    m_has_saved_password = source.has_password;
    m_change_password_requested = false;
    // The baseline is read back from the form and not taken from source, so both sides of the
    // later has_changes comparison went through the same trimming and port parsing. Taking it
    // before fill() would mark untouched fields as changed.
    m_initial_non_secret = current_non_secret();
    recompute_buttons();
}

// The password is left out on purpose of the comparison: the result is both the baseline and the
// current state for has_changes. Surrounding spaces do not count, so a host typed as " db1 "
// equals "db1".
QVariantMap OrgStorageSettingsSection::current_non_secret() const
{
    const OrgStorageInputs in = m_form->inputs();
    QVariantMap values {
        { QStringLiteral("host"), in.host.trimmed() },
        { QStringLiteral("dbname"), in.dbname.trimmed() },
        { QStringLiteral("user"), in.user.trimmed() },
        { QStringLiteral("tender_share_path"), in.share_path.trimmed() },
    };
    // A port that normalize_port turns down leaves the key out altogether. non_secret_valid reads
    // the missing key as an invalid form, and the map also differs from a baseline that had a
    // port.
    if (const std::optional<int> port = normalize_port(in.port))
        values.insert(QStringLiteral("port"), *port);
    return values;
}

// Expects the map from current_non_secret, whose texts are already trimmed, so a field holding
// nothing but spaces fails here as empty.
bool OrgStorageSettingsSection::non_secret_valid(const QVariantMap &values) const
{
    for (const char *key : { "host", "dbname", "user", "tender_share_path" })
        if (values.value(QString::fromLatin1(key)).toString().isEmpty())
            return false;
    return values.contains(QStringLiteral("port"));
}

// Derives the whole control state from the session, the busy flag, the fields and the schema mark,
// so it can be called after a change to any of them. When signed out the form gives way to the
// block and saving stays off.
void OrgStorageSettingsSection::recompute_buttons()
{
    const bool signed_in = m_auth.is_authenticated();
    OrgStorageControls controls;
    controls.form_visible = signed_in;
    controls.form_enabled = signed_in && !m_busy;
    controls.block_visible = !signed_in;
    controls.change_password_enabled = signed_in && !m_busy;
    apply_password_state(controls, m_has_saved_password, m_change_password_requested);
    bool can_save = false;
    if (signed_in) {
        const QVariantMap values = current_non_secret();
        // Read from the session and not from m_org_storage or the form: server_configured is about
        // what the server holds, whatever has been typed or stored locally.
        const std::optional<OrgStorageSettings> server = m_auth.org_storage_settings();
        const OrgStorageButtonState state = compute_button_state({
            .is_authenticated = true,
            .is_admin = is_admin(),
            .is_busy = m_busy,
            .is_valid = non_secret_valid(values),
            .has_changes = values != m_initial_non_secret,
            .server_configured = server && is_non_secret_configured(org_storage_payload(*server)),
            .schema_missing = m_schema_missing,
        });
        controls.test_enabled = state.can_test_connection;
        controls.init_enabled = state.can_initialize;
        can_save = state.can_save;
    }
    m_form->apply(controls);
    m_form->extra_button(0)->setEnabled(can_save);
}

void OrgStorageSettingsSection::refresh_controls()
{
    m_form->set_status_text(m_auth.is_authenticated() ? STATUS_READY : STATUS_SIGNED_OUT);
    recompute_buttons();
}

void OrgStorageSettingsSection::set_busy(bool busy)
{
    // Repeated calls with the same value emit nothing. A follow-up task started while its
    // predecessor still counts as busy therefore causes no false-then-true flicker for listeners
    // of busy_changed.
    if (m_busy == busy)
        return;
    m_busy = busy;
    // While closing, the form is left alone, but the signal below still goes out so that listeners
    // see the busy state end.
    if (!m_closing)
        refresh_controls();
    Q_EMIT busy_changed(busy);
}

void OrgStorageSettingsSection::enable_password_change()
{
    // Stays set until populate_fields fills the form again.
    m_change_password_requested = true;
    recompute_buttons();
}

void OrgStorageSettingsSection::begin_closing()
{
    if (m_closing)
        return;
    // Set before the clean-up, so that set_busy(false) skips the controls and answers arriving
    // from here on are dropped by the m_closing checks.
    m_closing = true;
    drop_pending_work();
    set_busy(false);
}

void OrgStorageSettingsSection::drop_pending_work()
{
    if (m_task) {
        // A bind on the pool still completes its switch on the GUI thread;
        // only its result is no longer ours to show.
        m_task->mark_stale();
        // With m_task empty, end_task ignores the old task's finished signal. Nothing else would
        // then end the busy state, so callers of this method must call set_busy(false) themselves.
        m_task.reset();
    }
    // An answer to the dropped save no longer matches in take_save_answer and changes nothing
    // here.
    m_awaited_save.reset();
    m_form->password_edit()->setText(QString());
    m_test_config.reset();
    m_bind_config.reset();
}

void OrgStorageSettingsSection::on_logged_out()
{
    if (m_closing)
        return;
    // What was typed, tested or waiting to bind belonged to the session that
    // ended: none of it binds with nobody signed in, nor for the next user.
    drop_pending_work();
    // These belong to the chain of set-up, bind and test. Left in place, they would attach the old
    // message or an extra test to the next user's first bind.
    m_post_init_action.reset();
    m_post_bind_message.reset();
    m_post_bind_test = false;
    set_busy(false);
    refresh_controls();
}

void OrgStorageSettingsSection::show_hint(const QString &text)
{
    m_form->set_hint(text);
    Q_EMIT hint_shown(text);
}

// Modal: other events are handled while the box is open. A caller that goes on to act after it
// must check m_closing and the organisation again, as on_test_result and on_bind_result do.
void OrgStorageSettingsSection::show_box(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    if (m_closing)
        return;
    show_message_box(this, icon, title, text, QString(), QStringLiteral("storageSectionBox"));
}

// --- reading the fields ------------------------------------------------------------

std::optional<OrgStorageSettings> OrgStorageSettingsSection::settings_from_inputs()
{
    const OrgStorageInputs in = m_form->inputs();
    auto text_or_none = [](const QString &text) -> std::optional<QString> {
        const QString t = text.trimmed();
        return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
    };
    // The port is checked first, so a bad one gets its own message and not the general one about
    // incomplete fields.
    const PortReading port = read_port(in.port);
    if (!port.port) {
        show_box(QMessageBox::Critical, BOX_ERROR, port.message());
        return std::nullopt;
    }
    OrgStorageSettings settings;
    settings.storage_pg_host = text_or_none(in.host);
    settings.storage_pg_port = port.port;
    settings.storage_pg_dbname = text_or_none(in.dbname);
    settings.storage_pg_user = text_or_none(in.user);
    settings.storage_pg_password = sanitize_org_storage_password(in.password);
    settings.tender_share_path = text_or_none(in.share_path);
    // text_or_none has turned blank fields into missing values by now, so a host of three spaces
    // is refused just like an empty one.
    if (!settings.is_complete()) {
        show_box(QMessageBox::Critical, BOX_ERROR,
            QStringLiteral("Заполните хост, порт, базу данных, пользователя и путь к тендерной папке"));
        return std::nullopt;
    }
    return settings;
}

// Less strict than settings_from_inputs: a test or set-up needs host, port, database and user,
// while the share path may be blank. Returns nothing after showing a box that says what is
// missing.
std::optional<OrgStorageConfig> OrgStorageSettingsSection::connection_from_inputs()
{
    const OrgStorageInputs in = m_form->inputs();
    const QString host = in.host.trimmed();
    // Without a host the port is not even read; the message below names host, port and database
    // together.
    const std::optional<int> port = host.isEmpty() ? std::nullopt : read_port(in.port).port_to_test();
    const QString dbname = in.dbname.trimmed();
    if (host.isEmpty() || !port || dbname.isEmpty()) {
        show_box(QMessageBox::Critical, BOX_ERROR, QStringLiteral("Укажите хост, порт и базу данных для подключения"));
        return std::nullopt;
    }
    const QString user = in.user.trimmed();
    if (user.isEmpty()) {
        show_box(QMessageBox::Critical, BOX_ERROR, QStringLiteral("Укажите пользователя PostgreSQL"));
        return std::nullopt;
    }
    OrgStorageConfig config {
        { QStringLiteral("host"), host },
        { QStringLiteral("port"), *port },
        { QStringLiteral("dbname"), dbname },
        { QStringLiteral("user"), user },
    };
    const QString share = in.share_path.trimmed();
    // The key is present even for a blank path, with a null value.
    config.insert(QStringLiteral("tender_share_path"), share.isEmpty() ? QVariant() : QVariant(share));
    if (const std::optional<QString> password = sanitize_org_storage_password(in.password))
        config.insert(QStringLiteral("password"), *password);
    // Comes after the typed password has been inserted, because the fallback steps aside when the
    // configuration already has one.
    add_password_fallback(config);
    return config;
}

// Order of preference: a password already in the configuration, under either key, then the one
// cached for the current organisation. With neither, the configuration stays without a password
// and the connection is tried that way.
void OrgStorageSettingsSection::add_password_fallback(OrgStorageConfig &config) const
{
    if (!config_text(config, "password", "storage_pg_password").isEmpty() || !m_context)
        return;
    if (const std::optional<QString> cached = m_context->get_cached_org_password(m_auth.current_org_id()))
        config.insert(QStringLiteral("password"), *cached);
}

// --- tasks ------------------------------------------------------------------------

void OrgStorageSettingsSection::run_task(TaskKind kind, const OrgStorageConfig &config)
{
    // Copied to a local so that the job captures the context and not this section, which may be
    // destroyed while the job runs on the pool.
    AppContext *context = m_context;
    const std::optional<QString> bound_org = m_auth.current_org_id();
    std::function<QVariant()> job;
    QString task_id;
    switch (kind) {
    case TaskKind::Test:
        task_id = QStringLiteral("org_storage_test");
        job = [config] { return QVariant::fromValue(test_org_db_connection(config)); };
        break;
    case TaskKind::Init:
        task_id = QStringLiteral("org_storage_init");
        // The module's set-up: a connection of its own, no binding.
        job = [config] { return QVariant::fromValue(vy::initialize_org_db_schema(config)); };
        break;
    case TaskKind::Bind:
        task_id = QStringLiteral("org_storage_bind");
        // while_session_lasts() is evaluated here, when the task is started, so it records the
        // user who asked for the bind. The resulting predicate is called later, just before the
        // switch.
        job = [context, config, wanted = while_session_lasts()] {
            return QVariant::fromValue(context->bind_org_db(config, false, wanted));
        };
        break;
    }
    set_busy(true);
    TaskHandlePtr handle = submit(job, task_id);
    TaskHandle *raw = handle.get();
    // From here on this is the task whose results count. Replacing the pointer is enough to make
    // an earlier handle fail the comparison in current().
    m_task = handle;
    // A result of another organisation's task (a sign-out or another user
    // meanwhile) writes nothing under the one now signed in.
    auto current = [this, raw, bound_org] {
        // The pointer comparison comes before is_stale(): raw is dereferenced only when m_task is
        // the same handle and so keeps it alive.
        return !m_closing && m_task.get() == raw && !raw->is_stale() && m_auth.current_org_id() == bound_org;
    };
    if (kind == TaskKind::Bind && bound_org) {
        // A refused password must not be offered again, even once the section is gone.
        connect(raw, &TaskHandle::result, context, [context, bound_org](const QVariant &, const QVariant &value) {
            // There is no current() check on this path, so a refusal that arrives after a sign-out
            // or after the section moved on still clears the password of the organisation the bind
            // was started for.
            const OrgDbBindResult result = value.value<OrgDbBindResult>();
            if (!result.ok && result.error_type == QLatin1String("auth_failed"))
                context->clear_org_password_cache(bound_org);
        });
    }
    // Queued, so the handler runs from the event loop and not inside the emit. It may then open
    // modal boxes and start follow-up tasks without holding up the emitter.
    connect(
        raw, &TaskHandle::result, this,
        [this, kind, current, raw](const QVariant &, const QVariant &value) {
            if (!current())
                return;
            const OrgDbBindResult result = value.value<OrgDbBindResult>();
            // Keeps the task open until the handler returns. Example: a test result raises the
            // count to 1 and opens a box; finished arrives meanwhile and is skipped; the handler
            // then starts a bind, the count falls to 0, and end_task finds another task in m_task
            // and leaves the busy state on.
            const ResultScope scope(*this, raw);
            VY_UI_GUARD(OrgStorageSettingsSection, [&] {
                switch (kind) {
                case TaskKind::Test:
                    on_test_result(result);
                    break;
                case TaskKind::Init:
                    on_init_result(result);
                    break;
                case TaskKind::Bind:
                    on_bind_result(result);
                    break;
                }
            });
        },
        Qt::QueuedConnection);
    connect(
        raw, &TaskHandle::error, this,
        [this, kind, current, raw](const QVariant &, const TaskError &error) {
            // Logged before the check, so the failure of a stale task still leaves a trace even
            // though nothing is shown for it.
            VY_LOG_ERROR("Org storage task failed: {}", error.message);
            if (!current())
                return;
            const ResultScope scope(*this, raw);
            VY_UI_GUARD(OrgStorageSettingsSection, [&] {
                switch (kind) {
                case TaskKind::Test:
                    on_test_error();
                    break;
                case TaskKind::Init:
                    on_init_error();
                    break;
                case TaskKind::Bind:
                    on_bind_error();
                    break;
                }
            });
        },
        Qt::QueuedConnection);
    connect(
        raw, &TaskHandle::finished, this,
        [this, raw](const QVariant &) {
            // A result still being handled (a box open) ends the task itself.
            if (m_handling_result == 0)
                end_task(raw);
        },
        Qt::QueuedConnection);
}

void OrgStorageSettingsSection::end_task(const TaskHandle *task)
{
    // A follow-up started by the result took over the busy state.
    if (!task || m_task.get() != task)
        return;
    m_task.reset();
    // A save still waiting for its answer keeps the section busy; apply_storage or
    // apply_storage_error ends that state when the answer comes.
    if (!m_closing && !m_awaited_save)
        set_busy(false);
}

// The handle is kept just for the comparison in end_task and is not dereferenced, so it does not
// matter if it is gone when the scope ends.
OrgStorageSettingsSection::ResultScope::ResultScope(OrgStorageSettingsSection &section, const TaskHandle *task)
    : m_section(section)
    , m_task(task)
{
    ++m_section.m_handling_result;
}

OrgStorageSettingsSection::ResultScope::~ResultScope()
{
    // Lowered before end_task, and in a destructor, so early returns and exceptions in a handler
    // also release the task.
    --m_section.m_handling_result;
    m_section.end_task(m_task);
}

// --- test ---------------------------------------------------------------------------

void OrgStorageSettingsSection::test_connection()
{
    // Besides the button, on_init_result and on_bind_result call this as a follow-up. It reads the
    // fields anew, so such a test uses what the form holds at that moment.
    if (!is_admin() || m_closing)
        return;
    const std::optional<OrgStorageConfig> config = connection_from_inputs();
    if (!config)
        return;
    clear_schema_missing();
    show_hint(QStringLiteral("Проверяем соединение..."));
    // on_test_result binds this copy, so edits made while the test runs cannot slip an untested
    // configuration into the bind.
    m_test_config = config;
    run_task(TaskKind::Test, *config);
}

void OrgStorageSettingsSection::on_test_result(const OrgDbBindResult &result)
{
    VY_LOG_INFO("Org DB test result ok={} type={} msg={}", result.ok, result.error_type, result.message);
    if (result.ok) {
        clear_schema_missing();
        const QString message
            = result.message.isEmpty() ? QStringLiteral("Подключение к PostgreSQL успешно.") : result.message;
        show_hint(message);
        const std::optional<QString> id = m_auth.current_org_id();
        show_box(QMessageBox::Information, BOX_DONE, message);
        // The box is modal: the organisation may have changed while it was open.
        if (m_closing || m_auth.current_org_id() != id)
            return;
        // Without an organisation id a good test ends with its message: there is nothing to store
        // the configuration under, and no bind follows.
        if (id && m_test_config) {
            set_org_storage_config(*id, *m_test_config);
            const QString host = config_text(*m_test_config, "host", "storage_pg_host");
            if (!host.isEmpty())
                set_last_success_org_storage_host(*id, host);
            // Needed because bind_config prefers m_bind_config; an older one left there would win
            // over the configuration just tested.
            m_bind_config = m_test_config;
            bind_config();
        }
        return;
    }
    // Handled through the hint and the schema mark alone, without a box, unlike the same outcome
    // after set-up or bind. Someone who is not an admin cannot run set-up and gets the ordinary
    // failure message below.
    if (result.error_type == SCHEMA_MISSING && is_admin()) {
        set_schema_missing(result.missing_tables.value_or(QStringList()));
        return;
    }
    clear_schema_missing();
    // The result's own message wins. With both message and error type empty, the text ends in
    // "(тип ошибки: unknown)".
    const QString message = !result.message.isEmpty()
        ? result.message
        : QStringLiteral("Не удалось подключиться к PostgreSQL (тип ошибки: %1).")
              .arg(result.error_type.isEmpty() ? QStringLiteral("unknown") : result.error_type);
    show_hint(message);
    show_box(QMessageBox::Critical, BOX_ERROR, message);
}

void OrgStorageSettingsSection::on_test_error()
{
    clear_schema_missing();
    show_hint(CONNECT_FAILED + QLatin1Char('.'));
    show_box(QMessageBox::Critical, BOX_ERROR, CONNECT_FAILED);
}

// --- set-up -------------------------------------------------------------------------

void OrgStorageSettingsSection::init_db()
{
    // Set-up stays closed until a task or the server has reported missing tables, so it cannot be
    // started on a database that has not been looked at.
    if (!is_admin() || !m_schema_missing || m_closing)
        return;
    const std::optional<OrgStorageConfig> config = connection_from_inputs();
    if (!config)
        return;
    if (!ask_yes_no(this, BOX_STORAGE,
            QStringLiteral("Инициализация создаст таблицы и применит миграции в выбранной базе. Продолжить?")))
        return;
    // The question is modal too, and the section may have begun closing while it was open.
    if (m_closing)
        return;
    m_test_config = config;
    // Without an application context there is nothing to bind to, so the new schema is checked
    // with another test.
    m_post_init_action = m_context ? ACTION_BIND : ACTION_TEST;
    show_hint(QStringLiteral("Инициализируем базу данных..."));
    run_task(TaskKind::Init, *config);
}

void OrgStorageSettingsSection::on_init_result(const OrgDbBindResult &result)
{
    if (result.ok) {
        clear_schema_missing();
        // Taken and cleared in one step, so the follow-up runs once for this set-up.
        const std::optional<QString> action = std::exchange(m_post_init_action, std::nullopt);
        if (action == ACTION_BIND) {
            // The bind result arrives later and through a different handler; these two members
            // tell it that it belongs to a set-up, which message to show and that a test should
            // follow.
            m_post_bind_message = INIT_BOUND;
            m_post_bind_test = true;
            bind_config();
        } else {
            show_hint(QStringLiteral("База инициализирована. Проверяем соединение..."));
            test_connection();
        }
        return;
    }
    if (result.error_type == SCHEMA_MISSING) {
        set_schema_missing(result.missing_tables.value_or(QStringList()));
        show_box(QMessageBox::Warning, BOX_STORAGE, format_schema_missing_message());
        return;
    }
    const QString message = result.message.isEmpty() ? INIT_FAILED : result.message;
    show_hint(message);
    show_box(QMessageBox::Critical, BOX_ERROR, message);
}

void OrgStorageSettingsSection::on_init_error()
{
    show_hint(QStringLiteral("Не удалось инициализировать."));
    m_post_init_action.reset();
    show_box(QMessageBox::Critical, BOX_ERROR, INIT_FAILED);
}

// --- save ---------------------------------------------------------------------------

void OrgStorageSettingsSection::save()
{
    if (m_closing)
        return;
    if (!m_auth.is_authenticated()) {
        show_box(QMessageBox::Critical, BOX_ERROR, QStringLiteral("Войдите в аккаунт, чтобы настроить хранилище"));
        return;
    }
    const std::optional<OrgStorageSettings> settings = settings_from_inputs();
    if (!settings)
        return;
    // The same settings take two routes: this map is stored locally and bound, while the settings
    // object goes to the server.
    OrgStorageConfig config = org_storage_payload(*settings);
    // The section's configurations never carry an SSL mode, nor empty keys.
    config.remove(QStringLiteral("ssl_mode"));
    if (!settings->storage_pg_password)
        config.remove(QStringLiteral("password"));
    // Stored before the server has answered. If it refuses the save for lack of rights,
    // apply_storage_error can still bind the local configuration.
    if (const std::optional<QString> id = m_auth.current_org_id())
        set_org_storage_config(*id, config);
    m_bind_config = config;
    // Someone who is not an admin never sends the settings to the server: the local copy is bound
    // straight away.
    if (!is_admin()) {
        show_hint(QStringLiteral("Настройки сохранены локально для текущей организации."));
        bind_config();
        return;
    }
    show_hint(QStringLiteral("Сохранение настроек..."));
    // No task is running during a save, so m_task stays empty and the answer handlers have to end
    // this busy state.
    set_busy(true);
    try {
        m_awaited_save = m_auth.async_save_org_storage(*settings);
    } catch (...) {
        // If the call throws, no save id was stored and no answer would be accepted, so the
        // controls must be released here before the exception moves on.
        set_busy(false);
        throw;
    }
}

// --- bind ---------------------------------------------------------------------------

void OrgStorageSettingsSection::bind_config()
{
    // A sign-out never binds.
    if (!m_context || m_closing || !m_auth.is_authenticated())
        return;
    // A configuration waiting to be bound comes first, and the last tested or set-up one is the
    // fallback. With neither there is nothing to do.
    std::optional<OrgStorageConfig> source = m_bind_config ? m_bind_config : m_test_config;
    if (!source)
        return;
    OrgStorageConfig config = *source;
    const std::optional<QString> id = m_auth.current_org_id();
    const QString port_text
        = normalize_org_storage_text(org_storage_value(config, "port", "storage_pg_port")).value_or(QString());
    VY_LOG_INFO("Org storage bind_start org_id={} host={} port={}", dash_if_empty(id.value_or(QString())),
        dash_if_empty(config_text(config, "host", "storage_pg_host")), dash_if_empty(port_text));
    if (id)
        set_org_storage_config(*id, config);
    const QString password = config_text(config, "password", "storage_pg_password");
    // Cached before it is known to work. If the bind comes back with auth_failed, the handler in
    // run_task removes it again.
    if (!password.isEmpty() && id)
        m_context->cache_org_password(id, password);
    // Added after set_org_storage_config, so a password found in the cache at this point goes to
    // the bind but not into the configuration stored above.
    add_password_fallback(config);
    show_hint(QStringLiteral("Подключаем хранилище..."));
    run_task(TaskKind::Bind, config);
}

void OrgStorageSettingsSection::on_bind_result(const OrgDbBindResult &result)
{
    const std::optional<QString> id = m_auth.current_org_id();
    if (result.ok) {
        VY_LOG_INFO("Org storage bind_success org_id={}", dash_if_empty(id.value_or(QString())));
        if (id && m_bind_config) {
            const QString host = config_text(*m_bind_config, "host", "storage_pg_host");
            if (!host.isEmpty())
                set_last_success_org_storage_host(*id, host);
        }
        // Taken once, so the next bind falls back to BOUND. A plain bind shows just the hint,
        // while the message left by set-up also opens a box.
        const QString message = std::exchange(m_post_bind_message, std::nullopt).value_or(BOUND);
        show_hint(message);
        if (message != BOUND)
            show_box(QMessageBox::Information, BOX_DONE, message);
        if (m_closing || m_auth.current_org_id() != id)
            return;
        if (m_post_bind_test) {
            // Cleared before the test starts, because a good test binds again. After set-up the
            // chain is therefore init, bind, test, bind, and the last bind finds false and stops.
            m_post_bind_test = false;
            test_connection();
        }
        return;
    }
    if (result.error_type == SCHEMA_MISSING && is_admin()) {
        // The list may be missing from the result even though the type says the schema is absent;
        // the names are then read from the error's technical details.
        QStringList tables = result.missing_tables.value_or(QStringList());
        if (tables.isEmpty() && result.error)
            tables = extract_missing_tables(result.error->technical_details);
        if (m_bind_config)
            m_test_config = m_bind_config;
        set_schema_missing(tables);
        // A test now would just report the same missing tables, so the follow-up is called off.
        m_post_bind_test = false;
        show_box(QMessageBox::Warning, BOX_STORAGE, format_schema_missing_message());
        return;
    }
    const QString message = result.message.isEmpty() ? CONNECT_FAILED : result.message;
    VY_LOG_WARNING("Org storage bind_fail org_id={} message={}", dash_if_empty(id.value_or(QString())), message);
    show_hint(message);
    m_post_bind_test = false;
    show_box(QMessageBox::Critical, BOX_ERROR, message);
}

void OrgStorageSettingsSection::on_bind_error()
{
    // The task failed without a result, so nothing is known about the schema. With the mark gone,
    // init_db does nothing until missing tables are reported again.
    clear_schema_missing();
    show_hint(CONNECT_FAILED + QLatin1Char('.'));
    m_post_bind_test = false;
    VY_LOG_WARNING("Org storage bind_fail org_id={} message={}",
        dash_if_empty(m_auth.current_org_id().value_or(QString())), QString(CONNECT_FAILED + QLatin1Char('.')));
    show_box(QMessageBox::Critical, BOX_ERROR, CONNECT_FAILED);
}

// --- the session manager's storage signals -----------------------------------------

bool OrgStorageSettingsSection::takes_storage_answers() const
{
    // While the section's own save runs, only that save's answer tells how it
    // went: a load answering first (the session manager's own, say) would
    // show success, bind what was not saved and empty the typed fields.
    return !m_closing && !m_awaited_save;
}

// An answer that arrives during the section's own save is dropped and not queued. Nothing is lost
// by that when the save succeeds, since on_storage_saved reads the session's settings afresh.
void OrgStorageSettingsSection::on_storage_changed(const std::optional<OrgStorageSettings> &storage)
{
    if (takes_storage_answers())
        apply_storage(storage);
}

void OrgStorageSettingsSection::on_storage_error(const QString &message)
{
    if (takes_storage_answers())
        apply_storage_error(message);
}

// Accepts an answer once. While waiting for save 7, the answer to 6 returns false and changes
// nothing; 7 returns true and clears the wait, so a second 7 is refused. With no save awaited, no
// number matches.
bool OrgStorageSettingsSection::take_save_answer(quint64 save)
{
    if (m_closing || m_awaited_save != save)
        return false;
    m_awaited_save.reset();
    return true;
}

void OrgStorageSettingsSection::on_storage_saved(quint64 save)
{
    // What the session holds after the save (a later save's answer may have
    // come first and stands).
    if (take_save_answer(save))
        apply_storage(m_auth.org_storage_settings());
}

void OrgStorageSettingsSection::on_storage_save_failed(quint64 save, const QString &message)
{
    // The fields keep what was typed, so the save can be sent again.
    if (take_save_answer(save))
        apply_storage_error(message);
}

void OrgStorageSettingsSection::apply_storage(const std::optional<OrgStorageSettings> &storage)
{
    m_org_storage = storage;
    populate_fields(storage);
    clear_schema_missing();
    show_hint(storage ? QStringLiteral("Настройки обновлены.") : QString());
    if (m_bind_config) {
        // Moved rather than copied: bind_config finds it through its fallback, and the next
        // storage change sees an empty m_bind_config and does not bind again.
        m_test_config = std::exchange(m_bind_config, std::nullopt);
        bind_config();
    }
    // A bind started just above has set m_task and stays busy until it ends. If none was started,
    // the busy state left by the save ends here.
    if (!m_task)
        set_busy(false);
    refresh_controls();
}

void OrgStorageSettingsSection::apply_storage_error(const QString &message)
{
    const QString trimmed = message.trimmed();
    static const QString prefix = QStringLiteral("missing tables:");
    // Example: in "Missing tables: users, , roles" the first colon is at index 14, so the list is
    // read from 15 on; the blank entry is skipped, leaving users and roles.
    if (trimmed.startsWith(prefix, Qt::CaseInsensitive)) {
        QStringList tables;
        for (const QString &name : trimmed.mid(trimmed.indexOf(QLatin1Char(':')) + 1).split(QLatin1Char(',')))
            if (!name.trimmed().isEmpty())
                tables << name.trimmed();
        set_schema_missing(tables);
    } else {
        clear_schema_missing();
    }
    // The refusal concerns the shared settings on the server. save() has already stored this
    // configuration locally, so the user can still work with it.
    if (m_bind_config && is_server_save_forbidden(message)) {
        show_hint(QStringLiteral("Сервер не разрешил сохранить настройки; использована локальная конфигурация."));
        bind_config();
        return;
    }
    if (!m_task)
        set_busy(false);
    // Written after the schema mark, so the server's own text replaces the hint that
    // set_schema_missing has just shown.
    show_hint(message);
    refresh_controls();
}

// --- schema mark --------------------------------------------------------------------

QString OrgStorageSettingsSection::format_schema_missing_message(const QStringList &tables) const
{
    // An empty argument means the list kept from the last report. If that is empty too, a dash
    // stands in for the names.
    const QStringList names = !tables.isEmpty() ? tables : m_missing_tables;
    const QString list = names.isEmpty() ? QStringLiteral("—") : names.join(QStringLiteral(", "));
    return QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: %1). "
                          "Нажмите «Инициализировать базу».")
        .arg(list);
}

void OrgStorageSettingsSection::set_schema_missing(const QStringList &tables)
{
    // Both members are set before the hint, because format_schema_missing_message reads
    // m_missing_tables when called without a list.
    m_missing_tables = tables;
    m_schema_missing = true;
    show_hint(format_schema_missing_message());
    refresh_controls();
}

// Leaves the hint as it is; callers that want the old text gone set a new one.
void OrgStorageSettingsSection::clear_schema_missing()
{
    m_schema_missing = false;
    m_missing_tables.clear();
    refresh_controls();
}

// Finds the marker anywhere in the text, but with exact case, unlike the prefix check in
// apply_storage_error. In "x. Missing tables: users, roles" the marker is at 3 and 15 characters
// long, so the list starts at 18 and gives users and roles. Without the marker the list is empty.
QStringList OrgStorageSettingsSection::extract_missing_tables(const QString &technical_details)
{
    static const QString marker = QStringLiteral("Missing tables:");
    const int at = technical_details.indexOf(marker);
    if (at < 0)
        return {};
    QStringList tables;
    for (const QString &name : technical_details.mid(at + marker.size()).split(QLatin1Char(',')))
        if (!name.trimmed().isEmpty())
            tables << name.trimmed();
    return tables;
}

// Judges by the message text, as the error signals carry no code. A match decides whether a failed
// save still goes on to a local bind.
bool OrgStorageSettingsSection::is_server_save_forbidden(const QString &message)
{
    QString folded = message.toLower();
    // Replaces "ё" with "е", since Russian messages use either spelling: "запрещён" then matches
    // "запрещен" below. Lowering the case first covers the capital letter as well.
    folded.replace(QChar(0x0451), QChar(0x0435));
    for (const char *word : { "403", "forbidden", "permission", "only admins" })
        if (folded.contains(QString::fromLatin1(word)))
            return true;
    for (const QString &word : { QStringLiteral("доступ запрещен"), QStringLiteral("недостаточно прав") })
        if (folded.contains(word))
            return true;
    return false;
}

} // namespace vy
