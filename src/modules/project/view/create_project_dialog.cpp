/*
 * Shows a form for a new or a stored project, checks it on OK and gives its values out as a map.
 * The constructor creates the editors, fills them and only then connects the signals, so the first
 * values run no slot. Autofill goes from the button through PurchaseAutofill and comes back as a
 * signal, and its answer is laid onto the same editors. On OK the map is assembled, the number is
 * checked and looked up in the store, and the outcome decides whether the form closes. Date-times
 * are held as wall time at UTC+3, and an editor's minimum stands for "empty".
 */
#include "modules/project/view/create_project_dialog.h"

#include "app/app_context_base.h"
#include "log/log.h"
#include "modules/common/date_utils.h"
#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "modules/core/edition_services.h"
#include "modules/project/field_values.h"
#include "modules/project/money.h"
#include "modules/project/view/project_form_host.h"
#include "modules/project/project_model.h"
#include "modules/project/project_utils.h"
#include "modules/project/view/sign_in_prompt.h"
#include "modules/ui/host_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>
#include <stdexcept>

namespace vy {

namespace {

constexpr int kMoscowOffsetSeconds = 3 * 3600;
// The lower bound of every date editor here and at the same time the mark for "empty": an editor
// that can be empty cannot hold this very value as real data.
const QDate kMinDate(2000, 1, 1);
// Shown by an empty date editor; a text field that holds just this dash also counts as blank when
// the data is assembled.
const QString kEmptyDateText = QStringLiteral("-");
const QString kErrorTitle = QStringLiteral("Ошибка");
const QString kEnterNumberText = QStringLiteral("Введите номер закупки.");
const QString kSingleOnlyText = QStringLiteral("Функция недоступна в Single версии");
const QString kOnlineTooltip = QStringLiteral("Автоматически заполнить проект по номеру закупки");
const QString kOfflineTooltip = QStringLiteral("Нет соединения с сервером. Эта функция доступна только онлайн.");
const QString kRedBorder = QStringLiteral("border: 1px solid red;");
// A lower-case stem, searched for in lower-cased text: "Запрос котировок" contains it, the list
// entry "Котировка" does not.
const QString kQuotationRequest = QStringLiteral("запрос котиров");
constexpr int kFieldMaxWidth = 360;

// The editors hold wall-clock time at UTC+3 under Qt::UTC, so that no
// system time zone (and no daylight-saving gap) ever shifts what is shown.
QDateTime min_datetime()
{
    return QDateTime(kMinDate, QTime(0, 0), Qt::UTC);
}

// Milliseconds are dropped, so values that differ only in them become equal in the editor.
QDateTime as_editor_value(const QDate &date, const QTime &time)
{
    return QDateTime(date, QTime(time.hour(), time.minute(), time.second()), Qt::UTC);
}

// A date-time as wall time at UTC+3: one without offset as written, any
// other converted to UTC+3.
QDateTime wall_time_of(const QDateTime &value)
{
    if (value.timeSpec() == Qt::LocalTime)
        return as_editor_value(value.date(), value.time());
    // The day can change here: 22:30 UTC on 1 June becomes 01:30 on 2 June.
    const QDateTime moscow = value.toOffsetFromUtc(kMoscowOffsetSeconds);
    return as_editor_value(moscow.date(), moscow.time());
}

bool is_blank_or_dash(const QString &text)
{
    const QString t = text.trimmed();
    return t.isEmpty() || t == kEmptyDateText;
}

QDateTimeEdit *make_datetime_edit(QWidget *parent, const char *name)
{
    auto *edit = new QDateTimeEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    // Must match the Qt::UTC values of as_editor_value and min_datetime; with another time spec
    // the editor would treat the same clock time as a different moment.
    edit->setTimeSpec(Qt::UTC);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm"));
    edit->setMinimumDateTime(min_datetime());
    // Qt shows this text in place of the date while the editor holds its minimum, which is how
    // make_empty gets its dash.
    edit->setSpecialValueText(kEmptyDateText);
    return edit;
}

// The optional flag matters beyond looks: read_date takes a non-empty special text as the sign
// that the editor may be empty. Without it the minimum is read as an ordinary date.
QDateEdit *make_date_edit(QWidget *parent, const char *name, bool optional)
{
    auto *edit = new QDateEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    edit->setMinimumDate(kMinDate);
    if (optional)
        edit->setSpecialValueText(kEmptyDateText);
    return edit;
}

QLineEdit *make_line_edit(QWidget *parent, const char *name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setMaximumWidth(kFieldMaxWidth);
    return edit;
}

// An editor shows "-" and reads as absent while it holds its minimum.
void make_empty(QDateTimeEdit *edit)
{
    // QDateEdit derives from QDateTimeEdit, so the date-only case has to be picked out first.
    if (auto *date_edit = qobject_cast<QDateEdit *>(edit)) {
        // An editor created as mandatory becomes one that can be empty here; otherwise read_date
        // would return 1 January 2000 for it instead of nothing.
        if (date_edit->specialValueText().isEmpty())
            date_edit->setSpecialValueText(kEmptyDateText);
        date_edit->setDate(date_edit->minimumDate());
        return;
    }
    edit->setDateTime(edit->minimumDateTime());
}

// Nothing while the editor holds its minimum (shown as "-"); else the wall
// time at UTC+3. Never the machine's local time: a wall time in a
// daylight-saving gap of its zone would not exist there.
std::optional<QDateTime> read_datetime(const QDateTimeEdit *edit)
{
    const QDateTime value = edit->dateTime();
    // The comparison includes the minimum itself, since that is the value make_empty sets.
    if (!value.isValid() || value <= edit->minimumDateTime())
        return std::nullopt;
    const QTime t = value.time();
    // The clock reading is kept and only labelled with the offset: 10:00 in the editor becomes
    // 10:00+03:00, which is 07:00 UTC.
    return QDateTime(value.date(), QTime(t.hour(), t.minute(), t.second()), Qt::OffsetFromUTC, kMoscowOffsetSeconds);
}

// Nothing only for an editor that can be empty and is.
std::optional<QDate> read_date(const QDateEdit *edit)
{
    const QDate value = edit->date();
    if (!value.isValid())
        return std::nullopt;
    if (!edit->specialValueText().isEmpty() && value <= edit->minimumDate())
        return std::nullopt;
    return value;
}

// A stored date-time as the setter takes it: the value, a date, or the
// stored text read by the field rules; null when there is nothing to show.
QVariant stored_datetime(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QVariant();
    // The value is passed on with its own type, offset and seconds. load_project keeps this result
    // for saving, so converting it here would change data the user never touched.
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().isValid() ? value : QVariant();
    if (value.typeId() == QMetaType::QDate)
        return value.toDate().isValid() ? value : QVariant();
    // Any other type goes through normalize_datetime; a value it cannot read counts as nothing to
    // show.
    if (const auto read = normalize_datetime(value))
        return *read;
    return QVariant();
}

void show_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    // A message box that fails is logged and goes no further, so the callers still carry out what
    // follows the message, such as moving the focus or resetting the label.
    try {
        show_message_box(parent, icon, title, text, QString(), QStringLiteral("projectFormMessage"));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to show the message box '{}': {}", title, e.what());
    }
}

} // namespace

