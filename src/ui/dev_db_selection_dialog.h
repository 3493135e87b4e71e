#pragma once

// Picks one of the developer databases uploaded to the backend.

#include "modules/core/dev_db_sync.h"

#include <QDialog>
#include <QList>
#include <QMetaType>
#include <optional>

class QListWidget;

namespace vy {

class DevDbSelectionDialog : public QDialog {
    Q_OBJECT

public:
    DevDbSelectionDialog(const QList<DevDbEntry> &records, QWidget *parent = nullptr);

    // The record of the current row; nothing when no row is current.
    std::optional<DevDbEntry> selected_record() const;

    QListWidget *list() const { return m_list; }

    // "<file> — <uploaded> — <size> байт", then " — <comment>" when the upload has one.
    static QString row_text(const DevDbEntry &record);

private:
    QListWidget *m_list = nullptr;
};

} // namespace vy

Q_DECLARE_METATYPE(vy::DevDbEntry)
