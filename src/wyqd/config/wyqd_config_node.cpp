// wyqd_config_node.cpp: the daemon state's computer id for the family
// (kept apart: the state's text types and the hive's conversions share
// names).
#include "wyqd_config_family.h"
#include "wyqd_internal_state.h"

int wyqd_config_local_node() { return wyqd_internal_state::wyqd_state().computer_id; }