// An invalid default date is treated as none at all. Having a project decides between editing and
// creating for the whole life of the form.
CreateProjectDialog::CreateProjectDialog(
    QWidget *parent, std::optional<Project> proj, std::optional<QDate> default_date, AppContextBase *app_context)
    : QDialog(parent)
    , _is_edit(proj.has_value())
    , _proj(std::move(proj))
    , m_default_date(default_date && default_date->isValid() ? default_date : std::nullopt)
    , m_context(app_context)
{
    setObjectName(QStringLiteral("createProjectDialog"));
    // Created ahead of the guarded block because closeEvent, done and update_autofill_button use
    // it without a null check.
    m_autofill = new PurchaseAutofill(this);
    VY_UI_GUARD(CreateProjectDialog, [&] {
        // A context passed by the caller wins; the parent is searched only when there is none.
        if (!m_context)
            m_context = find_host_context(parent);
        // Has to come before the loading below, which writes straight into the editors.
        build_widgets();
        if (_is_edit) {
            const QString number = _proj->number.trimmed();
            setWindowTitle(number.isEmpty() ? QStringLiteral("Редактирование проекта")
                                            : QStringLiteral("Редактирование проекта ") + number);
        } else {
            setWindowTitle(QStringLiteral("Создать проект"));
        }
        if (_is_edit) {
            // What the project lacks stays empty and is sent as absent.
            for (QDateTimeEdit *edit : { dt_publication, dt_submission_end, dt_tender, dt_results,
                     static_cast<QDateTimeEdit *>(de_contract_deadline) })
                make_empty(edit);
            // The project's own start comes first, then the day the form was opened for; with
            // neither, the field stays empty and no start is sent.
            if (_proj->start_date && _proj->start_date->isValid())
                set_date_or_default(de_start, *_proj->start_date);
            else if (m_default_date)
                set_date_or_default(de_start, *m_default_date);
            else
                make_empty(de_start);
            // Emptied before load_project, which fills it only if the project has a submission end
            // or a stored deadline.
            make_empty(de_deadline);
            load_project(*_proj);
        } else {
            set_default_dates(m_default_date.value_or(QDate::currentDate()));
        }
        build_layout();
        // Connected after loading, so filling the form does not call the slots. For that reason
        // load_project and set_default_dates work out the deadline themselves.
        connect_signals();
        // Called by hand because the checkbox has not changed and so emits nothing; this puts the
        // fields into their locked starting state.
        _on_manual_toggled(false);
        // The type box is not in the list of apply_field_lock. It follows the checkbox through a
        // connection of its own, which has not fired yet either.
        cb_tender_type->setEnabled(false);
        set_data_source(std::nullopt);
        setMinimumWidth(950);
        const QSize hint = sizeHint();
        resize(std::max(hint.width(), 950), hint.height());
        update_autofill_button();
    });
}

CreateProjectDialog::~CreateProjectDialog() = default;

