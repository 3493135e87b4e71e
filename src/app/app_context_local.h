#pragma once

#include "app/app_context_base.h"

namespace vy {

// The local edition's context: the local SQLite file is the workspace.
class AppContextLocal final : public AppContextBase {
    Q_OBJECT

public:
    explicit AppContextLocal(QObject *parent = nullptr);

    void shutdown() override;

private:
    void _on_database_changed(const QString &path, const QString &reason) override;
};

} // namespace vy
