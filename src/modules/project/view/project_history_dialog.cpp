#include "modules/project/view/project_history_dialog.h"

#include "app/app_context_base.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <algorithm>

namespace vy {

namespace {

enum Column { TimeColumn, ActionColumn, DetailsColumn, UserColumn };

constexpr int kEventIdRole = Qt::UserRole + 1;

// The time cell orders by the event time (then by the event id, so events of
// one instant keep the order they were written in), never by its text; a
// cell without a time comes first in ascending order.
class TimeItem : public QTableWidgetItem {
public:
    TimeItem(const HistoryRow &row)
        : QTableWidgetItem(row.time_text)
    {
        setData(Qt::UserRole, row.time);
        setData(kEventIdRole, row.event_id);
    }

    bool operator<(const QTableWidgetItem &other) const override
    {
        const QDateTime mine = data(Qt::UserRole).toDateTime();
        const QDateTime theirs = other.data(Qt::UserRole).toDateTime();
        if (mine.isValid() != theirs.isValid())
            return !mine.isValid();
        if (mine.isValid() && mine != theirs)
            return mine < theirs;
        return data(kEventIdRole).toLongLong() < other.data(kEventIdRole).toLongLong();
    }
};

QTableWidgetItem *text_item(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

ProjectHistoryDialog::ProjectHistoryDialog(QWidget *parent, AppContextBase *ctx, const Project &project)
    : QDialog(parent)
    , m_project(project)
{
    setObjectName(QStringLiteral("projectHistoryDialog"));
    setWindowTitle(QStringLiteral("История проекта ") + m_project.number);
    resize(840, 420);

    m_table = new QTableWidget(this);
    m_table->setObjectName(QStringLiteral("historyTable"));
    m_table->setColumnCount(int(column_titles().size()));
    m_table->setHorizontalHeaderLabels(column_titles());
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setAlternatingRowColors(true);
    // One line per event; a cell narrower than its text ends in "…" and
    // the details cell shows the whole text as tool tip.
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_table->horizontalHeader()->setStretchLastSection(true);

    auto *close = new QPushButton(QStringLiteral("Закрыть"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto *root = new QVBoxLayout(this);
    root->addWidget(m_table, 1);
    root->addLayout(buttons);

    const std::optional<db::SessionFactory> factory
        = ctx ? ctx->workspace_session_factory : std::optional<db::SessionFactory>();
    m_rows = load_history_rows(factory, m_project.id > 0 ? std::optional<qint64>(m_project.id) : std::nullopt);
    fill_table();
}

const QStringList &ProjectHistoryDialog::column_titles()
{
    static const QStringList titles { QStringLiteral("Дата / время"), QStringLiteral("Действие"),
        QStringLiteral("Подробности"), QStringLiteral("Пользователь") };
    return titles;
}

void ProjectHistoryDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_columns_fitted) {
        m_columns_fitted = true;
        fit_columns();
    }
}

// Every column takes its content's width once the table has its size, the
// last one stretched. Details of up to 120 characters may be wider than the
// room the others leave; that column then gives way (its cells keep the
// whole text as tool tip), so the user column stays in view.
void ProjectHistoryDialog::fit_columns()
{
    constexpr int kMinDetailsWidth = 160;
    QHeaderView *header = m_table->horizontalHeader();
    header->setStretchLastSection(false);
    m_table->resizeColumnsToContents();
    const int others
        = header->sectionSize(TimeColumn) + header->sectionSize(ActionColumn) + header->sectionSize(UserColumn);
    const int room = m_table->viewport()->width() - others;
    if (header->sectionSize(DetailsColumn) > room)
        header->resizeSection(DetailsColumn, std::max(kMinDetailsWidth, room));
    header->setStretchLastSection(true);
}

void ProjectHistoryDialog::fill_table()
{
    m_table->setSortingEnabled(false);
    m_table->setRowCount(int(m_rows.size()));
    for (int r = 0; r < m_rows.size(); ++r) {
        const HistoryRow &row = m_rows.at(r);
        auto *time = new TimeItem(row);
        time->setFlags(time->flags() & ~Qt::ItemIsEditable);
        m_table->setItem(r, TimeColumn, time);
        m_table->setItem(r, ActionColumn, text_item(row.action));
        QTableWidgetItem *details = text_item(row.details);
        details->setToolTip(row.details_full);
        m_table->setItem(r, DetailsColumn, details);
        m_table->setItem(r, UserColumn, text_item(row.user));
    }
    m_table->setSortingEnabled(true);
    m_table->sortItems(TimeColumn, Qt::DescendingOrder);
}

} // namespace vy
