#pragma once

// The specification grids of the contracts page: the view set-up they share,
// the fitting of their columns (the name column takes what the fixed columns
// leave, until the user resizes a column himself), and the specification
// window, where the full grid also takes the shipped quantities.

#include "app/workspace_token.h"
#include "modules/contracts/view/contract_spec_models.h"

#include <QDialog>
#include <QObject>
#include <QRect>

class QTableView;

namespace vy {

inline constexpr int SPEC_NAME_MIN_WIDTH = 140;
inline constexpr int SPEC_TINY_MAX_WIDTH = 120;
inline constexpr int SPEC_VIEWPORT_RESERVE = 12;

// Whole-row single selection, editing by double click, a click on the
// selected cell or the edit key, no row numbers, no sorting, no word wrap,
// texts elided at the right, no horizontal scroll bar.
void configure_spec_grid_view(QTableView *view);

// Fits one grid view's columns; owned by the view. Widths set here are the
// fitter's own; any other resize marks the view as resized by the user, for
// good, and a fixed column dragged wider than SPEC_TINY_MAX_WIDTH snaps back.
class SpecGridFitter : public QObject {
    Q_OBJECT
public:
    explicit SpecGridFitter(QTableView *view);

    void fit();
    // The narrowest viewport that shows every column whole at the widths
    // fit() gives them.
    int fitting_viewport_width() const;

    bool initialized() const { return m_initialized; }
    bool user_resized() const { return m_user_resized; }

private:
    void on_section_resized(int logical, int old_size, int new_size);
    QStringList layout_columns() const;
    QHash<QString, int> layout_widths() const;
    int fixed_columns_width() const;
    void resize_own(int column, int width);

    QTableView *m_view;
    bool m_initialized = false;
    bool m_user_resized = false;
    bool m_sizing = false;
    bool m_connected = false;
};

// Where the window opens: 75 % by 70 % of the available area, centred in it.
QRect spec_window_geometry(const QRect &available);

// The window over shared line records: the full layout, shipped quantities
// editable. The caller wires the statistics and the shipment callback. Edits
// are written only while `workspace` is current: after a switch the window
// refuses the edit, tells the user (the typed value in the details) and
// closes, since its lines are of the workspace left.
class ContractSpecWindow : public QDialog {
    Q_OBJECT
public:
    ContractSpecWindow(std::optional<db::SessionFactory> factory, ContractSpecLines lines,
        SpecUserContextProvider user_context, WorkspaceToken workspace, QWidget *page);

    QTableView *view() const { return m_view; }
    ContractSpecTableModel *model() const { return m_model; }
    SpecGridFitter *fitter() const { return m_fitter; }

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool may_write(const QString &typed);

    QWidget *m_page;
    WorkspaceToken m_workspace;
    bool m_refusal_pending = false;
    QTableView *m_view = nullptr;
    ContractSpecTableModel *m_model = nullptr;
    SpecGridFitter *m_fitter = nullptr;
    bool m_placed = false;
};

} // namespace vy
