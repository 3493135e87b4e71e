/*
 * Lets the user create or edit a contract in a form and hands the checked values back through
 * get_result(). Typing a purchase number starts a timer, after which a matching project is looked
 * up and may fill in the end date and amounts. The registry button sends a background request
 * whose answer fills the form and, for a contract already stored, is also written to the database.
 * The "set by user" flags decide which values these automatic sources may replace. accept() checks
 * the fields, settles the project link and leaves the result for the caller.
 */
#include "modules/contracts/view/contract_dialog.h"

#include "platform/edition.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/common/user_error.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "modules/project/money.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_records.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

const QString kErrorTitle = QStringLiteral("Ошибка");
const QString kInvalidStyle = QStringLiteral("border: 1px solid red;");
const QString kResolveText = QStringLiteral("Заполнить из ЕИС по номеру закупки");
// Stands both for "no project" and, in the date fields, for "no date".
const QString kNoProject = QStringLiteral("—");
const QString kSearching = QStringLiteral("Поиск проекта...");
const QString kSeveral = QStringLiteral("Найдено несколько проектов, выберите...");
const QString kNotFound = QStringLiteral("Проект не найден (в текущей базе)");
const QString kNoDatabase = QStringLiteral("Нет подключения к БД");
const QString kFindFailedLog = QStringLiteral("Не удалось найти проекты по номеру закупки");
constexpr int kPreviewDelayMs = 400;
constexpr int kOpenWidth = 820;

// A date field's "not set" value: shown as "—" and saved as null. The field
// cannot go below it, and it lies before any date a contract can carry, so
// an old stored date is never clamped into "not set".
const QDate kUnsetDate(1900, 1, 1);

QString project_label(const Project &p)
{
    const QString name = p.name.trimmed().isEmpty() ? QStringLiteral("Без названия") : p.name;
    return p.number + QStringLiteral(" — ") + name;
}

// Blank text becomes none, so the result tells a missing number from an empty string.
std::optional<QString> trimmed_or_none(const QString &text)
{
    const QString t = text.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

std::optional<QDate> date_of(const QDateEdit *edit)
{
    const QDate d = edit->date();
    return d.isValid() && d > kUnsetDate ? std::optional<QDate>(d) : std::nullopt;
}

// A registry answer's scalar as text ("" for null, objects and lists).
QString answer_text(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>()).trimmed();
    if (value.is_number() || value.is_boolean())
        return QString::fromStdString(value.dump());
    return {};
}

// Judges by the text, not by the key: null, blanks, an object or a list count as missing, while 0
// and false count as filled, since they read as "0" and "false".
bool is_filled(const Json &answer, const char *key)
{
    const auto it = answer.find(key);
    return it != answer.end() && !answer_text(*it).isEmpty();
}

// Gives a reference into the answer, or to a static null when no key is filled. The answer must
// therefore outlive the result; passing a temporary would leave the reference dangling.
const Json &first_filled(const Json &answer, std::initializer_list<const char *> keys)
{
    static const Json none;
    for (const char *key : keys) {
        if (is_filled(answer, key))
            return answer.at(key);
    }
    return none;
}

// A registry amount as the money reader takes it.
std::optional<double> answer_money(const Json &value)
{
    // A JSON number is used directly; text goes through read_money_text, the reader accept()
    // applies to the form's fields.
    if (value.is_number())
        return value.get<double>();
    return read_money_text(answer_text(value)).value_or_none();
}

// Keeps the difference between number and text for format_contract_money, which formats a number
// but shows text as it came.
QVariant answer_money_variant(const Json &value)
{
    if (value.is_number())
        return QVariant(value.get<double>());
    return QVariant(answer_text(value));
}

// Shows today's month when the pop-up opens on an unset field.
class UnsetCalendarPage : public QObject {
public:
    // The field is the parent, so the filter is destroyed with it and m_edit does not outlive its
    // target.
    explicit UnsetCalendarPage(QDateEdit *edit)
        : QObject(edit)
        , m_edit(edit)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Without this the calendar would open on January 1900, the month of the unset value. Only
        // the visible page moves; the field stays unset until the user picks a day.
        if (event->type() == QEvent::Show && m_edit->date() <= kUnsetDate) {
            if (auto *calendar = qobject_cast<QCalendarWidget *>(watched)) {
                const QDate today = QDate::currentDate();
                calendar->setCurrentPage(today.year(), today.month());
            }
        }
        // The event is only watched, so the calendar still gets it.
        return false;
    }

private:
    QDateEdit *m_edit;
};

// A date field that may be unset. Keys on an unset field start from today:
// an arrow or page key (the wheel too) puts today in, typed digits edit
// today's date from its first section. Only the clear button unsets it.
class OptionalDateEdit : public QDateEdit {
public:
    explicit OptionalDateEdit(QWidget *parent)
        : QDateEdit(parent)
    {
    }

