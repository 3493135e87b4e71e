/*
 * Turns the organisation's storage settings into a live database connection and tells the user
 * when that fails. A storage change is checked, merged with the record saved on this machine and
 * passed to _try_bind_org_storage(), which finds a password and tries the hosts in order until one
 * binds. The password prompt lets other events run, so a request number, the session epoch and an
 * open-prompt flag decide whether its answer still counts. Other flags and an error signature keep
 * the same message from being repeated. The workspace object supplies session state and reloads
 * the data after each outcome.
 */
#include "ui/org_storage_binding.h"

#include "app/app_context.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "ui/main_window.h"
#include "modules/ui/modal_dialog.h"
#include "ui/org_password_dialog.h"
#include "ui/workspace_binding.h"

#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QStatusBar>
#include <QStringList>
#include <exception>
#include <nlohmann/json.hpp>

namespace vy {

namespace {

// A missing value and one that normalizes to nothing both come back as an empty string, so callers
// need only an isEmpty() test.
QString text_of(const OrgStorageConfig &config, const char *key, const char *legacy = nullptr)
{
    return normalize_org_storage_text(org_storage_value(config, key, legacy)).value_or(QString());
}

std::optional<int> port_of(const OrgStorageConfig &config)
{
    const std::optional<QString> text = normalize_org_storage_text(org_storage_value(config, "port", "storage_pg_port"));
    if (!text)
        return std::nullopt;
    bool ok = false;
    const int port = text->toInt(&ok);
    // Zero counts as no port, like text that is not a number: "5433" gives 5433, while "0" and
    // "abc" give nothing.
    if (!ok || port == 0)
        return std::nullopt;
    return port;
}

QString port_text(std::optional<int> port)
{
    return port ? QString::number(*port) : QStringLiteral("-");
}

// Hosts of a configuration in the order they are tried (see
// _build_org_storage_candidates).
QStringList candidate_hosts(const OrgStorageConfig &config)
{
    // The list keeps first-seen order and drops blanks and repeats after trimming. With
    // host_internal "lan-db", host "db" and hosts ["db", "spare"], the result is lan-db, db,
    // spare.
    QStringList hosts;
    const auto add = [&hosts](const QVariant &value) {
        const QString host = value.toString().trimmed();
        if (!host.isEmpty() && !hosts.contains(host))
            hosts << host;
    };
    for (const char *key : { "host_internal", "internal_host", "lan_host", "host_lan", "storage_pg_host_internal" })
        add(config.value(QString::fromLatin1(key)));
    add(org_storage_value(config, "host", "storage_pg_host"));
    for (const char *key : { "host_external", "external_host", "wan_host", "host_wan", "storage_pg_host_external" })
        add(config.value(QString::fromLatin1(key)));
    // Only the first of these keys that holds a non-empty list is used; the break leaves the
    // others unread. A plain string under such a key is not taken as a list.
    for (const char *key : { "hosts", "host_list", "endpoints" }) {
        const QVariant value = config.value(QString::fromLatin1(key));
        const QVariantList entries = value.canConvert<QVariantList>() && value.typeId() != QMetaType::QString
            ? value.toList()
            : QVariantList {};
        if (entries.isEmpty())
            continue;
        for (const QVariant &entry : entries)
            add(entry);
        break;
    }
    return hosts;
}

} // namespace

OrgDbErrorSignature OrgDbErrorSignature::of(const OrgDbBindError &error)
{
    // The message texts are left out, so two failures against the same target count as the same
    // error even when their wording differs.
    return { error.error_type, error.host, error.port, error.dbname, error.user };
}

OrgStorageConfig org_storage_payload(const OrgStorageSettings &settings)
{
    // The settings come as nlohmann JSON and the record is a Qt map, so the value crosses over as
    // text. The port is then forced to int, because Qt may read a JSON number as another numeric
    // type; a null port becomes 0, which port_of() reads as none.
    const std::string text = settings.to_payload().dump();
    OrgStorageConfig config = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().toVariantMap();
    if (config.contains(QStringLiteral("port")))
        config.insert(QStringLiteral("port"), config.value(QStringLiteral("port")).toInt());
    return config;
}

OrgStorageSettings org_storage_from_config(const OrgStorageConfig &config)
{
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(config)).toJson(QJsonDocument::Compact);
    // The last argument turns parse exceptions off: unreadable text would reach from_payload() as
    // a discarded value instead of throwing here.
    return OrgStorageSettings::from_payload(nlohmann::ordered_json::parse(text.toStdString(), nullptr, false));
}

