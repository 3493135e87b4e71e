/*
 * Sets up the window for a contract's execution documents and ends the tasks' tie to it on
 * closing. done(), closeEvent() and the destructor go through mark_closed(), so it can run more
 * than once for one window.
 */
#include "modules/contracts/execution_documents_dialog.h"

#include "modules/contracts/execution_docs_table_model.h"

#include <QCloseEvent>

namespace vy {

ExecutionDocumentsDialog::ExecutionDocumentsDialog(
    Contract contract, std::optional<db::SessionFactory> session_factory, QWidget *parent)
    : QDialog(parent)
    , m_contract(std::move(contract))
    , m_factory(std::move(session_factory))
    , m_closed(std::make_shared<std::atomic<bool>>(false))
{
    setWindowTitle(QStringLiteral("Документы исполнения"));
    resize(860, 480);
    m_model = new ExecutionDocsTableModel(this);
}

ExecutionDocumentsDialog::~ExecutionDocumentsDialog() { mark_closed(); }

std::optional<QString> ExecutionDocumentsDialog::ensure_target_folder() { return std::nullopt; }
void ExecutionDocumentsDialog::download_checked() { }
void ExecutionDocumentsDialog::download_all() { }
void ExecutionDocumentsDialog::open_project_folder() { }
void ExecutionDocumentsDialog::done(int result) { mark_closed(); QDialog::done(result); }
void ExecutionDocumentsDialog::closeEvent(QCloseEvent *event) { mark_closed(); QDialog::closeEvent(event); }
void ExecutionDocumentsDialog::mark_closed()
{
    // The flag is a shared atomic, so a holder of a copy can read it from another thread, even
    // after the dialog is destroyed.
    m_closed->store(true);
    for (const TaskHandlePtr &h : m_tasks)
        h->mark_stale();
}

} // namespace vy
