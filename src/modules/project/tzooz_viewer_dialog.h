#pragma once

// The purchase's technical specification ("ТЗ/ООЗ") viewer.

#include "modules/project/project_records.h"

class QWidget;

namespace vy {

// Opens the viewer modally for the project's purchase number; in the local
// edition only tells the user the feature is not available.
void open_tzooz_dialog(QWidget *parent, const Project &project);

} // namespace vy
