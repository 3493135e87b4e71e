/*
 * Edits the user's local settings in three pages and offers developers an exchange of database
 * files with the server. The constructor loads stored values, builds the pages and then follows
 * the session's signals, which unlock and refill the path fields. Most edits are written in
 * accept(), after its checks; the developer token is stored while it is typed. Exchanges run one
 * at a time through start_task(): the work runs on the pool, and its result is handled only while
 * is_current() holds. A download goes from list to choice, staged file, binding check and switch.
 */
#include "ui/settings_dialog.h"

#include "app/app_context_base.h"
#include "app/db_binding.h"
#include "platform/edition.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/common/user_error.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "modules/core/http_transport.h"
#include "modules/project/project_folders.h"
#include "ui/dev_db_selection_dialog.h"
#include "modules/ui/modal_dialog.h"
#include "ui/org_storage_settings_section.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

// Lets a QVariant carry the list from the pool task to its result handler, through fromValue() in
// _download_and_switch_db() and value() on the other side. The macro has to stand outside any
// namespace and before the first use.
Q_DECLARE_METATYPE(QList<vy::DevDbEntry>)

namespace vy {

namespace {

// The position of a name is also its page index in the stack and its button id in the navigation
// panel. A new or moved section has to change in all three places, and in the loops that count to
// 3.
const QString kSections[] = { QStringLiteral("user"), QStringLiteral("db"), QStringLiteral("developer") };

// The rules match by object name, so renaming navPanel or navButton in build_nav_panel() would
// silently drop the style.
const char *const kNavStyle = "QWidget#navPanel { background: #f3f3f3; }"
                              "QPushButton#navButton { background: #e5e5e5; color: #222222; border: 1px solid #cfcfcf;"
                              " border-radius: 4px; padding: 6px 8px; text-align: left; }"
                              "QPushButton#navButton:hover { background: #ededed; }"
                              "QPushButton#navButton:checked { background: #d8d8d8; border: 1px solid #b5b5b5; }";

// The choosers used when the caller passes none. Qt reports a cancelled file dialog as an empty
// path; here it becomes nullopt, so callers can leave their field untouched.
class QtSettingsChoosers final : public SettingsChoosers {
public:
    std::optional<QString> choose_folder(QWidget *parent, const QString &title, const QString &start) override
    {
        const QString chosen = QFileDialog::getExistingDirectory(parent, title, start);
        return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
    }
    std::optional<QString> choose_file(
        QWidget *parent, const QString &title, const QString &start, const QString &filter) override
    {
        const QString chosen = QFileDialog::getOpenFileName(parent, title, start, filter);
        return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
    }
    std::optional<QString> ask_password(QWidget *parent, const QString &title, const QString &label) override
    {
        // The flag tells a cancelled prompt from a confirmed empty entry: Cancel gives nullopt,
        // while OK with nothing typed gives an empty string that still has to match the expected
        // password.
        bool ok = false;
        const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Password, QString(), &ok);
        return ok ? std::optional<QString>(text) : std::nullopt;
    }
};

// Expands only a tilde that stands alone or before a slash. Dropping just the tilde keeps the
// separator, so "~/data" becomes the home path followed by "/data"; "~name/data" comes back
// unchanged.
QString expand_home(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\")))
        return QDir::homePath() + path.mid(1);
    return path;
}

QLabel *wrapped_label(const QString &text, const char *colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
    return label;
}

// Adding the field and the button to the layout makes the new row their parent, so whatever parent
// they were created with no longer matters. The field takes the spare width.
QWidget *field_with_button(QLineEdit *field, QPushButton *button, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field, 1);
    layout->addWidget(button);
    return row;
}

std::optional<QString> non_empty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Reads a metadata value as text whatever its JSON type. A user id sent as the number 42 dumps to
// "42" and so equals the textual id; a missing key or a null reads as empty.
QString meta_text(const nlohmann::ordered_json &meta, const char *key)
{
    const auto it = meta.find(key);
    if (it == meta.end() || it->is_null())
        return QString();
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

// A failed developer exchange as the user reads it: the exchange's own
// Russian texts as they are, a request without an answer as every backend
// request's, anything else as `generic`; the technical text goes to the
// details.
UserFacingError dev_exchange_failure(const TaskError &error, const QString &generic)
{
    // The task error carries the original exception, so rethrowing it is how its type is
    // recovered. Other types fall through the last handler to the general text below.
    try {
        error.rethrow();
    } catch (const http::TransportError &e) {
        return { no_answer_message(e), e.message() };
    } catch (const DevDbSyncError &e) {
        return user_facing_text(e.message(), generic);
    } catch (...) {
    }
    return user_facing_text(error.message, generic);
}

} // namespace

std::shared_ptr<SettingsChoosers> default_settings_choosers()
{
    return std::make_shared<QtSettingsChoosers>();
}

// One pair per line, split at the first equals sign, with everything but digits removed from the
// left side. "12-34 = a=b" gives key "1234" and alias "a=b". Blank lines, lines starting with #,
// and lines without a number or an alias are skipped; a repeated number keeps the last alias.
QMap<QString, QString> parse_project_aliases(const QString &text)
{
    QMap<QString, QString> out;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        QString inn;
        for (const QChar c : line.left(eq)) {
            if (c.isDigit())
                inn += c;
        }
        const QString alias = line.mid(eq + 1).trimmed();
        if (!inn.isEmpty() && !alias.isEmpty())
            out.insert(inn, alias);
    }
    return out;
}