void CreateProjectDialog::build_widgets()
{
    le_number = make_line_edit(this, "le_number");
    // Lifts the 360-pixel limit set by make_line_edit; the width is bounded by the row widget in
    // build_layout, at 520 for the field and button together.
    le_number->setMaximumWidth(QWIDGETSIZE_MAX);
    btn_autofill = new QPushButton(QStringLiteral("Заполнить"), this);
    btn_autofill->setObjectName(QStringLiteral("btn_autofill"));
    // Buttons in a QDialog are auto-default unless told otherwise, so Enter could start an
    // autofill instead of pressing OK.
    btn_autofill->setAutoDefault(false);
    btn_autofill->setMaximumWidth(100);
    btn_autofill->setFixedHeight(le_number->sizeHint().height());
    manual_checkbox = new QCheckBox(QStringLiteral("Ввести вручную"), this);
    manual_checkbox->setObjectName(QStringLiteral("manual_checkbox"));
    _lbl_source = new QLabel(this);
    _lbl_source->setObjectName(QStringLiteral("_lbl_source"));
    _lbl_source->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
    _lbl_source->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    le_inn = make_line_edit(this, "le_inn");
    le_name = make_line_edit(this, "le_name");
    le_city = make_line_edit(this, "le_city");
    le_customer_name = make_line_edit(this, "le_customer_name");
    le_customer_address = make_line_edit(this, "le_customer_address");
    le_customer_post_address = make_line_edit(this, "le_customer_post_address");
    le_organizer_name = make_line_edit(this, "le_organizer_name");
    le_organizer_address = make_line_edit(this, "le_organizer_address");
    le_organizer_post_address = make_line_edit(this, "le_organizer_post_address");
    le_platform = make_line_edit(this, "le_platform");
    le_nmck = make_line_edit(this, "le_nmck");
    le_bid_security = make_line_edit(this, "le_bid_security");
    le_contract_security = make_line_edit(this, "le_contract_security");
    cb_tender_type = new QComboBox(this);
    cb_tender_type->setObjectName(QStringLiteral("cb_tender_type"));
    // Editable, so a type from a stored project or from autofill can be shown even if it is not in
    // the list.
    cb_tender_type->setEditable(true);
    cb_tender_type->addItems({ QStringLiteral("Аукцион"), QStringLiteral("Котировка"),
        QStringLiteral("Запрос предложений"), QStringLiteral("Конкурс"), QStringLiteral("Иное") });
    cb_tender_type->setMaximumWidth(kFieldMaxWidth);

    gb_dates = new QGroupBox(QStringLiteral("Даты"), this);
    gb_dates->setObjectName(QStringLiteral("gb_dates"));
    dt_publication = make_datetime_edit(gb_dates, "dt_publication");
    de_start = make_date_edit(gb_dates, "de_start", false);
    dt_submission_end = make_datetime_edit(gb_dates, "dt_submission_end");
    de_deadline = make_date_edit(gb_dates, "de_deadline", false);
    // The deadline is derived from the submission end and is not typed in; apply_field_lock renews
    // this flag whenever it enables the field.
    de_deadline->setReadOnly(true);
    dt_tender = make_datetime_edit(gb_dates, "dt_tender");
    dt_results = make_datetime_edit(gb_dates, "dt_results");
    // The only date editor that can be empty from the start; de_start and de_deadline gain that
    // ability through make_empty when a project is edited.
    de_contract_deadline = make_date_edit(gb_dates, "de_contract_deadline", true);

    button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    button_box->setObjectName(QStringLiteral("button_box"));
}

void CreateProjectDialog::build_layout()
{
    auto *left = new QFormLayout();
    left->setVerticalSpacing(10);
    auto *number_row_widget = new QWidget(this);
    number_row_widget->setObjectName(QStringLiteral("number_row"));
    number_row_widget->setMaximumWidth(520);
    // Giving the layout its widget at construction installs it there at once; the outer layout
    // below does the same with the dialog.
    auto *number_row = new QHBoxLayout(number_row_widget);
    number_row->setContentsMargins(0, 0, 0, 0);
    number_row->setSpacing(8);
    number_row->addWidget(le_number, 1);
    number_row->addWidget(btn_autofill);
    left->addRow(QStringLiteral("Номер закупки*:"), number_row_widget);
    left->addRow(manual_checkbox);
    left->addRow(_lbl_source);
    left->addRow(QStringLiteral("ИНН заказчика:"), le_inn);
    left->addRow(QStringLiteral("Наименование закупки:"), le_name);
    left->addRow(QStringLiteral("Город:"), le_city);
    left->addRow(QStringLiteral("Заказчик (наименование):"), le_customer_name);
    left->addRow(QStringLiteral("Адрес заказчика:"), le_customer_address);
    left->addRow(QStringLiteral("Почтовый адрес заказчика:"), le_customer_post_address);
    left->addRow(QStringLiteral("Организация размещающая закупку:"), le_organizer_name);
    left->addRow(QStringLiteral("Адрес организатора:"), le_organizer_address);
    left->addRow(QStringLiteral("Почтовый адрес организатора:"), le_organizer_post_address);
    left->addRow(QStringLiteral("Площадка торгов:"), le_platform);
    left->addRow(QStringLiteral("НМЦК:"), le_nmck);
    left->addRow(QStringLiteral("Обеспечение заявки:"), le_bid_security);
    left->addRow(QStringLiteral("Обеспечение контракта:"), le_contract_security);
    left->addRow(QStringLiteral("Тип торгов:"), cb_tender_type);

    auto *dates = new QFormLayout(gb_dates);
    dates->setVerticalSpacing(10);
    dates->addRow(QStringLiteral("Размещено:"), dt_publication);
    dates->addRow(QStringLiteral("Дата начала проекта:"), de_start);
    dates->addRow(QStringLiteral("Окончание подачи:"), dt_submission_end);
    dates->addRow(QStringLiteral("Дедлайн проекта:"), de_deadline);
    dates->addRow(QStringLiteral("Дата/время закупки:"), dt_tender);
    dates->addRow(QStringLiteral("Подведение итогов:"), dt_results);
    dates->addRow(QStringLiteral("Срок исп. контракта:"), de_contract_deadline);

    auto *columns = new QHBoxLayout();
    columns->setSpacing(16);
    columns->addLayout(left, 2);
    auto *right = new QVBoxLayout();
    right->addWidget(gb_dates);
    right->addStretch(1);
    columns->addLayout(right, 1);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(12);
    outer->addLayout(columns);
    outer->addWidget(button_box);
}

void CreateProjectDialog::connect_signals()
{
    connect(manual_checkbox, &QCheckBox::toggled, this, &CreateProjectDialog::_on_manual_toggled);
    // A second receiver of the same signal: the type box is unlocked here, the other fields in
    // _on_manual_toggled.
    connect(manual_checkbox, &QCheckBox::toggled, cb_tender_type, &QWidget::setEnabled);
    connect(btn_autofill, &QPushButton::clicked, this, &CreateProjectDialog::_on_autofill_clicked);
    // This also fires when autofill changes the submission end, which is how the deadline follows
    // an answer without being set by lay_answer_onto_form.
    connect(dt_submission_end, &QDateTimeEdit::dateTimeChanged, this, &CreateProjectDialog::_on_submission_end_changed);
    connect(le_number, &QLineEdit::textChanged, this, &CreateProjectDialog::_on_number_edited);
    connect(button_box, &QDialogButtonBox::accepted, this, &CreateProjectDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &CreateProjectDialog::reject);

    connect(m_autofill, &PurchaseAutofill::answered, this, &CreateProjectDialog::on_autofill_answer);
    connect(m_autofill, &PurchaseAutofill::failed, this, &CreateProjectDialog::on_autofill_failure);
    // Neither the answer slot nor the failure slot touches the button; it is brought up to date
    // here, when PurchaseAutofill reports the end.
    connect(m_autofill, &PurchaseAutofill::ended, this, [this] { update_autofill_button(); });
    connect(m_autofill, &PurchaseAutofill::timed_out, this, &CreateProjectDialog::on_autofill_timed_out);
}

