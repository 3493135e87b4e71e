/*
 * Builds a read-only window of a project's fields and carries an edit from the opened form to a
 * saved record. The window is laid out once in its constructor: the value width is fixed first,
 * then each group turns its fields into text and each text into a label that wraps, links or
 * elides. The edit looks for a store through the starting widget and the application context, both
 * before the form opens and after it closes, because the form's modal loop lets either change
 * meanwhile. A workspace token taken before the form decides whether the typed values may still be
 * written. Every edit entry ends in the same outcome value, and the boolean ones reduce it to
 * saved or not.
 */
#include "modules/project/view/project_info_dialog.h"

#include "app/app_context_base.h"
#include "app/workspace_token.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/ui/workspace_changed.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/field_registry.h"
#include "modules/project/view/project_edit_host.h"
#include "modules/project/view/project_form_host.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/ui/host_window.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace vy {

namespace {

// Title and object name are UTF-8 literals, converted with fromUtf8 where a group box is built;
// the fields appear in the box in list order.
struct Group {
    const char *title;
    const char *object_name;
    QStringList fields;
};

// Built on the first call and kept. The dialog's constructor takes the entries by index 0, 1 and 2
// and gives each a fixed place, so the order and the number of groups are part of the layout.
const QList<Group> &groups()
{
    static const QList<Group> all {
        { "Номера / Даты / Время", "groupNumbersDates",
            { QStringLiteral("number"), QStringLiteral("publication_date"), QStringLiteral("start_date"),
                QStringLiteral("submission_end"), QStringLiteral("application_deadline"), QStringLiteral("tender_date"),
                QStringLiteral("results_datetime"), QStringLiteral("contract_deadline"),
                QStringLiteral("application_submitted"), QStringLiteral("tender_type") } },
        { "Суммы", "groupAmounts",
            { QStringLiteral("nmck"), QStringLiteral("bid_security"), QStringLiteral("contract_security") } },
        { "Наименования и адреса", "groupNamesAddresses",
            { QStringLiteral("inn"), QStringLiteral("name"), QStringLiteral("city"), QStringLiteral("customer_name"),
                QStringLiteral("customer_address"), QStringLiteral("customer_postal_address"),
                QStringLiteral("organizer_name"), QStringLiteral("organizer_address"),
                QStringLiteral("organizer_post_address"), QStringLiteral("platform") } },
    };
    return all;
}

// The value as rich text with its web addresses as links, or nothing when it
// holds none (the label then shows it as plain text).
std::optional<QString> linked_html(const QString &text)
{
    // An address runs up to whitespace, an angle bracket, a double quote or a guillemet, so one
    // quoted in «» becomes a link without its quotes.
    static const QRegularExpression address(QStringLiteral("https?://[^\\s<>\"«»]+"));
    QRegularExpressionMatchIterator it = address.globalMatch(text);
    if (!it.hasNext())
        return std::nullopt;
    // Matching runs on the raw text and each piece is escaped on its own. Escaping the whole text
    // first would put entities into it and shift what the pattern sees; not escaping would let a
    // "<" in a value act as markup.
    QString html;
    qsizetype at = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        html += text.mid(at, m.capturedStart() - at).toHtmlEscaped();
        const QString url = m.captured().toHtmlEscaped();
        // A single arg call fills both markers, so percent signs within the address are not read
        // as further markers.
        html += QStringLiteral("<a href=\"%1\">%1</a>").arg(url);
        at = m.capturedEnd();
    }
    html += text.mid(at).toHtmlEscaped();
    // Line breaks are replaced after the escaping, which would otherwise turn the tags into
    // visible text. No tag can land inside a link, since an address stops at whitespace.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

// Prefers the screen the parent is on, then the primary one. With neither the result is empty, and
// dialog_width falls back to its fixed default.
std::optional<int> available_screen_width(const QWidget *parent)
{
    QScreen *screen = parent ? parent->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return screen->availableGeometry().width();
}

// Key of the dynamic property that build_value writes and full_text reads. It is needed because
// the text of an elided or linked label is not the value itself.
const char *kFullTextProperty = "vyFullText";

// A long value on one line, cut at the right end with an ellipsis to the
// width the label actually gets (at most the value width), so that the
// ellipsis always shows however narrow the column turns out.
class ElidedValueLabel : public QLabel {
public:
    // Each carriage return and line feed becomes a space, so the label stays on one line, while
    // the tool tip keeps the original breaks. The text is first fitted to the maximum width, then
    // again on every resize.
    ElidedValueLabel(const QString &text, int max_width, QWidget *parent)
        : QLabel(parent)
        , m_line(
              QString(text).replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' ')))
        , m_max_width(max_width)
    {
        setWordWrap(false);
        setTextFormat(Qt::PlainText);
        // The layout gives the width; the text's own width must not widen it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMaximumWidth(max_width);
        setToolTip(text);
        refit(max_width);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        refit(std::min(m_max_width, contentsRect().width()));
    }