OrgStorageBinding::OrgStorageBinding(MainWindow &window, WorkspaceBinding &workspace)
    : m_window(window)
    , m_workspace(workspace)
{
}

// Callers that pass this test may dereference current_org_id() directly, as
// _on_org_storage_changed() and _try_bind_org_storage() do.
bool OrgStorageBinding::_eligible() const
{
    return m_workspace.auth().is_authenticated() && m_workspace.auth().current_org_id().has_value();
}

// --- storage change ---------------------------------------------------------------

void OrgStorageBinding::_on_org_storage_changed(const std::optional<OrgStorageSettings> &storage)
{
    // Counted before any early return, so even a change that binds nothing, such as one arriving
    // after sign-out, makes the answer of an open prompt outdated.
    ++m_storage_request;
    if (!_eligible()) {
        m_org_storage_warning_shown = false;
        return;
    }
    if (m_workspace.auth().org_storage_save_pending()) {
        // The set-up wizard or the settings dialog is saving the settings:
        // this is what the backend held before, and the save's own answer
        // follows with what to bind.
        VY_LOG_INFO("Org storage change left for the running save to answer");
        return;
    }
    const QString org_id = *m_workspace.auth().current_org_id();
    const std::optional<OrgStorageConfig> local = get_org_storage_config(org_id);
    const bool server_configured = storage && storage->is_complete();
    const bool local_configured = WorkspaceBinding::_is_local_org_storage_configured(local);
    // Storage is missing only when neither side can supply it: incomplete server settings beside a
    // configured local record still go on to binding.
    const bool effective_missing = !server_configured && !local_configured;
    VY_LOG_INFO("Org storage changed: server_configured={} local_configured={} effective_missing={} "
                "storage_present={} has_local={} reason=signal",
        server_configured, local_configured, effective_missing,
        storage.has_value(), local.has_value());

    AppContext *context = m_workspace.org_context();
    if (effective_missing) {
        m_org_schema_missing_notified = false;
        m_workspace._clear_workspace_ui(QStringLiteral("org_storage_missing"));
        // An exception from unbinding is only logged, so that the message, the deferred load and
        // the ready notice below still follow.
        try {
            if (context)
                context->unbind_org_db();
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Failed to unbind org workspace DB after missing storage: {}", e.what());
        }
        _show_org_storage_missing_message();
        m_workspace._resume_deferred_workspace_load(QStringLiteral("org_storage_missing"));
        m_workspace._publish_workspace_data_ready(QStringLiteral("org_storage_missing"));
        return;
    }

    // Storage is available again, so both notices are re-armed and a later loss is reported anew.
    m_org_storage_warning_shown = false;
    m_org_schema_missing_notified = false;
    // The saved record is bound on its own only when the server sent nothing. Otherwise it takes
    // part through the merge in _resolve_org_storage_config().
    if (storage) {
        _persist_org_storage_config(storage);
        _try_bind_org_storage(storage);
    } else if (local) {
        VY_LOG_INFO("Org storage missing on server; attempting local org storage bind for org_id={}", org_id);
        _try_bind_org_storage(org_storage_from_config(*local));
    }
    // Reached whether or not the bind succeeded, since _try_bind_org_storage() returns no result.
    m_workspace._publish_workspace_data_ready(QStringLiteral("org_storage_changed"));
    m_workspace._schedule_post_login_refresh(QStringLiteral("org_storage_changed"));
    // The user is read only now because the bind may have held a password prompt open, during
    // which the session could change.
    const std::optional<QString> user_id = m_workspace.signed_in_user_id();
    if (user_id && user_id != m_workspace._active_db_user_id())
        m_workspace._switch_local_database_for_user(user_id);
}