    // On an unset field the first step is spent on putting today in, whatever its size or
    // direction: Down on "—" gives today, not yesterday. The next step moves the date as usual.
    void stepBy(int steps) override
    {
        if (is_unset())
            start_from_today();
        else
            QDateEdit::stepBy(steps);
    }

protected:
    StepEnabled stepEnabled() const override
    {
        // Qt refuses a step down from the minimum, which is the unset value.
        return is_unset() ? StepEnabled(StepUpEnabled | StepDownEnabled) : QDateEdit::stepEnabled();
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        // Typed after the "—", the digits would make no date at all.
        if (is_unset() && starts_a_date(*event))
            start_from_today();
        QDateEdit::keyPressEvent(event);
    }

private:
    bool is_unset() const { return date() <= kUnsetDate; }

    void start_from_today()
    {
        setDate(QDate::currentDate());
        // The display format begins with the day, so the digit that brought the date in goes on to
        // replace the day: typing 15 on an unset field changes the day of today's date.
        setSelectedSection(QDateTimeEdit::DaySection);
    }

    static bool starts_a_date(const QKeyEvent &event)
    {
        const QString text = event.text();
        // Arrow keys carry no text, hence the empty test before front(). Digits with Ctrl, Alt or
        // Meta are shortcuts and must not put a date in; the keypad modifier is not listed, so
        // keypad digits count.
        return !text.isEmpty() && text.front().isDigit()
            && !(event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    }
};

} // namespace

// What a search by number gives. The failed flag tells a search that threw or had no database from
// one that matched nothing; the list is empty in both cases.
struct ContractDialog::FoundProjects {
    QList<Project> projects;
    bool failed = false;
};

// Turns a stored or found amount into the text of a field: nothing for null, money_plain_text for
// what converts to a number, and strings unchanged. A text amount from a project or the registry
// is thus checked when accept() reads the field.
QString format_contract_money(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? money_plain_text(number) : value.toString();
}

