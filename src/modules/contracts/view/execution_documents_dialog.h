#pragma once

// The documents the procurement registry holds on one contract's execution,
// listed through the backend and downloaded, as the user ticks them, into the
// project folder's "Документация/Исполнение". Listing and downloads run on
// pool workers; the dialog can be closed at any time, and a closed dialog
// hears nothing more from them.

#include "storage/session.h"
#include "app/workspace_token.h"
#include "modules/contracts/contract_records.h"
#include "modules/core/task_pool.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableView;

namespace vy {

class ExecutionDocsTableModel;
struct ExecutionDocRow;

class ExecutionDocumentsDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExecutionDocumentsDialog(
        Contract contract, std::optional<db::SessionFactory> session_factory = std::nullopt, QWidget *parent = nullptr);
    ~ExecutionDocumentsDialog() override;

    const Contract &contract() const { return m_contract; }
    ExecutionDocsTableModel *table_model() const { return m_model; }

    // Object names, for tests and styling.
    static constexpr const char *kStatusLabelName = "execDocsStatus";
    static constexpr const char *kTableName = "execDocsTable";
    static constexpr const char *kProgressName = "execDocsProgress";
    static constexpr const char *kSelectAllName = "execDocsSelectAll";
    static constexpr const char *kSelectNoneName = "execDocsSelectNone";
    static constexpr const char *kDownloadSelectedName = "execDocsDownloadSelected";
    static constexpr const char *kDownloadAllName = "execDocsDownloadAll";
    static constexpr const char *kOpenFolderName = "execDocsOpenFolder";
    static constexpr const char *kCloseName = "execDocsClose";

    // The folder the documents go to, found or made (boxes on failure).
    std::optional<QString> ensure_target_folder();
    void download_checked();
    void download_all();
    void open_project_folder();

protected:
    void done(int result) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void build_window();
    void load_list();
    void on_list_result(const TaskHandlePtr &handle, const QVariant &value);
    void on_list_error(const TaskHandlePtr &handle, const QString &text);
    void on_download_progress(const TaskHandlePtr &handle, const QVariant &report);
    void on_download_result(const TaskHandlePtr &handle, const QVariant &value, int ticked);
    void on_download_error(const TaskHandlePtr &handle, const QString &text);
    void track(const TaskHandlePtr &handle);
    bool is_live(const TaskHandlePtr &handle) const;
    void mark_closed();
    std::optional<QString> purchase_number() const;
    std::optional<QVariantMap> folder_subject();

    Contract m_contract;
    std::optional<db::SessionFactory> m_factory;
    WorkspaceToken m_workspace;
    QString m_workspace_guid;
    QString m_ca_bundle_path;
    std::optional<QString> m_target_folder;
    // The folders from the project folder down to the target, and the root
    // they must stay inside.
    QStringList m_target_chain;
    QString m_target_root;
    QList<TaskHandlePtr> m_tasks;
    // Shared with the workers, which outlive a closed dialog.
    std::shared_ptr<std::atomic<bool>> m_closed;

    QLabel *m_status = nullptr;
    QTableView *m_table = nullptr;
    ExecutionDocsTableModel *m_model = nullptr;
    QProgressBar *m_progress = nullptr;
};

} // namespace vy