// Fills a new project's dates from one start day. A start of 10 June gives a publication on 10
// June at 00:00 and a submission end on 14 June at 00:00, with the deadline one working day before
// the latter.
void CreateProjectDialog::set_default_dates(const QDate &start)
{
    set_date_or_default(de_start, start);
    // The store takes the start from the publication date, so a form opened
    // for a day is published on that day and the project lands where it was
    // asked for.
    set_date_or_default(dt_publication, QDateTime(start, QTime(0, 0)));
    const QDate submission = start.addDays(4);
    set_date_or_default(dt_submission_end, QDateTime(submission, QTime(0, 0)));
    // Set directly because the slot that normally derives the deadline is not connected yet.
    set_date_or_default(de_deadline, *minus_1_working_day(submission));
    // The current time carries local time spec, so the editor shows the machine's clock reading as
    // it is, without conversion to UTC+3.
    set_date_or_default(dt_tender, QDateTime::currentDateTime());
    make_empty(dt_results);
    // Neither the user nor the autofill has set it yet.
    make_empty(de_contract_deadline);
}

void CreateProjectDialog::show_text_starts()
{
    // A filled-in field shows the end of a long text (setText puts the cursor
    // there); a name or an address is read from its beginning.
    for (QLineEdit *edit : findChildren<QLineEdit *>()) {
        // The focused field is skipped so that the cursor does not jump under the user's hands.
        // The search is recursive and also reaches the line edits inside the combo box and the
        // date editors.
        if (!edit->hasFocus())
            edit->setCursorPosition(0);
    }
}

// Copies a stored project into the editors. Dates the project lacks are not touched, so the
// constructor has to empty those editors beforehand.
void CreateProjectDialog::load_project(const Project &p)
{
    le_number->setText(p.number);
    le_inn->setText(p.inn);
    le_city->setText(p.city);
    le_customer_name->setText(p.customer_name);
    le_organizer_name->setText(p.organizer_name);
    le_platform->setText(p.platform);
    // Titles and addresses pass through the same normalisers as in assemble_data, so loading and
    // saving treat them alike.
    le_name->setText(norm_title(p.name));
    le_customer_address->setText(norm_text(p.customer_address));
    le_customer_post_address->setText(norm_text(p.customer_postal_address));
    le_organizer_address->setText(norm_text(p.organizer_address));
    le_organizer_post_address->setText(norm_text(p.organizer_post_address));
    le_nmck->setText(p.nmck);
    le_bid_security->setText(p.bid_security);
    le_contract_security->setText(p.contract_security);
    show_text_starts();

    if (const QString type = p.tender_type.trimmed(); !type.isEmpty()) {
        // The trimmed copy only decides whether there is a type; the box receives the text as
        // stored.
        cb_tender_type->setCurrentText(p.tender_type);
    } else {
        // Adding items to an empty combo box selects the first one. Without this reset, a project
        // with no type would show "Аукцион" and be saved with it.
        cb_tender_type->setCurrentIndex(-1);
        cb_tender_type->setEditText(QString());
    }

    if (const QVariant end = stored_datetime(p.submission_end); end.isValid()) {
        set_date_or_default(dt_submission_end, end);
        // Keeps a pair for untouched_datetime: what the editor holds after setting, and the value
        // it came from. It has to be read back after the call above, because the editor's form of
        // the value differs. With 10:00:30+05:00 stored, the editor holds 08:00:30, and an
        // untouched field still goes back as 10:00:30+05:00.
        m_loaded_datetimes.insert(dt_submission_end, { dt_submission_end->dateTime(), end });
        // A submission end at or below the editor's minimum reads as empty, and then no deadline
        // is derived from it.
        if (const auto deadline = read_datetime(dt_submission_end))
            set_date_or_default(de_deadline, *minus_1_working_day(deadline->date()));
    } else if (p.application_deadline && p.application_deadline->isValid()) {
        // The stored deadline is used only without a submission end; otherwise the derived one
        // takes precedence.
        set_date_or_default(de_deadline, *p.application_deadline);
    }
    const std::pair<QDateTimeEdit *, const QVariant *> date_times[] = {
        { dt_publication, &p.publication_date },
        { dt_tender, &p.tender_date },
        { dt_results, &p.results_datetime },
    };
    // These three share one rule: a value that can be shown is set and remembered for unchanged
    // saving, while anything else leaves the editor empty.
    for (const auto &[edit, stored] : date_times) {
        if (const QVariant value = stored_datetime(*stored); value.isValid()) {
            set_date_or_default(edit, value);
            m_loaded_datetimes.insert(edit, { edit->dateTime(), value });
        }
    }
    if (p.contract_deadline && p.contract_deadline->isValid())
        set_date_or_default(de_contract_deadline, *p.contract_deadline);
}