// Accepts "2024-05-31", "31.05.2024" and a date with a time, of which the date is kept. A value
// that is not a string gives none.
std::optional<QDate> read_answer_date(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    for (const char *format : { "yyyy-MM-dd", "dd.MM.yyyy" }) {
        const QDate d = QDate::fromString(text, QString::fromLatin1(format));
        if (d.isValid())
            return d;
    }
    const QDateTime at = QDateTime::fromString(text, QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (at.isValid())
        return at.date();
    // Catches times the format above does not take, such as "2024-05-31T10:00:00+03:00": the part
    // before "T" is read alone, so the day stays as written, with no shift between time zones.
    const QDate head = QDate::fromString(text.section(QLatin1Char('T'), 0, 0), Qt::ISODate);
    return head.isValid() ? std::optional<QDate>(head) : std::nullopt;
}

// Gives the prefix and ten hex digits of a random UUID. The same id goes into the log lines, the
// task name and the codes in the error boxes, so a message a user reports can be found in the log.
QString make_resolve_request_id()
{
    return QStringLiteral("eis-resolve-") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

ContractDialog::ContractDialog(
    std::optional<db::SessionFactory> session_factory, std::optional<Contract> contract, QWidget *parent)
    : QDialog(parent)
    , m_factory(std::move(session_factory))
    , m_contract(std::move(contract))
{
    setWindowTitle(m_contract ? QStringLiteral("Редактировать контракт") : QStringLiteral("Создать контракт"));
    // The one write of the dialog goes to the database it was opened on, and
    // only while the window still works on it.
    m_workspace = WorkspaceToken::of_dialog(m_factory, project_actions::_resolve_context(parent));
    // The order matters: the signals need the widgets, and fill_form() relies on the connected
    // handlers, for example to clear marks and to track the end date.
    build_form();
    connect_signals();
    fill_form();
}

// A registry request may still be running at this point. Its worker captured copies of two
// strings, so it can finish without the dialog.
ContractDialog::~ContractDialog()
{
    if (m_resolve_handle)
        m_resolve_handle->mark_stale();
}

// Stays empty until accept() has passed its checks, so a cancelled dialog gives none.
std::optional<ContractDialogResult> ContractDialog::get_result() const
{
    return m_result;
}

void ContractDialog::build_form()
{
    auto *outer = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    outer->addLayout(form);

    m_number = new QLineEdit(this);
    m_number->setObjectName(QString::fromLatin1(kNumberName));
    form->addRow(QStringLiteral("Номер контракта*:"), m_number);

    // Builds one date row, the field with its clear button, and returns the field. The button's
    // object name is the field's name plus a common suffix, so the two can be found as a pair.
    const auto date_row = [this, form](const QString &label, const char *name) {
        QDateEdit *edit = new OptionalDateEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        // Has to come before calendarWidget() below, which gives null while the pop-up is off.
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        // Qt shows the special text when the value equals the minimum, so the minimum has to be
        // the unset date itself.
        edit->setMinimumDate(kUnsetDate);
        edit->setSpecialValueText(kNoProject);
        // A new QDateEdit starts at 1 January 2000, which would pass for a real date.
        edit->setDate(kUnsetDate);
        edit->calendarWidget()->installEventFilter(new UnsetCalendarPage(edit));
        auto *clear = new QToolButton(this);
        clear->setObjectName(QString::fromLatin1(name) + QString::fromLatin1(kDateClearSuffix));
        clear->setText(QStringLiteral("✕"));
        clear->setToolTip(QStringLiteral("Очистить дату"));
        clear->setAutoRaise(true);
        connect(clear, &QToolButton::clicked, edit, [edit] { edit->setDate(kUnsetDate); });
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(edit, 1);
        row->addWidget(clear);
        form->addRow(label, row);
        return edit;
    };
    m_date_start = date_row(QStringLiteral("Дата начала*:"), kDateStartName);
    m_date_end = date_row(QStringLiteral("Дата окончания*:"), kDateEndName);

    m_purchase = new QLineEdit(this);
    m_purchase->setObjectName(QString::fromLatin1(kPurchaseName));
    form->addRow(QStringLiteral("Номер закупки (опц.):"), m_purchase);

    m_reestr = new QLineEdit(this);
    m_reestr->setObjectName(QString::fromLatin1(kReestrName));
    form->addRow(QStringLiteral("Реестровый № контракта:"), m_reestr);

    m_resolve = new QPushButton(kResolveText, this);
    m_resolve->setObjectName(QString::fromLatin1(kResolveButtonName));
    // Kept because start_registry_fill() changes the caption while a request runs;
    // restore_resolve_button() puts this text back.
    m_resolve_text = kResolveText;
    form->addRow(m_resolve);

    m_price = new QLineEdit(this);
    m_price->setObjectName(QString::fromLatin1(kPriceName));
    form->addRow(QStringLiteral("Цена контракта:"), m_price);

    m_security = new QLineEdit(this);
    m_security->setObjectName(QString::fromLatin1(kSecurityName));
    form->addRow(QStringLiteral("Обеспечение контракта:"), m_security);

    m_project_box = new QPlainTextEdit(this);
    m_project_box->setObjectName(QString::fromLatin1(kProjectBoxName));
    m_project_box->setReadOnly(true);
    m_project_box->setFrameShape(QFrame::NoFrame);
    m_project_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_project_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_project_box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_project_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Within the 6 px the box's height leaves beside its lines.
    m_project_box->document()->setDocumentMargin(2);
    // Brings the box's resize events to eventFilter(), which fits the height again when the width
    // changes the wrapping.
    m_project_box->installEventFilter(this);
    m_busy = new QProgressBar(this);
    m_busy->setObjectName(QString::fromLatin1(kBusyName));
    // An empty range makes the bar a busy indicator without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(80, 10);
    m_busy->hide();
    auto *project_row = new QHBoxLayout;
    project_row->setContentsMargins(0, 0, 0, 0);
    project_row->setSpacing(6);
    project_row->addWidget(m_project_box, 1);
    project_row->addWidget(m_busy);
    project_row->addStretch();
    form->addRow(QStringLiteral("Связанный проект:"), project_row);
    // Also fits the box's height, so the frame and margin settings above have to be in place
    // first.
    set_project_text(kNoProject);

    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    outer->addWidget(m_buttons);

    m_preview_timer = new QTimer(this);
    // Single shot with a restart on each change: the search runs once, after typing has paused for
    // the interval.
    m_preview_timer->setSingleShot(true);
    m_preview_timer->setInterval(kPreviewDelayMs);

    const QScreen *screen = QGuiApplication::primaryScreen();
    // The fallback size serves a session without a screen; its limits come to 1216 by 760.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    const int max_w = int(available.width() * 0.95);
    const int max_h = int(available.height() * 0.95);
    setMaximumSize(max_w, max_h);
    // The opening size keeps within the same limits, so on a screen narrower than kOpenWidth the
    // window still fits.
    resize(std::min(kOpenWidth, max_w), std::min(sizeHint().height(), max_h));
}

void ContractDialog::connect_signals()
{
    connect(m_buttons, &QDialogButtonBox::accepted, this, &ContractDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &ContractDialog::reject);
    connect(m_preview_timer, &QTimer::timeout, this,
        [this] { VY_UI_GUARD(ContractDialog, [&] { run_project_preview(); }); });
    connect(m_purchase, &QLineEdit::textChanged, this, &ContractDialog::on_purchase_text_changed);
    connect(m_resolve, &QPushButton::clicked, this,
        [this] { VY_UI_GUARD(ContractDialog, [&] { start_registry_fill(); }); });
    // The mark goes once there is something other than blanks; typing spaces keeps it.
    connect(m_number, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!text.trimmed().isEmpty())
            mark_invalid(m_number, false);
    });
    // Any change of the end date counts as the user's unless the dialog has raised the suppress
    // flag. Clearing a set date with the button counts too, so an end date removed on purpose is
    // not filled in again.
    connect(m_date_end, &QDateEdit::dateChanged, this, [this] {
        if (!m_suppress_end_tracking)
            m_end_set_by_user = true;
    });
    // The date error concerns the pair, so changing either field clears both marks.
    for (QDateEdit *edit : { m_date_start, m_date_end }) {
        connect(edit, &QDateEdit::dateChanged, this, [this] {
            mark_invalid(m_date_start, false);
            mark_invalid(m_date_end, false);
        });
    }
    // textEdited comes from the user's editing and not from setText(), which is why amounts the
    // dialog fills in do not raise these flags. The marks below use textChanged, which comes for
    // both.
    connect(m_price, &QLineEdit::textEdited, this, [this] { m_price_set_by_user = true; });
    connect(m_security, &QLineEdit::textEdited, this, [this] { m_security_set_by_user = true; });
    connect(m_price, &QLineEdit::textChanged, this, [this] { mark_invalid(m_price, false); });
    connect(m_security, &QLineEdit::textChanged, this, [this] { mark_invalid(m_security, false); });
}