// QMap iterates in key order, so the lines come out sorted as text by number. Comments and
// malformed lines are not part of the map and do not return after a save.
QString format_project_aliases(const QMap<QString, QString> &aliases)
{
    QStringList lines;
    for (auto it = aliases.cbegin(); it != aliases.cend(); ++it)
        lines << it.key() + QLatin1Char('=') + it.value();
    return lines.join(QLatin1Char('\n'));
}

// Keeps the records that match every identity value given; an empty value is not compared. With
// org "5" and no user or email, all records of org "5" pass. A record lacking a compared key
// fails, since its text is empty.
QList<DevDbEntry> filter_dev_db_records(
    const QList<DevDbEntry> &records, const QString &org_id, const QString &user_id, const QString &email)
{
    // With nothing to identify the user by, the result is empty; without this check every record
    // would pass the loop.
    if (org_id.isEmpty() && user_id.isEmpty() && email.isEmpty())
        return {};
    QList<DevDbEntry> out;
    for (const DevDbEntry &record : records) {
        if (!org_id.isEmpty() && meta_text(record.meta, "org_id") != org_id)
            continue;
        if (!user_id.isEmpty() && meta_text(record.meta, "user_id") != user_id)
            continue;
        if (!email.isEmpty() && meta_text(record.meta, "user_email") != email)
            continue;
        out << record;
    }
    return out;
}

// Turns a server id into a bare file name, so that the download cannot land outside its folder.
// Everything up to the last slash or backslash goes: "a/b.db" gives "b.db". An id ending in a
// separator leaves nothing and is refused, as are "." and "..".
std::optional<QString> dev_db_file_name(const QString &record_id)
{
    QString last = record_id;
    // lastIndexOf() gives -1 for an absent separator, so the maximum is the later of the two, or
    // -1 when the id has neither.
    const qsizetype cut = std::max(last.lastIndexOf(QLatin1Char('/')), last.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0)
        last = last.mid(cut + 1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return std::nullopt;
    return sanitize_filename(last);
}

// --- construction -----------------------------------------------------------

SettingsDialog::SettingsDialog(
    QWidget *parent, const SettingsDialogRequest &request, std::shared_ptr<SettingsChoosers> choosers)
    : SessionDialog(get_auth_manager(), parent)
    , m_choosers(choosers ? std::move(choosers) : default_settings_choosers())
    , m_app_context(request.app_context)
{
    // The window's runner deletes the dialog: it reads the results after the run.
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("Настройки"));

    // An unavailable data directory must not keep the dialog from opening, since this is where
    // another can be chosen; the field then starts empty.
    try {
        m_data_directory = get_data_directory();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Data directory unavailable: {}", e.what());
    }
    // These values have to be loaded before the pages are built, because the builders fill their
    // fields from the members.
    m_tender_root_dir = get_tender_root_dir();
    m_developer_db_path = get_developer_db_path();
    m_developer_mode_enabled = get_developer_mode();
    m_paths_enabled = request.is_authenticated;
    m_current_user_email = request.email;
    // Read once here. It decides both whether the storage section is built and whether its data is
    // requested at the end of the constructor.
    m_org_storage_ui_enabled = ENABLE_ORG_STORAGE_UI();

    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("settingsStack"));
    // The order of these three calls fixes the page indexes and has to follow kSections.
    m_stack->addWidget(build_user_page());
    m_stack->addWidget(build_db_page());
    m_stack->addWidget(build_developer_page());
    m_stack->setCurrentIndex(1);

    auto *main = new QVBoxLayout(this);
    auto *top = new QHBoxLayout;
    top->addWidget(build_nav_panel());
    top->addWidget(m_stack, 1);
    main->addLayout(top, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("settingsButtons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    main->addWidget(buttons);

    // Runs after both the stack and the navigation buttons exist, because it sets the page and the
    // checked button together.
    select_section(request.section);
    _refresh_dev_controls_enabled();
    _apply_path_access_state();

    // A sign-in while the dialog is open unlocks the paths. They are read again first, so the
    // fields show what is stored at this moment rather than what was loaded at construction.
    follow(&AuthManager::logged_in, [this](const QString &) {
        if (m_closing)
            return;
        m_paths_enabled = true;
        refill_paths();
        _apply_path_access_state();
        refresh_storage_controls();
    });
    // The fields keep their text but are disabled, and accept() then leaves both paths alone.
    follow(&AuthManager::logged_out, [this] {
        if (m_closing)
            return;
        m_paths_enabled = false;
        _apply_path_access_state();
        refresh_storage_controls();
    });
    // The signal's own argument is ignored and the session asked instead. If the session has no
    // user record the earlier email stays, and it still serves as the fallback in the exchange
    // metadata.
    follow(&AuthManager::account_info_changed, [this](const std::optional<UserInfo> &) {
        if (m_closing || !session().is_authenticated())
            return;
        if (const std::optional<UserInfo> info = session().current_user_info())
            m_current_user_email = info->email;
        m_paths_enabled = true;
        refill_paths();
        _apply_path_access_state();
        refresh_storage_controls();
    });

    // Requested last, when the storage section already exists and listens, so that the answer
    // finds it in place.
    if (m_org_storage_ui_enabled && session().is_authenticated())
        session().async_refresh_org_storage();
}

// Covers a dialog destroyed while a task is still held. After on_closing() the handle has been
// released and there is nothing left to do here.
SettingsDialog::~SettingsDialog()
{
    if (m_active_task) {
        m_active_task->mark_cancelled();
        m_active_task->mark_stale();
    }
}

QWidget *SettingsDialog::build_nav_panel()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("navPanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QString::fromLatin1(kNavStyle));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    m_nav_group = new QButtonGroup(this);
    // Exclusive, so checking one button unchecks the other and a click on the current one cannot
    // leave none checked.
    m_nav_group->setExclusive(true);
    const QString titles[] = { QStringLiteral("Настройки пользователя"), QStringLiteral("Настройки БД"),
        QStringLiteral("Режим разработчика") };
    for (int i = 0; i < 3; ++i) {
        auto *button = new QPushButton(titles[i], panel);
        button->setObjectName(QStringLiteral("navButton"));
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setMinimumHeight(36);
        m_nav_group->addButton(button, i);
        m_nav_buttons << button;
        layout->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, i] { select_section(kSections[i]); });
    }
    layout->addStretch(1);
    // 180 px, or wider when the longest title needs it under the font in use
    // (margins, padding and borders of the style above).
    int widest = 0;
    for (const QPushButton *button : std::as_const(m_nav_buttons))
        widest = std::max(widest, button->fontMetrics().horizontalAdvance(button->text()));
    // Adds the two layout margins of 8, the two paddings of 8, the two borders of 1 and 4 more. A
    // longest title of 150 px gives 188; one of 140 gives 178 and is raised to 180.
    panel->setFixedWidth(std::max(180, widest + 2 * 8 + 2 * 8 + 2 + 4));
    return panel;
}