OrgStorageConfig OrgStorageBinding::_resolve_org_storage_config(const OrgStorageSettings &storage) const
{
    const OrgStorageConfig server = org_storage_payload(storage);
    const std::optional<QString> org_id = m_workspace.auth().current_org_id();
    const std::optional<OrgStorageConfig> local = org_id ? get_org_storage_config(*org_id) : std::nullopt;
    if (!local)
        return server;
    OrgStorageConfig merged = merge_org_storage_config(server, local);

    // The host that bound last time goes first, but it may have moved or gone:
    // the server's own host is always tried after it.
    const QString server_host = text_of(server, "host", "storage_pg_host");
    const QString last_success = text_of(*local, "last_success_host");
    // The extra host goes under "hosts" because candidate_hosts() reads that key last. If the
    // merged host is "db-b" and the server names "db-a", the order becomes db-b, db-a. The insert
    // replaces a "hosts" list that the merge may have left.
    if (!last_success.isEmpty() && server_host != last_success
        && !should_prefer_local_org_host(server_host, last_success))
        merged.insert(QStringLiteral("hosts"), QVariantList { server_host });
    return merged;
}

void OrgStorageBinding::_persist_org_storage_config(const std::optional<OrgStorageSettings> &storage)
{
    const std::optional<QString> org_id = m_workspace.auth().current_org_id();
    if (!org_id || !storage)
        return;
    // A failed save is logged and not passed on, so the bind that follows in
    // _on_org_storage_changed() still runs.
    try {
        const OrgStorageConfig server = org_storage_payload(*storage);
        const std::optional<OrgStorageConfig> local = get_org_storage_config(*org_id);
        set_org_storage_config(*org_id, local ? merge_org_storage_config(server, local) : server);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to persist org storage config for org_id={}: {}", *org_id, e.what());
    }
}

void OrgStorageBinding::_persist_org_storage_config_from_payload(const OrgStorageConfig &config)
{
    const std::optional<QString> org_id = m_workspace.auth().current_org_id();
    if (!org_id)
        return;
    try {
        set_org_storage_config(*org_id, config);
        // The candidate's "host" is the one that has just connected. _resolve_org_storage_config()
        // reads it back as last_success_host on the next bind.
        set_last_success_org_storage_host(*org_id, text_of(config, "host", "storage_pg_host"));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to persist selected org storage config for org_id={}: {}", *org_id, e.what());
    }
}

// Each candidate is a full copy of the configuration that differs only in "host", so the bind loop
// can treat it as a complete record. No usable host gives an empty list.
QList<OrgStorageConfig> OrgStorageBinding::_build_org_storage_candidates(const OrgStorageConfig &config)
{
    QList<OrgStorageConfig> candidates;
    for (const QString &host : candidate_hosts(config)) {
        OrgStorageConfig candidate = config;
        candidate.insert(QStringLiteral("host"), host);
        candidates << candidate;
    }
    return candidates;
}

// --- binding ------------------------------------------------------------------------

bool OrgStorageBinding::prompt_still_current(const QString &user_id, quint64 request, quint64 epoch) const
{
    // All four must hold. The user id alone would not reveal that the same user had signed in
    // again, nor that newer settings had arrived.
    return m_workspace.session_epoch() == epoch && m_storage_request == request
        && m_workspace.signed_in_user_id().value_or(QString()) == user_id && _eligible();
}

void OrgStorageBinding::bind_after_prompt_outdated()
{
    if (!m_waiting_bind)
        return;
    // The outer optional says whether a binding waits, the inner one carries its settings. It is
    // emptied before the call because the new bind may open a prompt of its own and have another
    // binding parked here.
    const std::optional<OrgStorageSettings> waiting = *std::exchange(m_waiting_bind, std::nullopt);
    _try_bind_org_storage(waiting);
}

