#pragma once

// The documents of one contract's execution as the registry lists them, and
// the six-column table over them in the execution documents dialog.

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace vy {

inline const QString EXEC_DOC_QUEUED = QStringLiteral("в очереди");
inline const QString EXEC_DOC_DOWNLOADING = QStringLiteral("скачивание");
inline const QString EXEC_DOC_DONE = QStringLiteral("готово");
inline const QString EXEC_DOC_UNAVAILABLE = QStringLiteral("недоступно");
inline const QString EXEC_DOC_FAILED = QStringLiteral("ошибка");
inline const QString EXEC_DOC_WRITE_FAILED = QStringLiteral("ошибка записи");

struct ExecutionDocRow {
    QString id;
    std::optional<QString> uid;
    std::optional<QString> download_url;
    bool available = false;
    QString title;
    std::optional<QString> category;
    std::optional<QString> published_at;
    std::optional<qint64> size_bytes;
    bool checked = false;
    QString status;

    // One entry of the answer's "documents"; none for anything but an object.
    static std::optional<ExecutionDocRow> from_json(const nlohmann::ordered_json &entry);
    // The address to fetch: download_url, else uid, else id; none when blank.
    std::optional<QString> address() const;
};

// The rows of an answer's "documents" list, in its order; entries that are
// not objects are passed over.
QList<ExecutionDocRow> execution_doc_rows(const nlohmann::ordered_json &answer);

// "—" for none or negative, "512 Б" below 1024, else one decimal with a point
// in КБ, МБ or ГБ ("1.5 КБ", "2048.0 ГБ").
QString format_doc_size(std::optional<qint64> bytes);

class ExecutionDocsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { CheckColumn = 0, CategoryColumn, TitleColumn, DateColumn, SizeColumn, StatusColumn, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void set_rows(QList<ExecutionDocRow> rows);
    const QList<ExecutionDocRow> &rows() const { return m_rows; }
    // Ticks or unticks every available row.
    void set_all_checked(bool checked);
    // Ticked and available, in table order.
    QList<ExecutionDocRow> checked_rows() const;
    // The first row with this id; false when there is none.
    bool set_status(const QString &doc_id, const QString &status);

private:
    QList<ExecutionDocRow> m_rows;
};

} // namespace vy