// Puts a date or date-time into either kind of editor. An invalid value or one of another type
// falls back to the current day, so a caller that wants an empty field must use make_empty
// instead.
void CreateProjectDialog::set_date_or_default(QDateTimeEdit *widget, const QVariant &value)
{
    if (!widget)
        throw std::invalid_argument("set_date_or_default needs a date or date-time editor");
    if (auto *date_edit = qobject_cast<QDateEdit *>(widget)) {
        date_edit->setMinimumDate(kMinDate);
        QDate day = QDate::currentDate();
        if (value.typeId() == QMetaType::QDate && value.toDate().isValid())
            day = value.toDate();
        else if (value.typeId() == QMetaType::QDateTime && value.toDateTime().isValid())
            day = wall_time_of(value.toDateTime()).date();
        date_edit->setDate(day);
        return;
    }
    widget->setMinimumDateTime(min_datetime());
    // A plain date says nothing about the time, so the editor keeps the one it holds: with 14:30
    // in the field, a new date is shown at 14:30, and after make_empty it is shown at 00:00.
    const QTime held = widget->time();
    const QTime default_time = held.isValid() ? held : QTime::currentTime();
    QDateTime shown = as_editor_value(QDate::currentDate(), default_time);
    if (value.typeId() == QMetaType::QDateTime && value.toDateTime().isValid())
        shown = wall_time_of(value.toDateTime());
    else if (value.typeId() == QMetaType::QDate && value.toDate().isValid())
        shown = as_editor_value(value.toDate(), default_time);
    // If this changes the value, dateTimeChanged is emitted, so setting the submission end on a
    // connected form also moves the deadline.
    widget->setDateTime(shown);
}

// Switches between typing by hand and autofill: locks or unlocks the fields, then updates the
// button and the source label to match.
void CreateProjectDialog::_on_manual_toggled(bool checked)
{
    VY_UI_GUARD(CreateProjectDialog, [&] {
        apply_field_lock(checked);
        // A new project gets a procedure time to start from; an edited one
        // keeps what it has (nothing is invented for it).
        if (checked && !_is_edit && !read_datetime(dt_tender))
            set_date_or_default(dt_tender, QDate::currentDate());
        update_autofill_button();
        if (checked)
            set_data_source(SOURCE_MANUAL);
        else if (_data_source == SOURCE_MANUAL)
            set_data_source(std::nullopt);
    });
}

void CreateProjectDialog::apply_field_lock(bool manual)
{
    // The number is left out on purpose of use: it must stay editable in both modes, because
    // autofill starts from it. The type box is left out because its own connection handles it.
    const QList<QWidget *> fields { le_inn, le_name, de_start, dt_submission_end, de_deadline, le_city,
        le_customer_name, le_customer_address, le_customer_post_address, le_organizer_name, le_organizer_address,
        le_organizer_post_address, le_platform, le_nmck, le_bid_security, le_contract_security, dt_publication,
        dt_tender, dt_results, de_contract_deadline };
    for (QWidget *field : fields)
        field->setEnabled(manual);
    // Enabled does not mean editable here: even in manual mode the deadline changes only through
    // the submission end.
    de_deadline->setReadOnly(true);
}

void CreateProjectDialog::_on_submission_end_changed()
{
    VY_UI_GUARD(CreateProjectDialog, [&] {
        // An emptied submission end gives nothing to derive from, so the deadline then keeps its
        // last value.
        if (const auto end = read_datetime(dt_submission_end))
            set_date_or_default(de_deadline, *minus_1_working_day(end->date()));
    });
}

void CreateProjectDialog::_on_number_edited(const QString &text)
{
    // Takes away the red border that accept_checked sets, as soon as the number has a visible
    // character. Spaces alone leave it in place.
    if (!text.trimmed().isEmpty() && !le_number->styleSheet().isEmpty())
        le_number->setStyleSheet(QString());
}

// --- values -------------------------------------------------------------------------

std::optional<QVariantMap> CreateProjectDialog::get_data() const
{
    // The result is optional: accept_checked treats an absent map as a reason to stop and leave
    // the form open.
    return VY_UI_GUARD(CreateProjectDialog, [&] { return assemble_data(); });
}

// Gives the stored value only while the editor still holds what loading put there. No value means
// that the field was edited or had nothing loaded.
std::optional<QVariant> CreateProjectDialog::untouched_datetime(const QDateTimeEdit *edit) const
{
    const auto it = m_loaded_datetimes.constFind(edit);
    // Values are compared rather than edits tracked, so a change that the user takes back counts
    // as untouched.
    if (it == m_loaded_datetimes.cend() || edit->dateTime() != it->shown)
        return std::nullopt;
    return it->stored;
}

