/*
 * Shows the full specification grid in a dialog, keeps its columns fitted to the viewport and
 * stops edits once the working database has changed. An edit travels from the view to the model,
 * which asks may_write before it opens a session. The fitter takes its layout from the model set
 * on the view, so the model must be set before the first fit, and it runs again on each resize of
 * the dialog. Model, view and fitter are freed through their Qt parents.
 */
#include "modules/contracts/view/contract_spec_window.h"

#include "modules/ui/workspace_changed.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace vy {

void configure_spec_grid_view(QTableView *view)
{
    view->setAlternatingRowColors(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(
        QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    view->verticalHeader()->setVisible(false);
    // A stretched last section would take the spare width that SpecGridFitter gives to the name
    // column.
    view->horizontalHeader()->setStretchLastSection(false);
    view->setSortingEnabled(false);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideRight);
    // Without this scroll bar, columns past the right edge cannot be scrolled to with it, so the
    // widths have to fit; fitting_viewport_width gives the width needed for that.
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Being a child of the view, the fitter is destroyed with it and m_view does not outlive its
// target.
SpecGridFitter::SpecGridFitter(QTableView *view)
    : QObject(view)
    , m_view(view)
{
}

QStringList SpecGridFitter::layout_columns() const
{
    // With no model, or one of another type, the full layout is assumed.
    if (const auto *model = qobject_cast<const ContractSpecTableModel *>(m_view->model()))
        return model->columns();
    return SPEC_COLUMNS_FULL;
}

QHash<QString, int> SpecGridFitter::layout_widths() const
{
    if (const auto *model = qobject_cast<const ContractSpecTableModel *>(m_view->model()))
        return model->fixed_widths();
    return SPEC_FIXED_WIDTHS_FULL;
}

// resizeSection emits sectionResized before it returns, so the flag marks that signal as the
// fitter's own and on_section_resized ignores it.
void SpecGridFitter::resize_own(int column, int width)
{
    m_sizing = true;
    m_view->horizontalHeader()->resizeSection(column, width);
    m_sizing = false;
}

int SpecGridFitter::fixed_columns_width() const
{
    const QHash<QString, int> widths = layout_widths();
    int sum = 0;
    for (const QString &key : layout_columns())
        sum += widths.value(key, 0);
    return sum;
}

int SpecGridFitter::fitting_viewport_width() const
{
    return fixed_columns_width() + SPEC_NAME_MIN_WIDTH + SPEC_VIEWPORT_RESERVE;
}

void SpecGridFitter::fit()
{
    QHeaderView *header = m_view->horizontalHeader();
    // Connected once only: fit() runs on every resize, and repeated connections would call the
    // slot several times per change.
    if (!m_connected) {
        connect(header, &QHeaderView::sectionResized, this, &SpecGridFitter::on_section_resized);
        m_connected = true;
    }
    header->setMinimumSectionSize(24);
    header->setSectionResizeMode(QHeaderView::Interactive);

    const QStringList columns = layout_columns();
    const QHash<QString, int> widths = layout_widths();
    // The name column takes what the others leave: at a viewport of 1200 the full layout's 665
    // fixed pixels leave 535, less the reserve, but never under the minimum.
    const int name_width
        = std::max(SPEC_NAME_MIN_WIDTH, m_view->viewport()->width() - fixed_columns_width() - SPEC_VIEWPORT_RESERVE);
    const int name_column = int(columns.indexOf(spec_columns::NAME));

    // The first pass sizes every column, later ones the name column alone, so widths the user has
    // set are kept.
    if (!m_initialized) {
        for (int c = 0; c < columns.size(); ++c) {
            if (c == name_column)
                resize_own(c, name_width);
            else if (widths.contains(columns.at(c)))
                resize_own(c, widths.value(columns.at(c)));
        }
        m_initialized = true;
        return;
    }
    if (!m_user_resized && name_column >= 0)
        resize_own(name_column, name_width);
}

void SpecGridFitter::on_section_resized(int logical, int, int new_size)
{
    if (m_sizing)
        return;
    // Any resize not made through resize_own counts as the user's, and from then on fit() leaves
    // the name column alone too. Other columns are pulled back to the cap at once.
    m_user_resized = true;
    const QStringList columns = layout_columns();
    if (columns.value(logical) != spec_columns::NAME && new_size > SPEC_TINY_MAX_WIDTH)
        resize_own(logical, SPEC_TINY_MAX_WIDTH);
}

// For an available area of 1600×1000 at the origin this gives 1200×700 at (200, 150). The inner
// max keeps the upper bound from falling below the lower one, which std::clamp requires.
QRect spec_window_geometry(const QRect &available)
{
    const int width = static_cast<int>(available.width() * 0.75);
    const int height = static_cast<int>(available.height() * 0.70);
    QRect rect(0, 0, width, height);
    rect.moveCenter(available.center());
    rect.moveLeft(std::clamp(rect.left(), available.left(), std::max(available.left(), available.right() - width + 1)));
    rect.moveTop(std::clamp(rect.top(), available.top(), std::max(available.top(), available.bottom() - height + 1)));
    return rect;
}

ContractSpecWindow::ContractSpecWindow(std::optional<db::SessionFactory> factory, ContractSpecLines lines,
    SpecUserContextProvider user_context, WorkspaceToken workspace, QWidget *page)
    : QDialog(page)
    , m_page(page)
    , m_workspace(std::move(workspace))
{
    setObjectName(QStringLiteral("contractSpecWindow"));
    setWindowTitle(QStringLiteral("Спецификация контракта"));
    ContractSpecTableOptions full;
    full.allow_shipped_edit = true;
    // Capturing this is sound because the model is a child of the dialog.
    full.write_guard = [this](const QString &typed) { return may_write(typed); };
    m_model = new ContractSpecTableModel(
        std::move(factory), std::move(lines), std::move(user_context), std::move(full), this);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("specWindowGrid"));
    configure_spec_grid_view(m_view);
    m_view->setModel(m_model);
    m_fitter = new SpecGridFitter(m_view);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    m_fitter->fit();
    // The viewport has no final width during construction, so the name column is fitted again once
    // the event loop runs.
    QTimer::singleShot(0, this, [this] { m_fitter->fit(); });
}

bool ContractSpecWindow::may_write(const QString &typed)
{
    if (m_workspace.is_current())
        return true;
    // Told once the editor has closed: a box inside its commit would take the
    // editor's focus, and the lost focus would commit the edit again.
    if (!m_refusal_pending) {
        // Stays set, so further refused edits do not queue a second warning. The text is captured
        // by value because the timer fires after this call has returned.
        m_refusal_pending = true;
        QTimer::singleShot(0, this, [this, typed] {
            warn_workspace_changed(this,
                QStringLiteral("Пока спецификация была открыта, сменилась рабочая база данных. Изменение не "
                               "сохранено. Введённое значение — в подробностях."),
                typed);
            reject();
        });
    }
    return false;
}

void ContractSpecWindow::showEvent(QShowEvent *event)
{
    // Placed on the first show only, so a later show keeps the size and position the user chose.
    if (!m_placed) {
        m_placed = true;
        QScreen *screen = m_page ? m_page->screen() : nullptr;
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            setGeometry(spec_window_geometry(screen->availableGeometry()));
    }
    QDialog::showEvent(event);
}

void ContractSpecWindow::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    m_fitter->fit();
}

} // namespace vy