private:
    // Elides from the stored line and not from the text on show, so a label that grows wider gets
    // its words back. Unchanged text is not set again, which spares a needless layout update
    // during a resize.
    void refit(int width)
    {
        const QString shown = fontMetrics().elidedText(m_line, Qt::ElideRight, std::max(0, width));
        if (shown != text())
            setText(shown);
    }

    QString m_line;
    int m_max_width;
};

// Where an edit started from the widget writes: the page's own store, else
// the context's, else a store on the page's own session factory.
struct EditTarget {
    // Not owned: it points at the page's or the context's store. The factory below counts only
    // while this is null.
    ProjectModel *store = nullptr;
    std::optional<db::SessionFactory> own_factory;

    std::optional<db::SessionFactory> factory() const
    {
        if (store)
            return store->session_factory();
        return own_factory;
    }
};

// The first source that answers wins. A form host without a store of its own falls through to the
// context, and a null widget or context just fails its tests, so the result may hold neither store
// nor factory.
EditTarget edit_target(QWidget *widget, AppContextBase *context)
{
    if (auto *host = dynamic_cast<ProjectFormHost *>(widget)) {
        if (ProjectModel *store = host->project_model())
            return { store, std::nullopt };
    }
    if (context && context->projects)
        return { context->projects.get(), std::nullopt };
    if (auto *holder = dynamic_cast<SessionFactoryHolder *>(widget))
        return { nullptr, holder->own_session_factory() };
    return {};
}

// The workspace the edit starts on, asked again when the form is accepted.
WorkspaceToken edit_workspace(QWidget *widget, AppContextBase *context)
{
    // The token's callback may run after the widget or the context is gone, so it holds guarded
    // pointers. A dead widget yields no factory; a dead context is passed on as null, which
    // edit_target accepts.
    QPointer<QWidget> guarded_widget(widget);
    QPointer<AppContextBase> guarded_context(context);
    return WorkspaceToken(edit_target(widget, context).factory(),
        [guarded_widget, guarded_context]() -> std::optional<db::SessionFactory> {
            if (!guarded_widget)
                return std::nullopt;
            return edit_target(guarded_widget.data(), guarded_context.data()).factory();
        });
}

// Runs in a strict order: hide the tool tip, offer the edit to the parent's editor, take the
// workspace token, run the form, find the store again, check the token, write.
ProjectEditOutcome edit_project(QWidget *widget, const Project &project)
{
    if (auto *hider = dynamic_cast<TooltipHider *>(widget))
        hider->hide_tooltip();
    // The interface is looked for on the widget's parent, not on the widget itself. Once the
    // parent's editor is found, nothing below runs: no form is opened here and no token is taken.
    if (widget) {
        if (auto *editor = dynamic_cast<ProjectFormHost *>(widget->parent()))
            return editor->_edit_project(project).value_or(true) ? ProjectEditOutcome::Saved
                                                                 : ProjectEditOutcome::Cancelled;
    }

    AppContextBase *context = find_host_context(widget);
    // The form may outlive the workspace it was opened on (its own sign-out
    // on an expired session, a switch of user, an organisation binding); the
    // project's id means another project in another database.
    const WorkspaceToken workspace = edit_workspace(widget, context);
    std::optional<QDate> default_date;
    // Only a valid start date is passed on; otherwise the form gets no default date.
    if (project.start_date && project.start_date->isValid())
        default_date = project.start_date;
    CreateProjectDialog form(widget, project, default_date, context);
    if (form.exec() != QDialog::Accepted)
        return ProjectEditOutcome::Cancelled;
    const std::optional<QVariantMap> values = form.get_data();
    if (!values)
        return ProjectEditOutcome::Failed;

    // Looked up afresh, not kept from before the form: exec runs an event loop in which the page
    // or context may have replaced its store, and an older pointer could be stale.
    const EditTarget target = edit_target(widget, context);
    ProjectModel *store = target.store;
    // Owns a store made just for this save. It is declared at function level so that it outlives
    // the update call that uses the raw pointer.
    std::unique_ptr<ProjectModel> own_store;
    if (!store && target.own_factory) {
        own_store = std::make_unique<ProjectModel>(*target.own_factory);
        store = own_store.get();
    }
    if (!store) {
        VY_LOG_WARNING("open_project_edit_dialog: project model unavailable; changes not saved");
        return ProjectEditOutcome::Failed;
    }
    // The check stands directly before the write. Past this point the project's id is taken to
    // mean the same record the form was opened on.
    if (!workspace.is_current()) {
        VY_LOG_WARNING(
            "open_project_edit_dialog: workspace changed while the form was open; project {} not saved", project.id);
        tell_workspace_changed(widget, QStringLiteral("Изменения проекта не сохранены."), *values);
        return ProjectEditOutcome::Discarded;
    }
    return store->update_project(project.id, *values) ? ProjectEditOutcome::Saved : ProjectEditOutcome::Failed;
}