QWidget *SettingsDialog::build_user_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("userPage"));
    auto *layout = new QVBoxLayout(page);

    auto *aliases = new QGroupBox(QStringLiteral("Алиасы проектов по ИНН"), page);
    auto *aliases_layout = new QVBoxLayout(aliases);
    aliases_layout->addWidget(wrapped_label(QStringLiteral("Укажите соответствия в формате: ИНН=Название (по одному на "
                                                           "строку).\nПример: 7718115064=туберкулез"),
        "#4a4a4a", aliases));
    m_aliases_edit = new QPlainTextEdit(aliases);
    m_aliases_edit->setObjectName(QStringLiteral("aliasesEdit"));
    m_aliases_edit->setPlaceholderText(QStringLiteral("7718115064=туберкулез"));
    m_aliases_edit->setPlainText(format_project_aliases(get_project_aliases_by_inn()));
    aliases_layout->addWidget(m_aliases_edit);
    m_replace_city = new QCheckBox(QStringLiteral("Заменять город на пользовательское название"), aliases);
    m_replace_city->setObjectName(QStringLiteral("replaceCityCheck"));
    m_replace_city->setChecked(get_replace_city_with_alias());
    aliases_layout->addWidget(m_replace_city);
    layout->addWidget(aliases);

    auto *sort = new QGroupBox(QStringLiteral("Сортировка проектов в календаре"), page);
    auto *form = new QFormLayout(sort);
    m_sort_field = new QComboBox(sort);
    m_sort_field->setObjectName(QStringLiteral("calendarSortCombo"));
    // The second argument is the value that gets stored and the first is only its label. Changing
    // a stored value here would make existing settings fall back to the first entry.
    m_sort_field->addItem(QStringLiteral("По ближайшему дедлайну"), QStringLiteral("nearest_deadline"));
    m_sort_field->addItem(QStringLiteral("По дате добавления"), QStringLiteral("created_at"));
    m_sort_field->addItem(QStringLiteral("По НМЦК"), QStringLiteral("nmck"));
    const CalendarProjectSort stored = get_calendar_project_sort();
    // findData() returns -1 for a stored value that is not in the list; the maximum turns that
    // into the first entry instead of an empty box.
    m_sort_field->setCurrentIndex(std::max(0, m_sort_field->findData(stored.field)));
    form->addRow(QStringLiteral("Основная сортировка"), m_sort_field);
    m_sort_desc = new QCheckBox(QStringLiteral("По убыванию"), sort);
    m_sort_desc->setObjectName(QStringLiteral("calendarSortDesc"));
    m_sort_desc->setChecked(stored.descending);
    form->addRow(QString(), m_sort_desc);
    layout->addWidget(sort);
    layout->addStretch(1);
    return page;
}

QWidget *SettingsDialog::build_db_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("dbPage"));
    m_db_layout = new QVBoxLayout(page);
    auto *form = new QFormLayout;

    m_data_dir_edit = new QLineEdit(m_data_directory, page);
    m_data_dir_edit->setObjectName(QStringLiteral("dataDirEdit"));
    m_data_dir_button = new QPushButton(QStringLiteral("Выбрать..."), page);
    m_data_dir_button->setObjectName(QStringLiteral("dataDirButton"));
    connect(m_data_dir_button, &QPushButton::clicked, this,
        [this] { choose_folder_into(m_data_dir_edit, QStringLiteral("Выберите директорию данных")); });
    form->addRow(QStringLiteral("Директория данных"), field_with_button(m_data_dir_edit, m_data_dir_button, page));

    m_tender_edit = new QLineEdit(m_tender_root_dir.value_or(QString()), page);
    m_tender_edit->setObjectName(QStringLiteral("tenderDirEdit"));
    m_tender_button = new QPushButton(QStringLiteral("Выбрать..."), page);
    m_tender_button->setObjectName(QStringLiteral("tenderDirButton"));
    connect(m_tender_button, &QPushButton::clicked, this,
        [this] { choose_folder_into(m_tender_edit, QStringLiteral("Выберите тендерную папку")); });
    form->addRow(QStringLiteral("Тендерная папка"), field_with_button(m_tender_edit, m_tender_button, page));

    m_paths_hint = wrapped_label(QStringLiteral("Недоступно до авторизации"), "#6b6b6b", page);
    m_paths_hint->setObjectName(QStringLiteral("pathsHint"));
    form->addRow(QString(), m_paths_hint);
    m_db_layout->addLayout(form);

    // When the storage interface is off, m_storage stays null, and the later uses check for that.
    if (m_org_storage_ui_enabled) {
        // Built after the window connected to the storage signals, so the
        // window sees each storage change first.
        m_storage = new OrgStorageSettingsSection(session(), m_app_context, page);
        m_storage->setObjectName(QStringLiteral("orgStorageSection"));
        m_db_layout->addWidget(m_storage);
    }

    m_db_layout->addStretch(1);
    return page;
}

