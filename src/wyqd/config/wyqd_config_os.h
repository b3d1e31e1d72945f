// wyqd_config_os.h: the configuration family's release event to the
// resource services agent, behind a table that tests may replace (a
// release that fails or throws, on a real daemon).
//
// Replace the entry before requests are served, or while none is;
// wyqd_config_reset_os() restores the real call (wyqd_agent_group_unlock).
#pragma once

#include <stdint.h>

struct wyqd_config_os_calls {
  // Sends one release text; its result, or an exception, is traced only.
  uint32_t (*group_unlock)(const wchar_t* entry);
};

wyqd_config_os_calls& wyqd_config_os();
void wyqd_config_reset_os();
