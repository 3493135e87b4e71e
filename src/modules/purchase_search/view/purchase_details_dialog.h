#pragma once

// The full card of one purchase: numbers, money, dates, organiser, lots and
// documents, with its web pages and a download of its documents into the
// tender folder.

#include "modules/purchase_search/purchase_search_values.h"

#include <QDialog>
#include <QMap>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace vy {

class PurchaseDetailsDialog : public QDialog {
    Q_OBJECT

public:
    explicit PurchaseDetailsDialog(purchase_search::Json details, QWidget *parent = nullptr);

    // Every document into "<tender root>/<number>/Документация/Контур": each
    // through the backend's proxy, else directly; the dialog stays open and
    // waits for each fetch in an event loop of its own.
    void download_documents();

    // The value shown beside a form label ("ID:", "Сумма:", ...).
    QString row_text(const QString &label) const;
    // The folder the documents go to, under the given tender root.
    QString target_folder(const QString &tender_root) const;

    QLabel *lbl_title = nullptr;
    QPushButton *btn_open_card = nullptr;
    QPushButton *btn_open_eis = nullptr;
    QPushButton *btn_download = nullptr;
    QPlainTextEdit *lots_view = nullptr;
    QLabel *status_label = nullptr;
    QPushButton *btn_close = nullptr;

private:
    purchase_search::Json value(const char *key) const;
    QString text(const char *key) const;
    purchase_search::Json document_objects() const;

    purchase_search::Json m_details;
    QMap<QString, QLabel *> m_rows;
};

} // namespace vy