QWidget *SettingsDialog::build_developer_page()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("developerPage"));
    auto *layout = new QVBoxLayout(page);

    auto *mode = new QGroupBox(QStringLiteral("Режим разработчика"), page);
    auto *mode_layout = new QVBoxLayout(mode);
    m_dev_mode = new QCheckBox(QStringLiteral("Включить режим разработчика"), mode);
    m_dev_mode->setObjectName(QStringLiteral("devModeCheck"));
    // Set before the toggled signal is connected. In the other order, opening the dialog with the
    // mode already on would ask for the developer password.
    m_dev_mode->setChecked(m_developer_mode_enabled);
    connect(m_dev_mode, &QCheckBox::toggled, this, &SettingsDialog::_on_dev_mode_toggled);
    mode_layout->addWidget(m_dev_mode);
    mode_layout->addWidget(wrapped_label(
        QStringLiteral("Используйте только для отладки. В этом режиме можно вручную выбрать файл базы данных."),
        "#b04020", mode));
    layout->addWidget(mode);

    auto *tools = new QGroupBox(QStringLiteral("Инструменты разработчика"), page);
    auto *form = new QFormLayout(tools);
    m_dev_db_edit = new QLineEdit(m_developer_db_path.value_or(QString()), tools);
    m_dev_db_edit->setObjectName(QStringLiteral("devDbPathEdit"));
    m_attach_button = new QPushButton(QStringLiteral("Прикрепить файл базы..."), tools);
    m_attach_button->setObjectName(QStringLiteral("devDbAttachButton"));
    connect(m_attach_button, &QPushButton::clicked, this, [this] {
        if (const std::optional<QString> chosen
            = m_choosers->choose_file(this, QStringLiteral("Выберите файл базы данных"), m_dev_db_edit->text(),
                QStringLiteral("SQLite DB (*.db);;Все файлы (*.*)")))
            m_dev_db_edit->setText(*chosen);
    });
    form->addRow(QStringLiteral("Файл базы данных"), field_with_button(m_dev_db_edit, m_attach_button, tools));

    m_token_edit = new QLineEdit(get_dev_db_token(), tools);
    m_token_edit->setObjectName(QStringLiteral("devTokenEdit"));
    m_token_edit->setEchoMode(QLineEdit::Password);
    m_apply_token = new QPushButton(QStringLiteral("Применить"), tools);
    m_apply_token->setObjectName(QStringLiteral("devTokenApply"));
    // textEdited fires for the user's typing, so the token is stored at once and Cancel does not
    // take it back. textChanged also fires for text set by code and only updates which buttons are
    // usable.
    connect(m_token_edit, &QLineEdit::textEdited, this, [this] { _apply_admin_token(); });
    connect(m_token_edit, &QLineEdit::textChanged, this, [this] { _refresh_dev_controls_enabled(); });
    connect(m_apply_token, &QPushButton::clicked, this, [this] { _apply_admin_token(); });
    form->addRow(QStringLiteral("Админ-токен"), field_with_button(m_token_edit, m_apply_token, tools));

    m_comment_edit = new QLineEdit(tools);
    m_comment_edit->setObjectName(QStringLiteral("devCommentEdit"));
    m_comment_edit->setPlaceholderText(QStringLiteral("Комментарий к загрузке (опционально)"));
    form->addRow(QStringLiteral("Комментарий"), m_comment_edit);

    m_upload_button = new QPushButton(QStringLiteral("Загрузить текущую БД на сервер"), tools);
    m_upload_button->setObjectName(QStringLiteral("devUploadButton"));
    connect(m_upload_button, &QPushButton::clicked, this,
        [this] { VY_UI_GUARD(SettingsDialog, [&] { _upload_current_db(); }); });
    form->addRow(m_upload_button);
    m_download_button = new QPushButton(QStringLiteral("Скачать базу с сервера"), tools);
    m_download_button->setObjectName(QStringLiteral("devDownloadButton"));
    connect(m_download_button, &QPushButton::clicked, this,
        [this] { VY_UI_GUARD(SettingsDialog, [&] { _download_and_switch_db(); }); });
    form->addRow(m_download_button);
    form->addRow(wrapped_label(
        QStringLiteral("Инструмент разработчика. База может содержать чувствительные данные."), "#b04020", tools));
    layout->addWidget(tools);
    layout->addStretch(1);
    return page;
}

// --- sections and paths -------------------------------------------------------

void SettingsDialog::select_section(const QString &section)
{
    // An unknown section name falls back to the database page, whose index is 1.
    int index = 1;
    for (int i = 0; i < 3; ++i) {
        if (kSections[i] == section)
            index = i;
    }
    m_stack->setCurrentIndex(index);
    // The exclusive group ignores an attempt to uncheck its current button, but checking the new
    // one unchecks it, so the loop ends right in either direction.
    for (int i = 0; i < m_nav_buttons.size(); ++i)
        m_nav_buttons[i]->setChecked(i == index);
}

