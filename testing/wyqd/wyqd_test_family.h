// wyqd_test_family.h: a request family for tests at family byte 0x0F (no
// product family uses it), installed by wyqd_host through the family
// table.
//
// Request 0x10F0001 (group) arguments: INT server sleep (ms) before
// proposing, INT voter code, INT the node whose voter returns it (0: every
// node), INT worker code.  The server proposes header and arguments and
// relays the group's outcome as its reply; the voter answers its code (and
// when 0 the header and arguments again); the worker appends "worker ran
// <command>" to the node's log/wyqd_test_family.log and returns its code
// on the node named (every node for 0), 0 elsewhere.
#pragma once

constexpr int WYQD_TEST_FAMILY = 0x0F;
constexpr int WYQD_CMD_TEST = 0x10F0001;

void wyqd_test_family_install(int computer_id, const char* log_dir);