void ContractDialog::fill_form()
{
    if (!m_contract) {
        // A new contract opens with today in both fields. The end date is set under suppression,
        // so it remains a default that a project's deadline or the registry's date may replace.
        m_suppress_end_tracking = true;
        m_date_start->setDate(QDate::currentDate());
        m_date_end->setDate(QDate::currentDate());
        m_suppress_end_tracking = false;
        return;
    }
    const Contract &c = *m_contract;
    m_number->setText(c.contract_number);
    // Contracts without a start date show the signing date instead; the end date below falls back
    // to the deadline in the same way.
    if (const std::optional<QDate> start = c.date_start ? c.date_start : c.date_signed)
        m_date_start->setDate(*start);
    m_suppress_end_tracking = true;
    const std::optional<QDate> end = c.date_end ? c.date_end : c.deadline;
    if (end)
        m_date_end->setDate(*end);
    m_suppress_end_tracking = false;
    // An end date the contract already has is treated as the user's own. Without one the field
    // stays unset and open to the automatic sources.
    m_end_set_by_user = end.has_value();
    // A blank purchase number falls back to the project number, which then serves as the search
    // text.
    const std::optional<QString> purchase
        = c.purchase_number && !c.purchase_number->trimmed().isEmpty() ? c.purchase_number : c.project_number;
    m_purchase->setText(purchase.value_or(QString()));
    // Remembers the trimmed text the form opened with; stored_project() trusts the stored link
    // only while the field still holds it.
    m_opened_purchase = m_purchase->text().trimmed();
    m_reestr->setText(c.contract_reestr_number.value_or(QString()));
    if (c.contract_price) {
        m_price->setText(format_contract_money(*c.contract_price));
        // Raised by hand, because setText() emits no textEdited and a project's amount or a
        // registry answer could otherwise replace the stored one.
        m_price_set_by_user = true;
    }
    if (c.performance_security_amount) {
        m_security->setText(format_contract_money(*c.performance_security_amount));
        m_security_set_by_user = true;
    }
    // Runs after the dates, amounts and flags are set, since a project found here applies its
    // defaults according to them. It also stops the timer that setting the purchase number
    // started.
    preview_now();
    // With no number there is nothing to search by, and preview_now() has just shown "—". The
    // contract may still be linked, so its project is read by id.
    if (m_purchase->text().trimmed().isEmpty() && c.project_id) {
        if (const std::optional<Project> project = read_project(*c.project_id))
            show_project(*project);
    }
}

void ContractDialog::on_purchase_text_changed(const QString &text)
{
    // Stopping first cancels a search that an earlier keystroke scheduled; without it, emptying
    // the field could be followed by a late preview.
    m_preview_timer->stop();
    if (text.trimmed().isEmpty()) {
        m_busy->hide();
        set_project_text(kNoProject);
        return;
    }
    m_preview_timer->start();
}

void ContractDialog::run_project_preview()
{
    if (!m_factory) {
        m_busy->hide();
        set_project_text(kNoDatabase);
        return;
    }
    const QString number = m_purchase->text().trimmed();
    if (number.isEmpty()) {
        set_project_text(kNoProject);
        return;
    }
    // The stored link goes before the search. If two projects share the number and the contract
    // belongs to the second, the search would report several, while this shows the right one.
    if (const std::optional<Project> stored = stored_project(number)) {
        m_busy->hide();
        show_project(*stored);
        return;
    }
    const db::EnginePtr &engine = m_factory->engine();
    VY_LOG_DEBUG("Contract dialog project preview: db={} number={}", engine ? engine->url() : QString(), number);
    m_busy->show();
    set_project_text(kSearching);
    const FoundProjects found = find_projects(number);
    // A failed search reads as "not found" in the box; the cause is in the log.
    if (found.failed) {
        set_project_text(kNotFound);
    } else {
        VY_LOG_DEBUG("Contract dialog project preview: {} match(es)", found.projects.size());
        if (found.projects.size() == 1)
            show_project(found.projects.first());
        else
            set_project_text(found.projects.isEmpty() ? kNotFound : kSeveral);
    }
    m_busy->hide();
}

// The same lookup as run_project_preview(), done at once while the form is being filled. It stops
// the timer so that the search is not repeated after the delay.
void ContractDialog::preview_now()
{
    m_preview_timer->stop();
    if (!m_factory) {
        set_project_text(kNoDatabase);
        return;
    }
    const QString number = m_purchase->text().trimmed();
    if (number.isEmpty()) {
        set_project_text(kNoProject);
        return;
    }
    if (const std::optional<Project> stored = stored_project(number)) {
        show_project(*stored);
        return;
    }
    const FoundProjects found = find_projects(number);
    if (found.failed || found.projects.isEmpty())
        set_project_text(kNotFound);
    else if (found.projects.size() == 1)
        show_project(found.projects.first());
    else
        set_project_text(kSeveral);
}

// Showing a project also applies its defaults, so a preview can change the end date and the
// amounts, not just the box.
void ContractDialog::show_project(const Project &project)
{
    set_project_text(project_label(project));
    apply_project_defaults(project);
}