QString SettingsDialog::current_section() const
{
    return kSections[m_stack->currentIndex()];
}

void SettingsDialog::_apply_path_access_state()
{
    for (QWidget *w : { static_cast<QWidget *>(m_data_dir_edit), static_cast<QWidget *>(m_data_dir_button),
             static_cast<QWidget *>(m_tender_edit), static_cast<QWidget *>(m_tender_button) })
        w->setEnabled(m_paths_enabled);
    m_paths_hint->setVisible(!m_paths_enabled);
}

// Overwrites whatever was typed in the two path fields with the stored values. If the data
// directory cannot be read, the last known one is shown again.
void SettingsDialog::refill_paths()
{
    try {
        m_data_directory = get_data_directory();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Data directory unavailable: {}", e.what());
    }
    m_tender_root_dir = get_tender_root_dir();
    m_data_dir_edit->setText(m_data_directory);
    m_tender_edit->setText(m_tender_root_dir.value_or(QString()));
}

// The chooser starts from the text now in the field. Cancelling leaves the field as it was, and a
// choice is not stored before OK.
void SettingsDialog::choose_folder_into(QLineEdit *field, const QString &title)
{
    if (const std::optional<QString> chosen = m_choosers->choose_folder(this, title, field->text()))
        field->setText(*chosen);
}

QMap<QString, QString> SettingsDialog::_parse_aliases_from_editor() const
{
    return parse_project_aliases(m_aliases_edit->toPlainText());
}

// --- OK -------------------------------------------------------------------------

void SettingsDialog::accept()
{
    // Every check comes before the first write, so a refused OK stores nothing.
    std::optional<QString> data_dir;
    // An empty tender field leaves this unset, which is then stored as "no folder".
    std::optional<QString> tender_dir;
    // While signed out both paths stay unset and the write step skips them, so OK still saves the
    // other pages.
    if (m_paths_enabled) {
        const QString typed = m_data_dir_edit->text().trimmed();
        // An emptied data directory means "keep the present one", whereas an emptied tender folder
        // clears the setting.
        data_dir = expand_home(typed.isEmpty() ? m_data_directory : typed);
        const QString tender = m_tender_edit->text().trimmed();
        if (!tender.isEmpty()) {
            tender_dir = expand_home(tender);
            // The tender folder has to exist already; it is not created, unlike the data directory
            // below.
            if (!QFileInfo(*tender_dir).isDir()) {
                show_error(QStringLiteral("Тендерная папка должна указывать на существующую директорию"));
                return;
            }
        }
        // mkpath() also succeeds for a folder that exists. It acts on the disk at once, so the
        // folder remains even if a later check refuses OK.
        if (!QDir().mkpath(*data_dir)) {
            VY_LOG_ERROR("Settings not saved: cannot create the data directory {}", data_dir->toStdString());
            show_error(QStringLiteral("Не удалось создать директорию данных: ") + QDir::toNativeSeparators(*data_dir));
            return;
        }
    }
    const bool dev_on = m_dev_mode->isChecked();
    std::optional<QString> dev_path;
    const QString dev_typed = m_dev_db_edit->text().trimmed();
    // With developer mode off the path stays unset and is passed on that way, whatever the field
    // still shows.
    if (dev_on && !dev_typed.isEmpty()) {
        dev_path = expand_home(dev_typed);
        // Only the folder has to be creatable; the database file itself need not exist yet.
        const QString dev_folder = QFileInfo(*dev_path).absolutePath();
        if (!QDir().mkpath(dev_folder)) {
            VY_LOG_ERROR("Settings not saved: cannot create the folder of {}", dev_path->toStdString());
            show_error(QStringLiteral("Не удалось создать папку для файла базы данных: ")
                + QDir::toNativeSeparators(dev_folder));
            return;
        }
    }

    // The setters may throw. The dialog then stays open, because the base accept() is reached only
    // after all of them have returned.
    try {
        if (data_dir) {
            // The member takes the setter's return value rather than the typed text, so it follows
            // the form the setting came back in.
            m_data_directory = set_data_directory(*data_dir);
            m_tender_root_dir = set_tender_root_dir(tender_dir);
        }
        set_developer_mode(dev_on);
        m_developer_mode_enabled = dev_on;
        m_developer_db_path = set_developer_db_path(dev_path);
        set_project_aliases_by_inn(_parse_aliases_from_editor());
        set_replace_city_with_alias(m_replace_city->isChecked());
        const QString field = m_sort_field->currentData().toString();
        set_calendar_project_sort(
            field.isEmpty() ? QStringLiteral("nearest_deadline") : field, m_sort_desc->isChecked());
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Settings not saved: {}", e.what());
        return;
    }
    QDialog::accept();
}

void SettingsDialog::refresh_storage_controls()
{
    if (m_storage)
        m_storage->refresh_controls();
}

void SettingsDialog::on_closing()
{
    // Set first, so that a signal or late result arriving during the steps below already finds the
    // dialog closing and is dropped.
    m_closing = true;
    if (m_storage)
        m_storage->begin_closing();
    // Releasing the handle as well as marking it makes is_current() fail for any signal of the
    // task still queued.
    if (m_active_task) {
        m_active_task->mark_cancelled();
        m_active_task->mark_stale();
        m_active_task.reset();
    }
    _set_busy(false);
}