// Builds the map in layers, and their order sets which value wins under a shared key: the last
// payload first, then the number, name and dates, then the parsed extras, then the filled-in text
// fields.
QVariantMap CreateProjectDialog::assemble_data() const
{
    // A date-time the user left as loaded goes back as it was stored (its
    // offset and seconds included), so saving changes nothing there; one
    // that was edited is the wall time at UTC+3.
    const auto put_datetime = [this](QVariantMap &out, const QString &key, const QDateTimeEdit *edit, auto &&adjust) {
        // The adjustment is applied only to edited values; a stored one is passed on exactly as it
        // was loaded. An empty editor adds no key.
        if (const std::optional<QVariant> stored = untouched_datetime(edit))
            out.insert(key, *stored);
        else if (const auto value = read_datetime(edit))
            out.insert(key, adjust(*value));
    };
    const auto as_read = [](const QDateTime &value) { return QVariant(value); };

    QVariantMap data;
    // The last autofill answer's own entries; the store ignores them.
    for (auto it = _last_payload.cbegin(); it != _last_payload.cend(); ++it)
        data.insert(it.key(), it.value());

    const QString tender_type_text = cb_tender_type->currentText().trimmed();
    // These three are inserted even when blank, unlike the text fields below; accept_checked
    // relies on the number being there to test.
    data.insert(QStringLiteral("number"), le_number->text().trimmed());
    data.insert(QStringLiteral("inn"), le_inn->text().trimmed());
    data.insert(QStringLiteral("name"), norm_title(le_name->text().trimmed()));
    if (const auto start = read_date(de_start))
        data.insert(QStringLiteral("start_date"), *start);
    put_datetime(data, QStringLiteral("submission_end"), dt_submission_end, as_read);
    // An editor that cannot be empty always yields a date here, so the derivation below serves
    // only an emptied deadline on a form that has a submission end.
    if (const auto deadline = read_date(de_deadline))
        data.insert(QStringLiteral("application_deadline"), *deadline);
    else if (const auto submission_end = read_datetime(dt_submission_end))
        data.insert(QStringLiteral("application_deadline"), minus_1_working_day(submission_end->date()).value());
    put_datetime(data, QStringLiteral("publication_date"), dt_publication, as_read);
    // A quotation request sends no tender date, whatever the editor shows. This is what allows
    // lay_answer_onto_form to put just the current day there.
    if (!tender_type_text.toLower().contains(kQuotationRequest))
        put_datetime(data, QStringLiteral("tender_date"), dt_tender,
            [](const QDateTime &value) { return QVariant(next_workday(value).value()); });
    put_datetime(data, QStringLiteral("results_datetime"), dt_results, as_read);
    if (const auto contract = read_date(de_contract_deadline))
        data.insert(QStringLiteral("contract_deadline"), contract->toString(Qt::ISODate));

    // An extra replaces an earlier entry with the same key, and a non-blank text field below
    // replaces the extra. A blank field does not, so the extra remains.
    for (auto it = _parsed_extras.cbegin(); it != _parsed_extras.cend(); ++it) {
        if (!is_blank_or_dash(it.value()))
            data.insert(it.key(), it.value());
    }

    // Blank text and a lone dash add no key, so the receiver sees an absent entry rather than an
    // empty string.
    const auto put_text = [&data](const QString &key, const QString &text) {
        if (!is_blank_or_dash(text))
            data.insert(key, text.trimmed());
    };
    put_text(QStringLiteral("city"), le_city->text());
    put_text(QStringLiteral("customer_name"), le_customer_name->text());
    put_text(QStringLiteral("customer_address"), norm_text(le_customer_address->text()));
    put_text(QStringLiteral("customer_postal_address"), norm_text(le_customer_post_address->text()));
    put_text(QStringLiteral("organizer_name"), le_organizer_name->text());
    put_text(QStringLiteral("organizer_address"), norm_text(le_organizer_address->text()));
    // The same address goes out under two keys, so both have to be kept in step.
    const QString organizer_post = norm_text(le_organizer_post_address->text());
    put_text(QStringLiteral("organizer_postal_address"), organizer_post);
    put_text(QStringLiteral("organizer_post_address"), organizer_post);
    put_text(QStringLiteral("platform"), le_platform->text());
    put_text(QStringLiteral("nmck"), le_nmck->text());
    put_text(QStringLiteral("bid_security"), le_bid_security->text());
    // This amount is sent as a Decimal, unlike the other two sums, which stay text. Spaces are
    // removed and commas become points: "1 250 000,50" is parsed as "1250000.50".
    if (const QString security = le_contract_security->text(); !is_blank_or_dash(security)) {
        QString number;
        for (const QChar c : security) {
            if (!c.isSpace())
                number += c == QLatin1Char(',') ? QLatin1Char('.') : c;
        }
        // Text that does not parse as a number adds no entry here.
        if (const auto amount = Decimal::parse(number))
            data.insert(QStringLiteral("contract_security"), QVariant::fromValue(*amount));
    }
    put_text(QStringLiteral("tender_type"), tender_type_text);
    return data;
}

// --- acceptance ---------------------------------------------------------------------

void CreateProjectDialog::accept()
{
    // Replaces the default OK handling: the form closes only where accept_checked calls
    // QDialog::accept or QDialog::reject, and every other return leaves it open with the input
    // kept.
    VY_UI_GUARD(CreateProjectDialog, [&] { accept_checked(); });
}

void CreateProjectDialog::accept_checked()
{
    const std::optional<QVariantMap> data = get_data();
    if (!data)
        return;
    const QString number = data->value(QStringLiteral("number")).toString().trimmed();
    // Tested before the store is asked, since without a number there is nothing to look up.
    if (number.isEmpty()) {
        show_box(this, QMessageBox::Warning, kErrorTitle, kEnterNumberText);
        le_number->setStyleSheet(kRedBorder);
        le_number->setFocus();
        return;
    }
    // The type is demanded only for a new project; an edited one may be saved without it.
    if (!_is_edit) {
        QString type = data->value(QStringLiteral("tender_type")).toString().trimmed();
        // assemble_data leaves out a blank type or a lone dash, so the box is read again to have
        // the actual text for the test below.
        if (type.isEmpty())
            type = cb_tender_type->currentText().trimmed();
        if (type.isEmpty() || type == kEmptyDateText || type == QStringLiteral("Не выбран")) {
            show_box(this, QMessageBox::Warning, kErrorTitle, QStringLiteral("Укажите тип торгов."));
            cb_tender_type->setFocus();
            return;
        }
    }
    ProjectModel *store = find_store();
    // No store does not block saving: the form is accepted and only the duplicate check is
    // dropped.
    if (!store) {
        VY_LOG_WARNING("Project form: no project store found, duplicate check skipped");
        QDialog::accept();
        return;
    }
    std::optional<Project> existing;
    try {
        existing = store->get_project_by_number(number);
    } catch (const std::exception &e) {
        // A failed look-up is not taken as "no duplicate"; the form stays open so that the user
        // can try again.
        VY_LOG_ERROR("Project form: number look-up failed for {}: {}", number, e.what());
        show_box(this, QMessageBox::Warning, kErrorTitle,
            QStringLiteral("Не удалось проверить наличие проекта. Повторите попытку позже."));
        return;
    }
    // For a new project any match is a duplicate. Both answers close the form as rejected, and a
    // yes first passes the existing project to the host.
    if (!_is_edit) {
        if (!existing) {
            QDialog::accept();
            return;
        }
        if (ask_yes_no(this, QStringLiteral("Проект уже существует"),
                QStringLiteral("Проект с этим номером уже создан. Открыть для редактирования?")))
            hand_over(*existing);
        QDialog::reject();
        return;
    }
    // A match with the project's own id is the project itself: editing 7 and finding 7 is
    // accepted, finding 9 asks the user. An id of 0 on either side cannot be compared and does not
    // count as taken.
    const bool taken_by_other = existing && existing->id != 0 && _proj->id != 0 && existing->id != _proj->id;
    if (!taken_by_other) {
        QDialog::accept();
        return;
    }
    // Unlike for a new project, a no keeps the form open, so the user can change the number
    // without losing the other edits.
    if (ask_yes_no(this, QStringLiteral("Номер уже занят"),
            QStringLiteral("Указанный номер принадлежит другому проекту. Открыть его для редактирования?"))) {
        hand_over(*existing);
        QDialog::reject();
    }
}