// Tries to connect with the first host that works. The password comes from the settings, then the
// context's cache, then the prompt. Success records the target and ends the loop; if no host
// binds, the workspace is cleared and unbound, and the last error is shown.
void OrgStorageBinding::_try_bind_org_storage(const std::optional<OrgStorageSettings> &storage)
{
    if (!_eligible()) {
        VY_LOG_INFO("Org storage bind skipped: user not eligible");
        return;
    }
    if (!storage || storage->is_missing())
        return;
    AppContext *context = m_workspace.org_context();
    if (!context) {
        VY_LOG_WARNING("Org storage bind skipped: the context has no organisation database");
        return;
    }
    if (m_prompt_open) {
        // The open prompt belongs to an older request; this one runs once it closes.
        VY_LOG_INFO("Org storage bind waits for the open password prompt");
        // There is one slot, so of several bindings requested during a prompt only the latest is
        // kept.
        m_waiting_bind = storage;
        return;
    }

    const QString org_id = *m_workspace.auth().current_org_id();
    OrgStorageConfig config = _resolve_org_storage_config(*storage);
    const QString primary_host = text_of(config, "host", "storage_pg_host");
    const std::optional<int> primary_port = port_of(config);

    // Kept apart from the configuration, which may receive a cached or typed password below. After
    // a successful bind, this value tells whether the settings brought their own.
    const QString own_password = org_storage_value(config, "password", "storage_pg_password").toString();
    if (own_password.isEmpty()) {
        if (const std::optional<QString> cached = context->get_cached_org_password(org_id)) {
            config.insert(QStringLiteral("password"), *cached);
        } else {
            const QString dbname = text_of(config, "dbname", "storage_pg_dbname");
            if (primary_host.isEmpty() || dbname.isEmpty())
                return;
            // These three values are taken before the prompt and compared after it, because the
            // session and the storage request can both change while it is open.
            const QString user_id = m_workspace.signed_in_user_id().value_or(QString());
            const quint64 request = m_storage_request;
            const quint64 epoch = m_workspace.session_epoch();
            // While this is set, a bind started from an event during the prompt is parked instead
            // of opening a second prompt.
            m_prompt_open = true;
            std::optional<QString> prompted = _prompt_org_storage_password(primary_host, primary_port, dbname);
            m_prompt_open = false;
            // A sign-out, another user or a newer storage change during the
            // prompt wins: this answer binds nothing and is not kept.
            if (!prompt_still_current(user_id, request, epoch)) {
                prompted.reset();
                VY_LOG_INFO("Org storage password prompt outdated for org_id={}; nothing bound", org_id);
                bind_after_prompt_outdated();
                return;
            }
            // Reached only if the storage request is unchanged, so a binding parked by a direct
            // call is dropped and this one goes on.
            m_waiting_bind.reset();
            if (!prompted) {
                VY_LOG_WARNING("Org storage bind_fail org_id={} host={} port={} message={}", org_id, primary_host,
                    port_text(primary_port), QStringLiteral("Пароль не введен."));
                m_workspace._clear_workspace_ui(QStringLiteral("org_storage_password_missing"));
                return;
            }
            config.insert(QStringLiteral("password"), *prompted);
            // Cached before the first attempt, so later binds need not ask again; an auth_failed
            // result below removes it.
            context->cache_org_password(org_id, *prompted);
        }
    }

    const QList<OrgStorageConfig> candidates = _build_org_storage_candidates(config);
    if (candidates.isEmpty())
        return;
    std::optional<OrgDbBindError> last_error;
    for (const OrgStorageConfig &candidate : candidates) {
        const QString host = text_of(candidate, "host", "storage_pg_host");
        const QString dbname = text_of(candidate, "dbname", "storage_pg_dbname");
        if (host.isEmpty() || dbname.isEmpty())
            continue;
        const std::optional<int> port = port_of(candidate);
        const OrgStorageFingerprint fingerprint { host, port, dbname };
        // An existing connection to the same host, port and database is kept and ends the search.
        // Candidates are taken in order, so being connected to the second host does not stop the
        // first from being tried.
        if (context->is_org_connected() && m_workspace._org_storage_fingerprint() == fingerprint)
            return;
        VY_LOG_INFO("Org storage bind_start org_id={} host={} port={}", org_id, host, port_text(port));
        const OrgDbBindResult result = context->bind_org_db(candidate, false);
        if (result.ok) {
            m_workspace.remember_org_storage_fingerprint(fingerprint);
            m_org_schema_missing_notified = false;
            // The password a save handed on has bound: later storage changes
            // find it in the cache instead of asking for it again.
            if (!own_password.isEmpty())
                context->cache_org_password(org_id, own_password);
            _persist_org_storage_config_from_payload(candidate);
            VY_LOG_INFO("Org storage bind_success org_id={} host={} port={}", org_id, host, port_text(port));
            VY_LOG_INFO("Startup: using org storage config host={} dbname={}", host, dbname);
            return;
        }
        // Each failure replaces the one before: if three hosts fail, only the third one's error
        // can reach the user, while the log has all three.
        last_error = result.error;
        VY_LOG_WARNING("Failed to bind org storage config host={} port={} dbname={} type={} message={}", host,
            port_text(port), dbname, result.error_type,
            result.error ? result.error->technical_details : result.message);
        VY_LOG_WARNING("Org storage bind_fail org_id={} host={} port={} message={}", org_id, host, port_text(port),
            result.error ? result.error->short_user_message : QStringLiteral("<unknown>"));
        // Only the cache is cleared. The remaining candidates carry their own copy of the password
        // and are still tried with it.
        if (result.error_type == QLatin1String("auth_failed"))
            context->clear_org_password_cache(org_id);
        // Missing tables end the search without trying further hosts, and the clearing and
        // unbinding below are skipped; the user gets a status bar notice instead of an error box.
        if (result.error && result.error->hint_code == QLatin1String("schema_missing")) {
            _notify_org_schema_missing();
            return;
        }
    }

    m_workspace._clear_workspace_ui(QStringLiteral("org_bind_failed"));
    try {
        context->unbind_org_db();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to unbind org workspace DB after bind failure: {}", e.what());
    }
    m_workspace._resume_deferred_workspace_load(QStringLiteral("org_bind_failed"));
    // Nothing is shown when no attempt was made, for example when the configuration has hosts but
    // no database name and the loop skipped each one.
    if (last_error)
        _show_org_db_error(*last_error);
}

