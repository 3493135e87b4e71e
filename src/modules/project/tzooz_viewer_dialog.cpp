/*
 * Logs one warning and returns, ignoring both the parent and the project.
 */
#include "modules/project/tzooz_viewer_dialog.h"

#include "log/log.h"

namespace vy {

void open_tzooz_dialog(QWidget *, const Project &)
{
    VY_LOG_WARNING("Technical specification viewer is not available yet");
}

} // namespace vy