ProjectFormHost *CreateProjectDialog::host() const
{
    // Gives null both for a missing parent and for one that is not a form host; the callers test
    // for it.
    return dynamic_cast<ProjectFormHost *>(parentWidget());
}

// The host's own store is preferred to the one in the context. The result may be null, which
// accept_checked handles.
ProjectModel *CreateProjectDialog::find_store() const
{
    if (ProjectFormHost *h = host()) {
        if (ProjectModel *own = h->project_model())
            return own;
    }
    return m_context ? m_context->projects.get() : nullptr;
}

void CreateProjectDialog::hand_over(const Project &existing)
{
    ProjectFormHost *h = host();
    if (!h) {
        VY_LOG_WARNING("Project form: the parent cannot open project {} for editing", existing.id);
        return;
    }
    // A failure to open the other project is logged and not passed on, so the caller still closes
    // this form.
    try {
        h->_edit_project(existing);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Project form: opening project {} for editing failed: {}", existing.id, e.what());
    }
}

void CreateProjectDialog::closeEvent(QCloseEvent *event)
{
    // For a visible dialog, QDialog::closeEvent goes on to reject and so to done, where abandon is
    // called a second time.
    m_autofill->abandon();
    QDialog::closeEvent(event);
}

void CreateProjectDialog::done(int result)
{
    // A closed form takes no late answer.
    m_autofill->abandon();
    QDialog::done(result);
}

// --- autofill -------------------------------------------------------------------------

void CreateProjectDialog::set_data_source(const std::optional<QString> &state)
{
    _data_source = state;
    // Only these two sources are remembered. After a failed request the label can then return to
    // where the form's present data came from, rather than to the manual, error or empty state.
    if (state == SOURCE_EIS_SOAP || state == SOURCE_LEGACY_PARSER)
        _last_autofill_source = state;
    _lbl_source->setText(data_source_text(state));
}

void CreateProjectDialog::show_request_label()
{
    // While a request runs there is no current source; the last autofill source is kept for the
    // case that it fails.
    _data_source.reset();
    _lbl_source->setText(DATA_SOURCE_REQUEST_TEXT);
}

bool CreateProjectDialog::is_online() const
{
    try {
        return get_edition_services()->check_connectivity();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Connectivity check failed: {}", e.what());
        // A check that throws counts as offline, so the button is disabled rather than the error
        // reaching the form.
        return false;
    }
}

// Looks the manager up once for the life of the form. A failure is remembered too, so later calls
// return null without asking again.
AuthManager *CreateProjectDialog::session_manager()
{
    if (!m_session_looked_up) {
        m_session_looked_up = true;
        try {
            m_session = &get_edition_services()->get_auth_manager();
        } catch (const std::exception &e) {
            VY_LOG_INFO("Autofill: no session manager ({})", e.what());
            m_session = nullptr;
        }
    }
    return m_session;
}

void CreateProjectDialog::update_autofill_button()
{
    const bool online = is_online();
    btn_autofill->setToolTip(online ? kOnlineTooltip : kOfflineTooltip);
    // A blank number does not disable the button; that is checked on the click, where the user can
    // be told about it.
    btn_autofill->setEnabled(online && !manual_checkbox->isChecked() && !m_autofill->in_flight());
}

void CreateProjectDialog::_on_autofill_clicked()
{
    VY_UI_GUARD(CreateProjectDialog, [&] {
        // The button's state dates from its last update, so the connection is checked again. The
        // checks run from what the user cannot influence here to what can be corrected in the
        // form.
        if (!is_online()) {
            show_box(this, QMessageBox::Information, QStringLiteral("Недоступно в офлайн-режиме"), kSingleOnlyText);
            update_autofill_button();
            return;
        }
        if (!session_manager()) {
            show_box(this, QMessageBox::Information, QStringLiteral("Недоступно"), kSingleOnlyText);
            update_autofill_button();
            return;
        }
        if (manual_checkbox->isChecked()) {
            show_box(this, QMessageBox::Information, QStringLiteral("Инфо"),
                QStringLiteral("Для автозаполнения отключите \"Ввести вручную\"."));
            return;
        }
        if (le_number->text().trimmed().isEmpty()) {
            show_box(this, QMessageBox::Warning, kErrorTitle, kEnterNumberText);
            return;
        }
        btn_autofill->setEnabled(false);
        show_request_label();
        _start_autofill();
    });
}

