#pragma once

// The purchase's technical specification ("ТЗ/ООЗ") viewer.

#include "modules/project/project_records.h"
#include "modules/project/tz_data.h"

#include <QDialog>
#include <QHash>
#include <QSet>
#include <memory>
#include <optional>

class QAbstractItemView;
class QLabel;
class QPushButton;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace vy {

class BackendClient;

// Safe mode: position cells are elided to SAFE_TEXT_WIDTH_PX. On unless
// VY_TZ_SAFE_UI is set to anything but "1"; read once.
bool SAFE_TZ_UI();
inline constexpr int SAFE_TEXT_WIDTH_PX = 800;
inline constexpr int MAX_REQUIREMENT_ROW_PX = 96;
inline constexpr int MAX_REQUIREMENTS_TABLE_HEIGHT_PX = 320;

// The lines that Ctrl+C puts on the clipboard for a view's selection: cells
// grouped by row (ordered by parent row, -1 for top level, then row), each
// line the display texts of the row's selected cells in column order joined by
// tabs. Empty when nothing is selected.
QString selected_cells_text(const QAbstractItemView *view);

class TZOOZViewerDialog : public QDialog {
    Q_OBJECT
public:
    enum Column { COL_NUMBER, COL_NAME, COL_CODES, COL_UNIT, COL_QUANTITY, COL_PRICE, COL_SUM, COLUMN_COUNT };

    // Loads at once. Without a client the process's backend client is used
    // (get_backend_client); when there is none, loading only warns.
    TZOOZViewerDialog(QWidget *parent, const Project &project, std::shared_ptr<BackendClient> backend_client = nullptr);
    ~TZOOZViewerDialog() override;

    // Fetches the answer again (synchronously) and refills the tree.
    void load();
    void show_json();
    void expand_all();
    void collapse_all();

    // The retained answer; nothing after an error.
    const std::optional<TzoozAnswer> &answer() const { return m_answer; }
    const nlohmann::ordered_json &positions() const { return m_positions; }
    // The text the JSON view shows.
    QString json_text() const;
    // The characteristics table under a top-level row, if any.
    QTableWidget *requirements_table(int position_row) const;

    void _update_requirements_table_height(QTableWidget *table);

    QLabel *number_label = nullptr;
    QPushButton *btn_refresh = nullptr;
    QPushButton *btn_show_json = nullptr;
    QPushButton *btn_expand_all = nullptr;
    QPushButton *btn_collapse_all = nullptr;
    QTreeWidget *tree = nullptr;
    QLabel *status_label = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void build_ui();
    void show_error(const QString &message);
    void fill_tree();
    void add_position(int number, const nlohmann::ordered_json &position);
    QTableWidget *build_requirements_table(const std::vector<RequirementRow> &rows);
    void schedule_height_update(QTableWidget *table);
    void update_expanded_heights();
    void enable_copy(QAbstractItemView *view);

    Project m_project;
    std::shared_ptr<BackendClient> m_client;
    std::optional<TzoozAnswer> m_answer;
    nlohmann::ordered_json m_positions = nlohmann::ordered_json::array();
    bool m_safe = true;
    QSet<QAbstractItemView *> m_copy_views;
    QHash<QTableWidget *, QTreeWidgetItem *> m_table_rows;
};

// Opens the viewer modally for the project's purchase number; in the local
// edition, or when the build has no backend client, only tells the user the
// feature is not available.
void open_tzooz_dialog(QWidget *parent, const Project &project);

} // namespace vy