// --- developer mode ----------------------------------------------------------

void SettingsDialog::_on_dev_mode_toggled(bool on)
{
    // The password is asked for when switching on; switching off needs none.
    if (on && !_validate_dev_mode_password()) {
        // Unchecking would emit toggled again and re-enter this slot. The refresh after the block
        // covers both outcomes, so nothing is lost by silencing it.
        const QSignalBlocker block(m_dev_mode);
        m_dev_mode->setChecked(false);
    }
    _refresh_dev_controls_enabled();
}

// Without a configured password the mode needs no prompt. A cancelled prompt refuses quietly,
// while a wrong entry is answered with a box.
bool SettingsDialog::_validate_dev_mode_password()
{
    const std::optional<QString> expected = get_dev_mode_password();
    if (!expected)
        return true;
    const std::optional<QString> typed = m_choosers->ask_password(this, QStringLiteral("Пароль разработчика"),
        QStringLiteral("Введите пароль для включения режима разработчика"));
    if (!typed)
        return false;
    if (*typed != *expected) {
        show_message_box(this, QMessageBox::Warning, QStringLiteral("Ошибка"), QStringLiteral("Неверный пароль"),
            QString(), QStringLiteral("settingsMessageBox"));
        return false;
    }
    return true;
}

// A blank field is stored as no token at all rather than as an empty one.
void SettingsDialog::_apply_admin_token()
{
    set_dev_db_token(non_empty(m_token_edit->text().trimmed()));
}

// Derives the state of the developer controls from three facts: the checkbox, the busy flag and a
// non-blank token. Upload and download need the mode on, no running task and a token. Call it
// after changing any of them.
void SettingsDialog::_refresh_dev_controls_enabled()
{
    const bool dev = m_dev_mode->isChecked();
    const bool token = !m_token_edit->text().trimmed().isEmpty();
    m_dev_db_edit->setEnabled(dev);
    m_comment_edit->setEnabled(dev);
    m_token_edit->setEnabled(dev);
    m_apply_token->setEnabled(dev && !m_is_busy);
    m_upload_button->setEnabled(dev && !m_is_busy && token);
    m_download_button->setEnabled(dev && !m_is_busy && token);
    m_attach_button->setEnabled(true);
    // One tip names the first obstacle in the order mode, busy, token. With the mode off and no
    // token the user reads about the mode first. With no obstacle the empty tip clears the
    // previous one.
    QString tip;
    if (!dev)
        tip = QStringLiteral("Включите режим разработчика");
    else if (m_is_busy)
        tip = QStringLiteral("Подождите окончания операции");
    else if (!token)
        tip = QStringLiteral("Введите админ-токен");
    for (QWidget *w : { static_cast<QWidget *>(m_upload_button), static_cast<QWidget *>(m_download_button),
             static_cast<QWidget *>(m_comment_edit), static_cast<QWidget *>(m_token_edit),
             static_cast<QWidget *>(m_apply_token) })
        w->setToolTip(tip);
}

// The flag has to change before the refresh, which reads it to enable or disable the buttons.
void SettingsDialog::_set_busy(bool busy)
{
    m_is_busy = busy;
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
    _refresh_dev_controls_enabled();
}

// Repeats the button conditions for the mode and the token, and tells the user which one is
// missing. The busy state is left to the callers, which return without a message.
bool SettingsDialog::_ensure_dev_ready()
{
    if (!m_dev_mode->isChecked()) {
        show_error(QStringLiteral("Включите режим разработчика, чтобы использовать эту функцию"));
        return false;
    }
    if (m_token_edit->text().trimmed().isEmpty()) {
        show_error(QStringLiteral("Отсутствует X-Admin-Token (VY_DEV_DB_TOKEN)"));
        return false;
    }
    return true;
}

// --- developer database exchange ----------------------------------------------

LocalDbContext &SettingsDialog::db_context() const
{
    // The context may be null or hold no database; the program-wide local database is used then.
    if (m_app_context && m_app_context->db_context)
        return *m_app_context->db_context;
    return local_db_context();
}

std::optional<UserInfo> SettingsDialog::user_record() const
{
    // The sign-in check comes first, so user data is not taken from the session after a sign-out.
    if (!session().is_authenticated())
        return std::nullopt;
    return session().current_user_info();
}

void SettingsDialog::show_error(const QString &text)
{
    show_message_box(
        this, QMessageBox::Critical, QStringLiteral("Ошибка"), text, QString(), QStringLiteral("settingsMessageBox"));
}

void SettingsDialog::show_info(const QString &text)
{
    show_message_box(this, QMessageBox::Information, QStringLiteral("Готово"), text, QString(),
        QStringLiteral("settingsMessageBox"));
}

// True for the one task whose signals may still act on the dialog. The pointers are compared
// before the task is read: a match proves that m_active_task keeps the handle alive, so a pointer
// to a released task is not dereferenced.
bool SettingsDialog::is_current(const TaskHandle *task) const
{
    return !m_closing && m_active_task && m_active_task.get() == task && !task->is_stale();
}