void CreateProjectDialog::_start_autofill()
{
    VY_UI_GUARD(CreateProjectDialog, [&] {
        // A request already under way is not doubled; only its timer starts again.
        if (m_autofill->in_flight()) {
            m_autofill->restart_timer();
            return;
        }
        if (!is_online()) {
            VY_LOG_INFO("Парсер недоступен: приложение офлайн");
            update_autofill_button();
            return;
        }
        show_request_label();
        btn_autofill->setEnabled(false);
        // Begins before the client is known, so the branch without a client has to call abandon to
        // undo it.
        m_autofill->begin();
        std::shared_ptr<BackendClient> client;
        if (AuthManager *session = session_manager()) {
            try {
                client = session->backend_client();
            } catch (const std::exception &e) {
                VY_LOG_WARNING("Autofill: no backend client ({})", e.what());
            }
        }
        // Reached in three ways: no session manager, an exception while getting the client, or a
        // null client.
        if (!client) {
            m_autofill->abandon();
            update_autofill_button();
            // The request label must not stay up for a request never sent.
            set_data_source(_last_autofill_source ? _last_autofill_source : std::optional(SOURCE_ERROR));
            show_box(this, QMessageBox::Information, QStringLiteral("Недоступно"), kSingleOnlyText);
            return;
        }
        // Returns without a result; the outcome arrives through the signals bound in
        // connect_signals.
        m_autofill->submit(std::move(client), le_number->text().trimmed());
    });
}

void CreateProjectDialog::on_autofill_answer(const nlohmann::ordered_json &json)
{
    VY_UI_GUARD(CreateProjectDialog, [&] {
        const AutofillAnswer answer = read_autofill_answer(json);
        // Stored before the project test, so an answer without a project also replaces the payload
        // that assemble_data puts into the map.
        _last_payload = answer.last_payload();
        if (!answer.provider_errors.isEmpty())
            VY_LOG_WARNING("Parser provider errors: {}", answer.provider_errors.join(QStringLiteral("; ")));
        if (!answer.warnings.isEmpty())
            VY_LOG_INFO("Parser warnings: {}", answer.warnings.join(QStringLiteral("; ")));
        write_parser_debug_copy(answer.raw, m_autofill->purchase_number());
        // Without a project no field is changed; only the label turns to the error state.
        if (!answer.has_project()) {
            set_data_source(SOURCE_ERROR);
            return;
        }
        set_data_source(source_for_parser_used(answer.parser_used));
        lay_answer_onto_form(answer);
    });
}

// Writes the answer into the editors. Text fields are overwritten even with empty text, while a
// date or type the answer lacks leaves the present value standing.
void CreateProjectDialog::lay_answer_onto_form(const AutofillAnswer &answer)
{
    try {
        const AutofillFill fill = map_autofill_project(answer.project);
        le_name->setText(fill.name);
        if (fill.tender_type)
            cb_tender_type->setCurrentText(*fill.tender_type);
        if (fill.quotation_request)
            set_date_or_default(dt_tender, QDate::currentDate()); // the form sends no tender date for it
        else if (fill.tender_date)
            set_date_or_default(dt_tender, *fill.tender_date);
        if (fill.results_datetime)
            set_date_or_default(dt_results, *fill.results_datetime);
        le_number->setText(fill.number);
        le_inn->setText(fill.inn);
        if (fill.publication_date)
            set_date_or_default(dt_publication, *fill.publication_date);
        // The changed signal updates the deadline, so it needs no line of its own here.
        if (fill.submission_end)
            set_date_or_default(dt_submission_end, *fill.submission_end);
        le_customer_name->setText(fill.customer_name);
        le_customer_address->setText(fill.customer_address);
        le_customer_post_address->setText(fill.customer_postal_address);
        le_organizer_name->setText(fill.organizer_name);
        le_organizer_address->setText(fill.organizer_address);
        le_organizer_post_address->setText(fill.organizer_postal_address);
        le_platform->setText(fill.platform);
        le_city->setText(fill.city);
        le_nmck->setText(fill.nmck);
        le_bid_security->setText(fill.bid_security);
        le_contract_security->setText(fill.contract_security);
        // Assigned after the fields: if one of the steps above throws, the extras of the previous
        // answer remain, along with the fields already written.
        _parsed_extras = fill.extras;
        // Needed again after loading, because each setText above has moved its cursor to the end.
        show_text_starts();
        if (const QStringList missing = missing_autofill_fields(fill); !missing.isEmpty())
            VY_LOG_WARNING("Parser -> GUI mapping incomplete. Missing UI fields: {}. Source keys: {}",
                missing.join(QStringLiteral(", ")), fill.source_keys.join(QStringLiteral(", ")));
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("Failed to lay the parser answer onto the form: {}", log::describe_exception(e));
    }
}

// Tells the user first and then restores the label and the field lock. The fields keep their
// content, so a failed request costs no data.
void CreateProjectDialog::on_autofill_failure(const TaskError &error)
{
    VY_UI_GUARD(CreateProjectDialog, [&] {
        VY_LOG_WARNING("Парсер вернул ошибку: {}", error.message);
        const AutofillFailure failure = describe_autofill_failure(error.exception, error.message);
        show_failure(failure);
        set_data_source(_last_autofill_source ? _last_autofill_source : std::optional(SOURCE_ERROR));
        apply_field_lock(manual_checkbox->isChecked());
    });
}

void CreateProjectDialog::show_failure(const AutofillFailure &failure)
{
    show_box(this, failure.warning ? QMessageBox::Warning : QMessageBox::Information, failure.title, failure.text);
    // Only a refused session goes further: the user is signed out and offered the sign-in dialog.
    // Other failures end with the message.
    if (failure.kind != AutofillFailure::Kind::Auth)
        return;
    if (AuthManager *session = session_manager()) {
        try {
            session->logout();
        } catch (const std::exception &e) {
            // A failed sign-out is only logged, so the sign-in dialog below opens all the same.
            VY_LOG_ERROR("Sign-out after a refused session failed: {}", e.what());
        }
    }
    open_sign_in_dialog(this);
}

// Shows no message box, and unlike on_autofill_failure it sets the error label even if an earlier
// autofill succeeded.
void CreateProjectDialog::on_autofill_timed_out()
{
    VY_UI_GUARD(CreateProjectDialog, [&] {
        update_autofill_button();
        set_data_source(SOURCE_ERROR);
        apply_field_lock(manual_checkbox->isChecked());
    });
}

} // namespace vy
