#pragma once

#include "storage/session.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace vy {

class LocalDbContext;
class NoteModel;
class ProjectModel;
class ContractsModel;
class ProcurementModel;

// What both editions' application contexts share: the local file, the
// workspace session factory and the four domain models built on it. Lives on
// the GUI thread; models and factories are also read by pool workers, which
// keep whatever object they were handed across a later swap.
class AppContextBase : public QObject {
    Q_OBJECT

public:
    ~AppContextBase() override;

    LocalDbContext *db_context = nullptr;
    std::optional<db::SessionFactory> local_session_factory;
    db::EnginePtr local_engine;
    std::optional<db::SessionFactory> workspace_session_factory;
    std::optional<db::SessionFactory> db; // kept equal to the workspace factory, see rebind()

    std::shared_ptr<NoteModel> calendar;
    std::shared_ptr<ProjectModel> projects;
    std::shared_ptr<ContractsModel> contracts;
    std::shared_ptr<ProcurementModel> procurements;

    // Rebuilds the models on `factory` without touching the workspace factory.
    void rebind(const db::SessionFactory &factory);
    db::Session get_local_session();
    virtual void shutdown() = 0;

    // Emits workspace_data_changed for a local write; may run on a worker.
    void _emit_workspace_change(const QSet<QString> &tables, const QString &source);

Q_SIGNALS:
    void on_workspace_db_changed(const vy::db::SessionFactory &factory);
    void workspace_data_changed(const QVariantMap &mask);

protected:
    // `class_name` names the concrete context in its log lines.
    explicit AppContextBase(const char *class_name, QObject *parent = nullptr);

    // The construction steps shared by both editions; throws on failure, the
    // concrete constructor logs and swallows it.
    void init_local_workspace();
    void _bind_workspace_models(const db::SessionFactory &factory);
    static void _set_session_role(db::SessionFactory &factory, const QString &role);
    // Takes the new local file as the local factory (role "local").
    void take_local_file();
    // Moves the models and the workspace onto the local factory unless they
    // already use its engine; true when they were moved. Emits nothing.
    bool move_workspace_to_local_file();
    // Both of the above.
    bool adopt_local_file();
    void dispose_local_engine();

    const char *m_class_name;

private:
    virtual void _on_database_changed(const QString &path, const QString &reason) = 0;
};

} // namespace vy

Q_DECLARE_METATYPE(vy::db::SessionFactory)