// Runs fn on the pool and reports back on the dialog's thread. fn must not touch widgets or
// members, so callers copy what it needs into its captures. The dialog is busy from here until the
// finished signal, or until the result handler releases it. Callers check m_is_busy first, as a
// new task replaces the handle of the old one.
void SettingsDialog::start_task(const QString &name, const QString &failed_text, std::function<QVariant()> fn,
    std::function<void(const QVariant &)> on_result)
{
    _set_busy(true);
    TaskHandlePtr task = submit(std::move(fn), name);
    m_active_task = task;
    // The lambdas hold a raw pointer because a shared one, stored in the task's own connections,
    // would make the task keep itself alive.
    const TaskHandle *raw = task.get();
    // Passing this as context disconnects the lambda when the dialog is destroyed.
    connect(task.get(), &TaskHandle::result, this, [this, raw, on_result](const QVariant &, const QVariant &value) {
        if (is_current(raw))
            VY_UI_GUARD(SettingsDialog, [&] { on_result(value); });
    });
    connect(task.get(), &TaskHandle::error, this, [this, raw, name, failed_text](const QVariant &, const TaskError &error) {
        if (!is_current(raw))
            return;
        const UserFacingError shown = dev_exchange_failure(error, failed_text);
        VY_LOG_WARNING("Developer database task {} failed: {}", name,
            shown.details.isEmpty() ? shown.text : shown.details);
        show_message_box(this, QMessageBox::Critical, QStringLiteral("Ошибка"), shown.text, shown.details,
            QStringLiteral("settingsMessageBox"));
    });
    // A result handler may already have started the next task, as the list result does with the
    // download. The old task is then no longer current, and its finished signal must not end the
    // busy state of the new one.
    connect(task.get(), &TaskHandle::finished, this, [this, raw](const QVariant &) {
        if (!is_current(raw))
            return;
        m_active_task.reset();
        _set_busy(false);
    });
}

// Describes an upload. The keys user_id, org_id and user_email are the ones
// filter_dev_db_records() compares later, so a renamed key would make uploads impossible to find.
// Empty values are left out instead of being written as empty strings.
nlohmann::ordered_json SettingsDialog::_build_meta(const QString &db_path) const
{
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    meta["client_version"] = CLIENT_VERSION.toStdString();
    meta["db_path"] = db_path.toStdString();
    const QString fallback = m_current_user_email.value_or(QString());
    if (const std::optional<UserInfo> info = user_record()) {
        if (!info->id_text().isEmpty())
            meta["user_id"] = info->id_text().toStdString();
        if (info->org_id && !info->org_id->isEmpty())
            meta["org_id"] = info->org_id->toStdString();
        // The email known to the dialog fills in when the user record has none; when both are
        // empty the key is omitted.
        const QString email = info->email.isEmpty() ? fallback : info->email;
        if (!email.isEmpty())
            meta["user_email"] = email.toStdString();
    } else if (!fallback.isEmpty()) {
        meta["user_email"] = fallback.toStdString();
    }
    const QString comment = m_comment_edit->text().trimmed();
    if (!comment.isEmpty())
        meta["comment"] = comment.toStdString();
    return meta;
}

void SettingsDialog::_upload_current_db()
{
    if (m_is_busy || !_ensure_dev_ready())
        return;
    // Path and metadata are read here, on the interface thread, and copied into the task, which
    // may not read the widgets.
    const std::optional<QString> path = db_context().current_path();
    if (!path || !QFileInfo(*path).isFile()) {
        show_error(QStringLiteral("Активный файл базы не найден"));
        return;
    }
    const nlohmann::ordered_json meta = _build_meta(*path);
    start_task(
        QStringLiteral("dev_db_upload"), QStringLiteral("Не удалось загрузить базу на сервер."),
        [file = *path, meta] {
            DevDbSyncClient client;
            return QVariant(client.upload_database(file, meta).id);
        },
        [this](const QVariant &id) { show_info(QStringLiteral("Загружено: ") + id.toString()); });
}

// First of two chained tasks: it fetches the list for the current user, and _on_list_received()
// offers the choice and starts the download.
void SettingsDialog::_download_and_switch_db()
{
    if (m_is_busy || !_ensure_dev_ready())
        return;
    const std::optional<UserInfo> info = user_record();
    const QString org_id = info && info->org_id ? *info->org_id : QString();
    const QString user_id = info ? info->id_text() : QString();
    const QString email = info && !info->email.isEmpty() ? info->email : m_current_user_email.value_or(QString());
    start_task(
        QStringLiteral("dev_db_list"), QStringLiteral("Не удалось получить список загруженных баз."),
        [org_id, user_id, email] {
            DevDbSyncClient client;
            // Empty values become nullopt, so a missing identity is passed as "not given" rather
            // than as an empty text to match.
            return QVariant::fromValue(client.list_databases(non_empty(org_id), non_empty(user_id), non_empty(email)));
        },
        [this](const QVariant &value) { _on_list_received(value.value<QList<DevDbEntry>>()); });
}