void ContractDialog::apply_project_defaults(const Project &project)
{
    // The date goes in through set_end_date_by_dialog(), which leaves the user flag down; if the
    // number then leads to another project, that project's deadline can replace it.
    if (project.contract_deadline && project.contract_deadline->isValid() && !m_end_set_by_user)
        set_end_date_by_dialog(*project.contract_deadline);
    // A project's amount goes only into an empty field and raises no flag, so the registry's
    // amount can still replace it. The text is shown as the project has it.
    if (!m_price_set_by_user && m_price->text().isEmpty() && !project.nmck.trimmed().isEmpty())
        m_price->setText(format_contract_money(project.nmck));
    if (!m_security_set_by_user && m_security->text().isEmpty() && !project.contract_security.trimmed().isEmpty())
        m_security->setText(format_contract_money(project.contract_security));
}

// The box's text is set through here so that its height follows at once.
void ContractDialog::set_project_text(const QString &text)
{
    m_project_box->setPlainText(text);
    fit_project_box();
}

void ContractDialog::fit_project_box()
{
    // The box's own width: its viewport is resized only after the box's
    // resize event, which this runs from.
    const QFontMetrics metrics(m_project_box->font());
    // The space the text does not get: with no frame and a document margin of 2 this is 4 px, so a
    // box 400 px wide wraps its text at 396.
    const int margins = 2 * m_project_box->frameWidth() + 2 * int(m_project_box->document()->documentMargin());
    // The floor keeps a box that has no proper width yet from wrapping the text into a tall
    // column.
    const int width = std::max(50, m_project_box->width() - margins);
    // The height of 100000 is plain headroom; the rectangle that comes back shows how tall the
    // wrapped text really is.
    const QRect bounds
        = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, m_project_box->toPlainText());
    // Rounds up to whole lines: with a spacing of 16, a height of 33 gives (33 + 15) / 16 = 3
    // lines. The result stays between 1 and 4, and longer text scrolls.
    const int lines
        = std::clamp((bounds.height() + metrics.lineSpacing() - 1) / std::max(1, metrics.lineSpacing()), 1, 4);
    m_project_box->setFixedHeight(lines * metrics.lineSpacing() + 2 * m_project_box->frameWidth() + 6);
}

bool ContractDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Setting the height causes another resize event, but the height depends on width, text and
    // font alone, so the second pass sets the same value and the chain ends.
    if (watched == m_project_box && event->type() == QEvent::Resize)
        fit_project_box();
    return QDialog::eventFilter(watched, event);
}

void ContractDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Later shows keep the size the user gave the window.
    if (m_shown_once)
        return;
    // The box knows its width only now; the dialog then takes the height its
    // content needs.
    m_shown_once = true;
    fit_project_box();
    // The maximum height was set in build_form() from the screen, so a tall form still fits.
    resize(width(), std::min(sizeHint().height(), maximumHeight()));
}

// Opens a session for this one search and lets no std::exception out: an error is logged and comes
// back as failed. Callers can therefore treat the lookup as something that may simply yield
// nothing.
ContractDialog::FoundProjects ContractDialog::find_projects(const QString &number) const
{
    FoundProjects out;
    if (!m_factory) {
        out.failed = true;
        return out;
    }
    try {
        db::Session session = m_factory->open();
        // The number is bound as a parameter, and the order by id keeps the list in
        // choose_project() the same from one time to the next.
        out.projects = fetch_projects(
            session, QStringLiteral("SELECT * FROM projects WHERE number = ? ORDER BY id"), { number });
    } catch (const std::exception &e) {
        VY_LOG_ERROR("{}: {}\n{}", kFindFailedLog, e.what(), log::describe_exception(e));
        out.failed = true;
        out.projects.clear();
    }
    return out;
}

// Gives the contract's own project while the purchase number is the one the form opened with.
// Callers pass trimmed text, as m_opened_purchase is trimmed. Changing "A1" to "A12" drops the
// link in favour of a search, and typing "A1" again brings it back.
std::optional<Project> ContractDialog::stored_project(const QString &purchase) const
{
    if (!m_contract || !m_contract->project_id || *m_contract->project_id == 0 || purchase != m_opened_purchase)
        return std::nullopt;
    return read_project(*m_contract->project_id);
}