std::optional<QString> OrgStorageBinding::_prompt_org_storage_password(
    const QString &host, std::optional<int> port, const QString &dbname)
{
    // Over the settings dialog the prompt belongs to that dialog and says why
    // it comes: the user opened the settings, not a sign-in.
    if (QDialog *settings = m_window.settings_dialog(); settings && settings->isVisible())
        return prompt_org_password(settings, host, port, dbname, ORG_PASSWORD_OVER_SETTINGS_REASON);
    return prompt_org_password(&m_window, host, port, dbname);
}

// --- messages -------------------------------------------------------------------------

bool OrgStorageBinding::_should_show_org_db_error(const OrgDbErrorSignature &signature)
{
    // A repeat is held back until the interval since the last shown error has passed. With 30
    // seconds, the same error at 0, 10 and 31 seconds shows at 0 and 31, because a suppressed one
    // does not move the time. Only the latest signature is remembered, so errors A, B, A all show.
    // A true result records the error as shown.
    const std::chrono::milliseconds now = m_workspace.now();
    if (m_org_db_error_signature == signature && m_org_db_error_last_at
        && now - *m_org_db_error_last_at < std::chrono::seconds(m_workspace._org_db_error_interval_s()))
        return false;
    m_org_db_error_signature = signature;
    m_org_db_error_last_at = now;
    return true;
}

void OrgStorageBinding::_show_org_db_error(const OrgDbBindError &error)
{
    // Tested before the repeat check, so an error arriving while signed out does not start the
    // interval and hide a later one.
    if (!m_workspace.auth().is_authenticated())
        return;
    if (!_should_show_org_db_error(OrgDbErrorSignature::of(error)))
        return;
    if (!error.technical_details.isEmpty())
        VY_LOG_WARNING("Org DB error details type={} details={}", error.error_type, error.technical_details);
    const QString text = error.short_user_message.isEmpty() ? ORG_DB_CONNECT_FAILED_TEXT : error.short_user_message;
    m_window.show_message(QMessageBox::Warning, ORG_STORAGE_TITLE, text, QStringLiteral("orgDbErrorBox"));
}

