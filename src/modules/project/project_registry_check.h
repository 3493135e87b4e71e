#pragma once

// The check of a page's projects against the procurement registry through the
// backend ("Актуализация проектов"). The list page owns one and forwards its
// run_project_sync to it.

#include "modules/project/project_records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

class QAbstractButton;
class QWidget;

namespace vy {

class ProjectRegistryCheck : public QObject {
    Q_OBJECT

public:
    // Reads the page's projects; called on a pool thread, so it must open a
    // session of its own and return fresh records.
    using ProjectReader = std::function<QList<Project>()>;

    // `page` parents the progress dialog and boxes and finds the status bar;
    // `sync_button` is disabled while a check runs (may be null).
    ProjectRegistryCheck(QWidget *page, QAbstractButton *sync_button);

    void run(const QString &mode, bool silent, const QString &trigger, ProjectReader read_projects);
    bool in_flight() const { return m_in_flight; }

Q_SIGNALS:
    // The backend's result answer, unchanged.
    void finished(const QVariantMap &result);
    // The page should re-read its projects.
    void reload_requested();

private:
    QWidget *m_page;
    QAbstractButton *m_sync_button;
    bool m_in_flight = false;
};

} // namespace vy
