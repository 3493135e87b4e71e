/*
 * Gathers the table registrations of the domain modules behind one function, which calls them one
 * after the other in a fixed order.
 */
#include "app/workspace_tables.h"

#include "modules/calendar/note_model.h"
#include "modules/contracts/contracts_model.h"
#include "modules/parser/procurement_model.h"
#include "modules/project/project_records.h"
#include "modules/sorter/file_registry.h"

namespace vy {

void register_workspace_tables()
{
    register_note_tables();
    register_contract_tables();
    register_procurement_tables();
    register_project_tables();
    register_file_registry_tables();
}

} // namespace vy