// The form's values one per line, as the information window shows them, in
// its order; values of no known field are left out.
QString describe_values(const QVariantMap &values)
{
    // Walks the display order and not the map, whose keys are sorted by name, so the lines come
    // out in the window's order.
    QStringList lines;
    const QHash<QString, FieldSpec> &specs = SPEC_BY_NAME();
    for (const QString &field : DISPLAY_ORDER()) {
        const auto value = values.constFind(field);
        const auto spec = specs.constFind(field);
        if (value == values.cend() || spec == specs.cend())
            continue;
        // The value is formatted as the window would show it. If that gives only "-", the typed
        // text is used, so input that does not convert can still be read; a value that is blank or
        // "-" even then gets no line.
        QString text = value_to_str(field, spec->dtype, normalize_value(spec->dtype, value.value()));
        if (text == QLatin1String("-"))
            text = value.value().toString().trimmed();
        if (text.isEmpty() || text == QLatin1String("-"))
            continue;
        lines << DISPLAY_LABELS().value(field, field + QLatin1Char(':')) + QLatin1Char(' ') + text;
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

ProjectInfoDialog::ProjectInfoDialog(QWidget *parent, const Project &project)
    : QDialog(parent)
    , m_project(project)
{
    setObjectName(QStringLiteral("projectInfoDialog"));
    setWindowTitle(QStringLiteral("Информация о проекте"));
    // The value width has to be set before any group is built, because build_value reads it. A
    // dialog of 820 gives value labels of at most 560.
    const int width = dialog_width(available_screen_width(parent));
    setFixedWidth(width);
    m_value_width = value_width(width);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 10);
    root->setSpacing(12);

    auto *status_row = new QHBoxLayout;
    auto *status_caption = new QLabel(QStringLiteral("Статус проекта:"), this);
    status_caption->setObjectName(QStringLiteral("statusCaption"));
    auto *status_value = new QLabel(get_project_status_label(m_project), this);
    status_value->setObjectName(QStringLiteral("statusValue"));
    status_value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    status_row->addWidget(status_caption);
    status_row->addWidget(status_value, 1);
    root->addLayout(status_row);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(12);
    const QList<Group> &all = groups();
    QWidget *dates = build_group(QString::fromUtf8(all[0].title), all[0].fields, QString::fromUtf8(all[0].object_name));
    QWidget *amounts
        = build_group(QString::fromUtf8(all[1].title), all[1].fields, QString::fromUtf8(all[1].object_name));
    QWidget *names = build_group(QString::fromUtf8(all[2].title), all[2].fields, QString::fromUtf8(all[2].object_name));
    // Dates sit above amounts in the left column, and names span both rows on the right. Only the
    // right column stretches, so spare width goes to the long names and addresses.
    grid->addWidget(dates, 0, 0, Qt::AlignTop);
    grid->addWidget(amounts, 1, 0, Qt::AlignTop);
    grid->addWidget(names, 0, 1, 2, 1);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    root->addLayout(grid);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto *edit = new QPushButton(QStringLiteral("Редактировать"), this);
    edit->setObjectName(QStringLiteral("editButton"));
    buttons->addWidget(ok);
    buttons->addWidget(edit);
    root->addLayout(buttons);

    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(edit, &QPushButton::clicked, this, [this] { on_edit_clicked(); });
}

int ProjectInfoDialog::dialog_width(std::optional<int> available_width)
{
    if (!available_width)
        return 820;
    const int w = *available_width;
    // The floor of 600 yields to the screen: 1920 gives 820, 800 gives 720, 640 gives 600, and 605
    // gives 595, because the width less 10 is then the smallest.
    return std::min({ 820, std::max(600, w - 80), w - 10 });
}

int ProjectInfoDialog::value_width(int dialog_width)
{
    // The 260 is left for the other parts of the window. At a dialog width of 600 the difference
    // is 340, so the minimum of 360 applies.
    return std::max(360, dialog_width - 260);
}

bool ProjectInfoDialog::is_long_value(const QString &text)
{
    // Counted in code points, so a character stored as a surrogate pair counts once. Exactly 500
    // characters, or exactly 30 words below, is still a short value.
    if (text.toUcs4().size() > 500)
        return true;
    // The Unicode option makes a no-break space separate words too. Empty parts are skipped, so
    // leading, trailing or repeated blanks add nothing to the count.
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return text.split(blanks, Qt::SkipEmptyParts).size() > 30;
}

QString ProjectInfoDialog::full_text(const QLabel *value)
{
    return value ? value->property(kFullTextProperty).toString() : QString();
}

// A field without a spec gets no row and no entry in the label map, so value_label returns null
// for it.
QWidget *ProjectInfoDialog::build_group(const QString &title, const QStringList &fields, const QString &object_name)
{
    auto *box = new QGroupBox(title, this);
    box->setObjectName(object_name);
    auto *form = new QFormLayout(box);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(6);
    form->setContentsMargins(10, 8, 10, 8);
    const QHash<QString, FieldSpec> &specs = SPEC_BY_NAME();
    for (const QString &field : fields) {
        const auto spec = specs.constFind(field);
        if (spec == specs.cend())
            continue;
        const QString label_text = DISPLAY_LABELS().value(field, field + QLatin1Char(':'));
        auto *label = new QLabel(label_text, box);
        label->setObjectName(QStringLiteral("label_") + field);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // The label is created with the dialog as parent; adding it to the form layout moves it
        // into the group box. The map only refers to it and does not own it.
        QLabel *value = build_value(value_to_str(field, spec->dtype, m_project.get(field)));
        value->setObjectName(QStringLiteral("value_") + field);
        form->addRow(label, value);
        m_values.insert(field, value);
    }
    return box;
}

QLabel *ProjectInfoDialog::build_value(const QString &text)
{
    const bool long_value = is_long_value(text);
    QLabel *value = long_value ? new ElidedValueLabel(text, m_value_width, this) : new QLabel(this);
    // Stores the value unshortened and without markup, for both kinds of label.
    value->setProperty(kFullTextProperty, text);
    value->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    value->setOpenExternalLinks(true);
    value->setMaximumWidth(m_value_width);
    value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The elided label has already set its text, format and tool tip. Going on would turn on
    // wrapping and put the full text back; it also means that addresses in a long value stay plain
    // text.
    if (long_value)
        return value;
    value->setWordWrap(true);
    if (const std::optional<QString> html = linked_html(text)) {
        value->setTextFormat(Qt::RichText);
        value->setText(*html);
    } else {
        // The format is set explicitly because a label left on automatic detection could render a
        // value that looks like markup as rich text.
        value->setTextFormat(Qt::PlainText);
        value->setText(text);
    }
    return value;
}

void ProjectInfoDialog::on_edit_clicked()
{
    VY_UI_GUARD(ProjectInfoDialog, [&] {
        // The edit starts from the window's parent, so the page's interfaces are the ones tested,
        // not this dialog's. The window closes only after a save, when its labels would be out of
        // date; after any other outcome it stays open.
        if (open_project_edit_dialog(parentWidget(), m_project))
            accept();
    });
}

void open_project_info_dialog(QWidget *parent, const Project &project, AppContextBase * /*app_context*/)
{
    ui_guard("open_project_info_dialog", [&] {
        ProjectInfoDialog dialog(parent, project);
        dialog.exec();
    });
}

void open_project_info_dialog(QWidget *parent, const QVariantMap &project, AppContextBase *app_context)
{
    ui_guard("open_project_info_dialog",
        [&] { open_project_info_dialog(parent, project_from_fields(project), app_context); });
}

void tell_workspace_changed(QWidget *parent, const QString &not_saved, const QVariantMap &values)
{
    warn_workspace_changed(parent,
        QStringLiteral("Пока форма была открыта, сменилась рабочая база данных. ") + not_saved
            + QStringLiteral(" Введённые значения — в подробностях."),
        describe_values(values));
}

ProjectEditOutcome run_project_edit(QWidget *widget, const Project &project)
{
    // A guarded call that ends without a result is counted as a failed edit, so callers get a
    // definite outcome.
    return ui_guard("open_project_edit_dialog", [&] { return edit_project(widget, project); })
        .value_or(ProjectEditOutcome::Failed);
}

bool open_project_edit_dialog(QWidget *widget, const Project &project)
{
    // Cancelled, failed and discarded edits all come back as false; callers that must tell them
    // apart use run_project_edit.
    return run_project_edit(widget, project) == ProjectEditOutcome::Saved;
}

bool open_project_edit_dialog(QWidget *widget, const QVariantMap &project)
{
    return run_project_edit(widget, project_from_fields(project)) == ProjectEditOutcome::Saved;
}

Project project_from_fields(const QVariantMap &fields)
{
    // Starts from a default record, so attributes missing from the dictionary keep their defaults.
    // A rejected entry is logged by key alone, without its value, and the rest are still copied.
    Project project;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (!project.set(it.key(), it.value()))
            VY_LOG_DEBUG("project_from_fields: {} left out", it.key());
    }
    return project;
}

} // namespace vy
