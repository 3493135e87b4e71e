#pragma once

// Downloading a purchase's documentation archives into the project folder.
// Both start a worker on the task pool and return at once; the progress
// dialog and the summary box report the outcome.

#include "modules/project/project_records.h"

#include <QString>
#include <exception>

class QWidget;

namespace vy {

// The public attachments into "Документация/EIS".
void download_purchase_docs(QWidget *widget, const Project &project);
// The machine-readable XML archive into "Документация".
void download_eis_xml_docs(QWidget *widget, const Project &project);

// The user's text for a failed download.
QString _format_download_error(const std::exception_ptr &error);

} // namespace vy