// A read error is logged and looks like a missing project to the callers, which then go on without
// it or search by number.
std::optional<Project> ContractDialog::read_project(qint64 id) const
{
    if (!m_factory)
        return std::nullopt;
    try {
        db::Session session = m_factory->open();
        return find_project(session, id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить проект контракта id={}: {}", id, log::describe_exception(e));
        return std::nullopt;
    }
}

void ContractDialog::set_end_date_by_dialog(const QDate &date)
{
    // dateChanged arrives during setDate(), so the flag has to be up around just this call; left
    // up, it would hide the user's own later changes.
    m_suppress_end_tracking = true;
    m_date_end->setDate(date);
    m_suppress_end_tracking = false;
}

void ContractDialog::mark_invalid(QWidget *field, bool invalid)
{
    // An empty style sheet gives the field its normal look back.
    field->setStyleSheet(invalid ? kInvalidStyle : QString());
}

// --- the registry fill ------------------------------------------------------

void ContractDialog::start_registry_fill()
{
    const QString number = m_purchase->text().trimmed();
    if (number.isEmpty()) {
        show_message_box(this, QMessageBox::Information, QStringLiteral("Номер не указан"),
            QStringLiteral("Сначала заполните номер закупки, чтобы получить данные из ЕИС."));
        return;
    }
    const bool authenticated = get_auth_manager().is_authenticated();
    if (!authenticated) {
        show_message_box(this, QMessageBox::Warning, QStringLiteral("Требуется авторизация"),
            QStringLiteral("Войдите в систему, чтобы получать данные из ЕИС."));
        return;
    }
    const QString request_id = make_resolve_request_id();
    VY_LOG_INFO(
        "EIS resolve started request_id={} purchase_number={} authenticated={}", request_id, number, authenticated);
    // The button stays off until the answer or error is handled, so there is one request at a time
    // and m_resolve_handle refers to it.
    m_resolve->setEnabled(false);
    m_resolve->setText(QStringLiteral("Поиск в ЕИС…"));

    // The worker touches no widget and holds nothing of the dialog.
    m_resolve_handle = submit(
        [number, request_id]() -> QVariant {
            // The map carries the outcome to on_resolve_result(): "answer" holds the JSON, "fatal"
            // comes with a type and a message, and "bad_payload" holds the text of a format error.
            // Errors derived from std::exception travel as data instead of leaving the task.
            QVariantMap out;
            const auto fatal = [&out](const QString &type, const QString &message) {
                out[QStringLiteral("fatal")] = true;
                out[QStringLiteral("type")] = type;
                out[QStringLiteral("message")] = message;
            };
            try {
                const Json answer = get_backend_client()->resolve_contract_reestr_number(number);
                // The answer travels as JSON text inside the QVariant and is parsed again in
                // on_resolve_result().
                out[QStringLiteral("answer")] = QString::fromStdString(answer.dump());
            } catch (const BackendAuthError &e) {
                VY_LOG_WARNING("EIS resolve typed backend error request_id={} type={} message={}", request_id,
                    "BackendAuthError", e.message());
                fatal(QStringLiteral("BackendAuthError"), e.message());
            } catch (const BackendRateLimitError &e) {
                VY_LOG_WARNING("EIS resolve typed backend error request_id={} type={} message={}", request_id,
                    "BackendRateLimitError", e.message());
                fatal(QStringLiteral("BackendRateLimitError"), e.message());
            } catch (const BackendError &e) {
                VY_LOG_WARNING("EIS resolve backend error request_id={} status={} message={}", request_id,
                    e.status_code() ? QString::number(*e.status_code()) : QStringLiteral("None"), e.message());
                fatal(QStringLiteral("BackendError"), e.message());
            } catch (const BackendFormatError &e) {
                // The answer came but is no JSON object.
                out[QStringLiteral("bad_payload")] = e.message();
            } catch (const FeatureUnavailableInSingle &e) {
                VY_LOG_WARNING("Failed to resolve registry number automatically request_id={}\n{}", request_id,
                    log::describe_exception(e));
                fatal(QStringLiteral("FeatureUnavailableInSingle"), QString::fromUtf8(e.what()));
            } catch (const std::exception &e) {
                VY_LOG_ERROR("Failed to resolve registry number automatically request_id={}\n{}", request_id,
                    log::describe_exception(e));
                fatal(QString::fromStdString(log::demangled_type_name(typeid(e))), QString::fromUtf8(e.what()));
            }
            return out;
        },
        QStringLiteral("resolve-reestr-dialog-%1-%2").arg(number, request_id));
    // The queued connection runs the handler from the event loop of the dialog's thread, where
    // widgets may be touched. With the dialog as context, Qt drops the connection when the dialog
    // is destroyed.
    connect(
        m_resolve_handle.get(), &TaskHandle::result, this,
        [this, request_id](const QVariant &, const QVariant &value) {
            VY_UI_GUARD(ContractDialog, [&] { on_resolve_result(request_id, value); });
        },
        Qt::QueuedConnection);
    connect(
        m_resolve_handle.get(), &TaskHandle::error, this,
        [this, request_id](const QVariant &, const TaskError &error) {
            VY_UI_GUARD(ContractDialog, [&] { on_resolve_error(request_id, error); });
        },
        Qt::QueuedConnection);
}

// Ends the busy state for both outcomes. The handle is released here, after which the destructor
// has no request left to mark.
void ContractDialog::restore_resolve_button()
{
    m_resolve->setEnabled(true);
    m_resolve->setText(m_resolve_text);
    m_resolve_handle.reset();
}

void ContractDialog::on_resolve_result(const QString &request_id, const QVariant &value)
{
    // Comes first so that the button is usable again on each of the returns below.
    restore_resolve_button();
    const QVariantMap out = value.toMap();
    // Parsing is told not to throw: broken text gives a discarded value and a missing entry gives
    // null. Neither is an object, so both end in the bad payload branch.
    const Json answer = out.contains(QStringLiteral("answer"))
        ? Json::parse(out.value(QStringLiteral("answer")).toString().toStdString(), nullptr, false)
        : Json();
    // Checked before the answer, because a fatal outcome has none and would otherwise be reported
    // as a bad payload.
    if (out.value(QStringLiteral("fatal")).toBool()) {
        const QString type = out.value(QStringLiteral("type")).toString();
        const QString message = out.value(QStringLiteral("message")).toString();
        VY_LOG_ERROR("EIS resolve failed request_id={} type={} message={}", request_id, type, message);
        const QString generic = type == QLatin1String("FeatureUnavailableInSingle")
            ? QStringLiteral("Функция доступна только в Multi версии.")
            : QStringLiteral("Не удалось определить реестровый номер контракта.");
        const UserFacingError shown = user_facing_text(message, generic);
        show_message_box(this, QMessageBox::Warning, kErrorTitle,
            shown.text + QStringLiteral("\n\nКод: EIS_RESOLVE_FATAL (%1)").arg(request_id), shown.details);
        return;
    }
    if (!answer.is_object()) {
        // Logs the format error's text or, failing that, the raw answer, cut to 2000 characters to
        // keep the log readable.
        VY_LOG_WARNING("EIS resolve bad payload request_id={} answer={}", request_id,
            out.value(QStringLiteral("bad_payload"), out.value(QStringLiteral("answer"))).toString().left(2000));
        show_message_box(this, QMessageBox::Warning, kErrorTitle,
            QStringLiteral("Не удалось получить номер контракта (код: EIS_RESOLVE_BAD_PAYLOAD, %1).").arg(request_id));
        return;
    }
    // A missing key and a null both read as empty text. The method then returns before anything is
    // filled in, even if the answer holds dates or amounts.
    const QString reestr = answer_text(answer.value("reestr_number", Json()));
    if (reestr.isEmpty()) {
        show_message_box(this, QMessageBox::Information, QStringLiteral("Номер не найден"),
            QStringLiteral("Не удалось автоматически определить реестровый номер. Укажите его вручную."));
        return;
    }
    VY_LOG_INFO("EIS resolve success request_id={} reestr_number={}", request_id, reestr);
    // The registry number replaces whatever the field held; unlike the end date and the amounts it
    // has no user flag.
    m_reestr->setText(reestr);
    apply_found_fields(answer);
    show_message_box(this, QMessageBox::Information, QStringLiteral("Номер найден"),
        QStringLiteral("Определён реестровый номер контракта: %1").arg(reestr));
}

// The worker turns exceptions derived from std::exception into a "fatal" entry, so this handles
// failures the task itself reports. It has a code of its own to tell the two apart.
void ContractDialog::on_resolve_error(const QString &request_id, const TaskError &error)
{
    restore_resolve_button();
    VY_LOG_ERROR(
        "EIS resolve task failed request_id={} type={} message={}", request_id, error.type_name, error.message);
    const UserFacingError shown
        = user_facing_text(error.message, QStringLiteral("Не удалось определить реестровый номер контракта."));
    show_message_box(this, QMessageBox::Warning, kErrorTitle,
        shown.text + QStringLiteral("\n\nКод: EIS_RESOLVE_SIGNAL_ERROR (%1)").arg(request_id), shown.details);
}

void ContractDialog::apply_found_fields(const Json &answer)
{
    // The first filled key wins: with "date_end" null and "deadline" set to "2024-12-31", the
    // deadline is used.
    const std::optional<QDate> found_end
        = read_answer_date(first_filled(answer, { "date_end", "contract_end_date", "deadline" }));
    if (found_end && !m_end_set_by_user)
        set_end_date_by_dialog(*found_end);
    if (is_filled(answer, "contract_price") && !m_price_set_by_user) {
        m_price->setText(format_contract_money(answer_money_variant(answer.at("contract_price"))));
        // Raised by hand after setText(), so that a project or a later answer does not replace the
        // registry's amount.
        m_price_set_by_user = true;
    }
    const Json &security = first_filled(answer, { "performance_security_amount", "security_amount" });
    if (!answer_text(security).isEmpty() && !m_security_set_by_user) {
        m_security->setText(format_contract_money(answer_money_variant(security)));
        m_security_set_by_user = true;
    }
    // The user flags guard the form, not this call: found values go to the stored contract even
    // where the form kept the user's own, and accept() later returns what the form shows.
    store_found_fields(answer, found_end);
}

void ContractDialog::store_found_fields(const Json &answer, const std::optional<QDate> &found_end)
{
    // A new contract has no row to update yet; its found values reach the caller through the form.
    if (!m_contract || m_contract->id <= 0 || !m_factory)
        return;
    try {
        // The open database may have changed while the request ran, and the same id there could be
        // another contract.
        if (!m_workspace.is_current()) {
            VY_LOG_WARNING("Found registry data of contract id={} not stored: the workspace changed", m_contract->id);
            return;
        }
        QVariantMap fields;
        // The caller has already made sure that this key is filled; at() would throw on a missing
        // one.
        fields[QStringLiteral("contract_reestr_number")] = answer_text(answer.at("reestr_number"));
        if (found_end)
            fields[QStringLiteral("date_end")] = *found_end;
        if (is_filled(answer, "contract_price")) {
            // An amount that gives no number is left out of the update, so the stored one is not
            // overwritten with null.
            if (const std::optional<double> price = answer_money(answer.at("contract_price")))
                fields[QStringLiteral("contract_price")] = *price;
        }
        const Json &security = first_filled(answer, { "performance_security_amount", "security_amount" });
        if (!answer_text(security).isEmpty()) {
            if (const std::optional<double> amount = answer_money(security))
                fields[QStringLiteral("performance_security_amount")] = *amount;
        }
        ContractsModel store(*m_workspace.started_on());
        // The dialog goes on with the updated contract; if the update gives none, the earlier copy
        // stays.
        if (std::optional<Contract> stored = store.update_contract(m_contract->id, fields))
            m_contract = std::move(stored);
    } catch (const std::exception &e) {
        // A failed store is logged and goes no further: the found values are in the form already
        // and can still be accepted.
        VY_LOG_ERROR("Не удалось сохранить найденные данные контракта\n{}", log::describe_exception(e));
    }
}

// --- accepting --------------------------------------------------------------

bool ContractDialog::choose_project(const QList<Project> &projects, std::optional<Project> &chosen)
{
    QStringList items;
    // The id makes the entries distinct. Two projects with the same number and name would
    // otherwise give equal texts, and indexOf() below would pick the first for both.
    for (const Project &p : projects)
        items << project_label(p) + QStringLiteral(" (ID: %1)").arg(p.id);
    bool ok = false;
    const QString item = QInputDialog::getItem(this, QStringLiteral("Выбор проекта"),
        QStringLiteral("Найдено несколько проектов. Выберите проект для привязки:"), items, 0, false, &ok);
    // On cancel the chosen project is left untouched, and false tells accept() that there is no
    // choice.
    if (!ok)
        return false;
    const qsizetype index = items.indexOf(item);
    if (index >= 0)
        chosen = projects.at(index);
    return index >= 0;
}

void ContractDialog::accept()
{
    VY_UI_GUARD(ContractDialog, [&] {
        // Marks from an earlier attempt are cleared first, so the form shows just the errors of
        // this one.
        mark_invalid(m_date_start, false);
        mark_invalid(m_date_end, false);
        const QString number = m_number->text().trimmed();
        if (number.isEmpty()) {
            mark_invalid(m_number, true);
            show_message_box(this, QMessageBox::Warning, kErrorTitle, QStringLiteral("Введите номер контракта."));
            return;
        }
        const std::optional<QDate> start = date_of(m_date_start);
        const std::optional<QDate> end = date_of(m_date_end);
        // Compared only when both dates are set; equal dates pass, which allows a contract of one
        // day.
        if (start && end && *start > *end) {
            mark_invalid(m_date_start, true);
            mark_invalid(m_date_end, true);
            show_message_box(this, QMessageBox::Warning, kErrorTitle,
                QStringLiteral("Дата начала не может быть позже даты окончания."));
            return;
        }
        // An amount the reader refuses is not saved as none: the user fixes it.
        const MoneyReading price = read_money_text(m_price->text());
        if (price.is_invalid()) {
            mark_invalid(m_price, true);
            show_message_box(
                this, QMessageBox::Warning, kErrorTitle, QStringLiteral("Цена контракта указана неверно."));
            return;
        }
        const MoneyReading security = read_money_text(m_security->text());
        if (security.is_invalid()) {
            mark_invalid(m_security, true);
            show_message_box(
                this, QMessageBox::Warning, kErrorTitle, QStringLiteral("Обеспечение контракта указано неверно."));
            return;
        }

        const QString purchase = m_purchase->text().trimmed();
        // Also covers an empty number: if the form opened without one and the contract has a
        // project, the link is kept. Otherwise an empty number means no link, as the search below
        // is skipped.
        std::optional<Project> linked = stored_project(purchase);
        if (!linked && !purchase.isEmpty()) {
            if (!m_factory) {
                set_project_text(kNoDatabase);
            } else {
                const FoundProjects found = find_projects(purchase);
                // A single match is linked without asking, and several are offered for choice.
                // With no match or a failed search the contract is accepted without a project.
                if (found.projects.size() == 1) {
                    linked = found.projects.first();
                } else if (found.projects.size() > 1 && !choose_project(found.projects, linked)) {
                    show_message_box(this, QMessageBox::Information, QStringLiteral("Инфо"),
                        QStringLiteral("Проект не выбран. Контракт будет создан без привязки."));
                }
            }
        }

        // Built after the last check, so an attempt that stops early leaves no half-filled result
        // behind.
        ContractDialogResult result;
        result.contract_number = number;
        result.date_start = start;
        result.date_end = end;
        result.purchase_number = trimmed_or_none(purchase);
        result.contract_reestr_number = trimmed_or_none(m_reestr->text());
        if (linked) {
            result.project_id = linked->id;
            result.project_number = linked->number;
            result.project_name = linked->name;
        }
        // Both readings have passed the is_invalid() checks above, so none here does not hide a
        // refused amount.
        result.contract_price = price.value_or_none();
        result.performance_security_amount = security.value_or_none();
        // Stored before QDialog::accept() closes the window, so that the result is there when the
        // caller asks for it.
        m_result = result;
        QDialog::accept();
    });
}

} // namespace vy