// The identity is read again, since the user may have changed while the list was under way, and
// the answer is filtered here whatever the server selected.
void SettingsDialog::_on_list_received(const QList<DevDbEntry> &listed)
{
    const std::optional<UserInfo> info = user_record();
    const QString email = info ? info->email : m_current_user_email.value_or(QString());
    const QList<DevDbEntry> records = filter_dev_db_records(
        listed, info && info->org_id ? *info->org_id : QString(), info ? info->id_text() : QString(), email);
    // The list task is over once its records are here; the choice runs unbusy.
    m_active_task.reset();
    _set_busy(false);
    if (records.isEmpty()) {
        show_info(QStringLiteral("Нет доступных загрузок"));
        return;
    }
    std::optional<DevDbEntry> record;
    // The chooser runs a nested event loop in which this dialog may be closed or deleted; the
    // guarded pointer turns null in that case.
    const QPointer<SettingsDialog> alive(this);
    {
        ModalDialog<DevDbSelectionDialog> chooser(new DevDbSelectionDialog(records, this));
        const std::optional<int> result = chooser.exec();
        // Leaves without a message on a cancelled choice, and also when the chooser was destroyed
        // during its run and cannot be asked for the record.
        if (!result || *result != QDialog::Accepted || !chooser)
            return;
        record = chooser->selected_record();
    }
    // The pointer has to be tested first: m_closing is a member and may not be read once the
    // dialog is gone.
    if (!alive || !record || m_closing)
        return;

    const std::optional<QString> name = dev_db_file_name(record->id);
    // An id without a usable file name is refused rather than replaced by an invented name, which
    // could hit another download.
    if (!name) {
        VY_LOG_WARNING("Developer database id refused: {}", record->id.toStdString());
        show_error(QStringLiteral("Недопустимый идентификатор загрузки: «%1»").arg(record->id));
        return;
    }
    QString folder;
    try {
        folder = QDir(get_data_directory()).filePath(QStringLiteral("dev_imports"));
    } catch (const std::exception &e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    const QString target = QDir(folder).filePath(*name);
    const std::optional<QString> open = db_context().current_path();
    // Both sides are made absolute so that a relative and a full spelling of one path compare
    // equal. The database in use cannot be the target, because the last step removes and replaces
    // that file.
    if (open && QFileInfo(*open).absoluteFilePath() == QFileInfo(target).absoluteFilePath()) {
        show_error(DevDbTargetInUseError(target).message());
        return;
    }
    // Downloaded beside the target and moved in only once its binding passed,
    // so a refused file never replaces an earlier one.
    const QString staged = QDir(folder).filePath(QStringLiteral(".incoming-") + *name);
    const DevDbEntry chosen = *record;
    start_task(
        QStringLiteral("dev_db_download"), QStringLiteral("Не удалось скачать базу с сервера."),
        [id = chosen.id, staged] {
            DevDbSyncClient client;
            return QVariant(client.download_database(id, staged, get_current_db_path));
        },
        [this, chosen, target](const QVariant &path) { _on_download_finished(chosen, path.toString(), target); });
}

// The order matters: check the binding on the staged file, clear the target name, rename, store
// the path, switch. Each failure before the switch removes the staged file, so no leftover stays
// in the folder.
void SettingsDialog::_on_download_finished(const DevDbEntry &record, const QString &staged, const QString &target)
{
    // The check has already told the user why, so no second message is shown here.
    if (!_validate_binding_for_path(staged)) {
        QFile::remove(staged);
        return;
    }
    // QFile::rename() does not overwrite, so an earlier file of that name has to go first. If it
    // cannot be removed, typically because it is open elsewhere, the switch is given up.
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        QFile::remove(staged);
        show_error(QStringLiteral("Не удалось переключить базу: ") + QStringLiteral("файл «%1» занят").arg(target));
        return;
    }
    if (!QFile::rename(staged, target)) {
        QFile::remove(staged);
        show_error(
            QStringLiteral("Не удалось переключить базу: ") + QStringLiteral("не удалось сохранить «%1»").arg(target));
        return;
    }
    // Stored before the switch, whose handlers read it; a file that cannot be
    // opened gives the earlier path back and goes.
    const std::optional<QString> previous = get_developer_db_path();
    try {
        m_developer_db_path = set_developer_db_path(target);
        // The field has to follow the stored path, since a later OK reads the field and would
        // otherwise write the old path back.
        m_dev_db_edit->setText(m_developer_db_path.value_or(target));
        db_context().switch_to(target, QStringLiteral("dev_download"));
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Downloaded developer database not opened: {}", e.what());
        m_developer_db_path
            = ui_guard("SettingsDialog.restore_developer_db_path", [&] { return set_developer_db_path(previous); });
        m_dev_db_edit->setText(m_developer_db_path.value_or(QString()));
        QFile::remove(target);
        show_error(QStringLiteral("Не удалось переключить базу: ") + QString::fromUtf8(e.what()));
        return;
    }
    show_info(QStringLiteral("База загружена и активирована:\n") + record.filename + QLatin1Char('\n') + target);
}

// Decides whether a downloaded file may be used by the current user, by comparing the
// organisation, user and server with the binding stored in it. It passes when there is nothing to
// compare: no user record, an incomplete identity or no binding in the file. A refusal shows the
// message itself.
bool SettingsDialog::_validate_binding_for_path(const QString &path)
{
    const std::optional<UserInfo> info = user_record();
    if (!info)
        return true;
    const QString org_id = info->org_id.value_or(QString());
    const QString user_id = info->id_text();
    const std::shared_ptr<BackendClient> client = session().backend_client();
    // Without a backend client the server address is empty, which ends in the "nothing to compare"
    // case below.
    const QString server = client ? client->base_url() : QString();
    if (org_id.isEmpty() || user_id.isEmpty() || server.isEmpty())
        return true;
    const BindingInfo binding = load_binding_from_path(path);
    // An absent organisation or server means the file was not bound and passes. A value that is
    // present but empty does not count as absent: it goes on to the comparison, which needs both
    // filled, and is refused.
    if (!binding.bound_org_id || !binding.bound_server)
        return true;
    if (!binding.bound_org_id->isEmpty() && !binding.bound_server->isEmpty()
        && binding_matches(binding, org_id, user_id, server))
        return true;
    show_error(
        QStringLiteral("Этот файл базы данных привязан к другой организации/серверу и не может быть подключён."));
    return false;
}

} // namespace vy