void OrgStorageBinding::_on_org_db_error_reported(const OrgDbBindError &error)
{
    // Shares the repeat check with bind failures, so an error that is both reported here and
    // returned by a bind shows once within the interval.
    _show_org_db_error(error);
}

void OrgStorageBinding::_show_org_storage_missing_message()
{
    // The open flag stops a second box while the first is on screen; the shown flag keeps it away
    // until storage returns, eligibility ends or rearm_storage_missing_message() is called.
    if (m_org_storage_warning_open || m_org_storage_warning_shown)
        return;
    // Returns without setting the shown flag, so the message can still appear after the settings
    // dialog has closed.
    if (QDialog *settings = m_window.settings_dialog(); settings && settings->isVisible())
        return;
    m_org_storage_warning_open = true;
    if (m_workspace.auth().is_admin()) {
        ModalDialog<QMessageBox> box(make_message_box(&m_window, QMessageBox::Warning, ORG_STORAGE_TITLE,
            ORG_STORAGE_MISSING_TEXT, QString(), QStringLiteral("orgStorageMissingBox")));
        box->setStandardButtons(QMessageBox::NoButton);
        QPushButton *open = box->addButton(QStringLiteral("Открыть настройки"), QMessageBox::AcceptRole);
        open->setObjectName(QStringLiteral("orgStorageOpenSettingsButton"));
        QPushButton *close = box->addButton(QStringLiteral("Закрыть"), QMessageBox::RejectRole);
        close->setObjectName(QStringLiteral("orgStorageCloseButton"));
        box->setDefaultButton(open);
        box->setEscapeButton(close);
        const bool ran = box.exec().has_value();
        // The box is tested again after exec(), before its clicked button is read.
        const bool open_settings = ran && box && box->clickedButton() == open;
        // Both flags are settled before the settings open, so a storage change handled from there
        // does not find the warning still marked as open.
        m_org_storage_warning_open = false;
        m_org_storage_warning_shown = true;
        if (open_settings)
            m_window._open_org_storage_dialog();
        return;
    }
    m_window.show_message(
        QMessageBox::Warning, ORG_STORAGE_TITLE, ORG_STORAGE_MISSING_TEXT, QStringLiteral("orgStorageMissingBox"));
    m_org_storage_warning_open = false;
    m_org_storage_warning_shown = true;
}

void OrgStorageBinding::_notify_org_schema_missing()
{
    if (m_org_schema_missing_notified)
        return;
    // Stays set until a storage change or a successful bind resets it, so repeated binds against
    // the same empty database give one notice.
    m_org_schema_missing_notified = true;
    VY_LOG_WARNING("OrgWorkspaceDB schema missing; server DB mode remains disabled");
    m_window.statusBar()->showMessage(ORG_SCHEMA_MISSING_NOTICE, ORG_SCHEMA_MISSING_NOTICE_MS);
    // The bind loop returns right after this call, so the deferred load has to be resumed here.
    m_workspace._resume_deferred_workspace_load(QStringLiteral("org_schema_missing"));
}

void OrgStorageBinding::_on_org_storage_bound(const QVariantMap &details)
{
    m_workspace._publish_workspace_data_ready(QStringLiteral("org_storage_bound"));
    m_workspace._schedule_post_login_refresh(QStringLiteral("org_storage_bound"));
    // Only the reload depends on this test; the ready notice and the refresh above go out in
    // either case.
    if (!m_workspace._can_load_workspace(QStringLiteral("org_storage_bound")))
        return;
    VY_LOG_INFO("Org storage bound event received host={} dbname={}",
        log_text_or_dash(details.value(QStringLiteral("host")).toString()),
        log_text_or_dash(details.value(QStringLiteral("dbname")).toString()));
    m_window.reload_all_data(QStringLiteral("org_storage_bound"), false);
}

void OrgStorageBinding::_on_org_storage_error(const QString &message)
{
    // Messages that arrive after sign-out are dropped. Unlike database errors, these pass no
    // repeat check, so each one gets its box.
    if (!m_workspace.auth().is_authenticated())
        return;
    m_window.show_message(QMessageBox::Warning, ORG_STORAGE_TITLE, message, QStringLiteral("orgStorageErrorBox"));
}

} // namespace vy
