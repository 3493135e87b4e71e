/*
 * Turns a stored settings record into the form's raw texts and works out the password row from two
 * flags, keeping nothing between calls.
 */
#include "modules/auth/org_storage_inputs.h"

#include "modules/core/backend_records.h"

namespace vy {

OrgStorageInputs org_storage_inputs_from(const OrgStorageSettings &settings)
{
    OrgStorageInputs inputs;
    inputs.host = settings.storage_pg_host.value_or(QString());
    const int port = settings.storage_pg_port.value_or(0);
    // An absent port and a stored 0 both leave the field empty, while 5433 becomes "5433".
    inputs.port = port == 0 ? QString() : QString::number(port);
    inputs.dbname = settings.storage_pg_dbname.value_or(QString());
    const QString user = settings.storage_pg_user.value_or(QString());
    inputs.user = user.isEmpty() ? QStringLiteral("vy_app") : user;
    inputs.share_path = settings.tender_share_path.value_or(QString());
    return inputs;
}

void apply_password_state(OrgStorageControls &controls, bool saved_on_server, bool change_requested)
{
    // A requested change unlocks the edit and drops the note, although the server still holds a
    // password.
    const bool locked = saved_on_server && !change_requested;
    controls.password_edit_enabled = !locked;
    controls.change_password_visible = locked;
    controls.password_state_text = locked ? ORG_STORAGE_PASSWORD_SAVED_TEXT : QString();
}

} // namespace vy
