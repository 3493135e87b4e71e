#pragma once

#include "app/app_context_base.h"

namespace vy {

// The server edition's context. Until the organisation database can be bound
// its workspace is the local file.
class AppContext final : public AppContextBase {
    Q_OBJECT

public:
    explicit AppContext(QObject *parent = nullptr);

    bool is_org_connected() const { return false; }
    void shutdown() override;

private:
    void _on_database_changed(const QString &path, const QString &reason) override;
};

} // namespace vy
