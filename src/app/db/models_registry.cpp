/*
 * Runs the registration function of each domain in turn, which has to happen before the tables are
 * created from the shared Base.
 */
#include "app/db/models_registry.h"

#include "modules/calendar/note_model.h"
#include "modules/contracts/contracts_model.h"
#include "modules/parser/procurement_model.h"
#include "modules/project/project_records.h"
#include "modules/sorter/file_registry.h"

namespace vy {

void import_all_models()
{
    register_note_tables();
    register_contract_tables();
    register_procurement_tables();
    register_project_tables();
    register_file_registry_tables();
}

} // namespace vy
