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
//
// Notification seams: 0x10F0002 (group) INT count, UNI key path: every
// node's worker offers its ports count registry-value changes of the path
// (answers 0); 0x0F0003 (served alone, no arguments): INT 0 and UNI the
// node's port dump (wyqd_notify_manager::dump_lines).
#pragma once

constexpr int WYQD_TEST_FAMILY = 0x0F;
constexpr int WYQD_CMD_TEST = 0x10F0001;
constexpr int WYQD_CMD_TEST_RAISE = 0x10F0002;
constexpr int WYQD_CMD_TEST_PORTS = 0x0F0003;

void wyqd_test_family_install(int computer_id, const char* log_dir);
