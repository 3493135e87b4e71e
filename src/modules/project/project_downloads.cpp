/*
 * Both functions ignore their arguments, log a warning that the download is not available yet, and
 * return.
 */
#include "modules/project/project_downloads.h"

#include "log/log.h"

namespace vy {

void download_purchase_docs(QWidget *, const Project &)
{
    VY_LOG_WARNING("Documentation download is not available yet");
}

void download_eis_xml_docs(QWidget *, const Project &)
{
    VY_LOG_WARNING("XML download is not available yet");
}

} // namespace vy
