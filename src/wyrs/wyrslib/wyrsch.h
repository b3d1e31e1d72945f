/* wyrsch: the resource services' configuration holder and entry.
 *
 * The resource services daemon loads this library and calls wyrsch_main,
 * which registers with daemon control when its first argument is "-cc",
 * reads the settings of the one wyrs_environment row of the cluster
 * configuration database, composes the engine's agent arguments (agent
 * name, debug levels, trace file, the initial definition file) and runs the
 * state-machine engine (SM_Main) until it is shut down.  The settings are
 * written once, on the daemon's main thread before the engine starts, and
 * only read afterwards (any thread, no lock).
 *
 * Timeouts are milliseconds and are handed out as stored; the shutdown
 * callback's "sync -t" gets whole seconds, rounded up.
 *
 * Ends of the process: a failed registration or readiness report and
 * wyrs_panic of a kind other than 1 end it with exit code 1 (readiness: its
 * code); the shutdown callback ends it with 0.  Every end flushes standard
 * output and error first and then leaves without running destructors
 * (other threads still run).
 *
 * Status codes: 0; 0x20000000 bad argument or too many rows; 0x20000001 no
 * memory; 0x20040000 no rows; otherwise the database's or qdcf's code.
 */
#ifndef WYRSCH_H
#define WYRSCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int wyrsch_main(int argc, char** argv);

uint32_t wyrs_get_config(void);
uint32_t wyrs_set_config(void);
uint32_t ReadComputerId(void);
/* The definition directory (<base>/smd/), made once; null without memory. */
const char* wyrs_get_smd_directory(void);

int get_panic(void);
int get_shutdown_timeout_go_sm(void);
int get_shutdown_timeout_cl_sm(void);
int get_shutdown_timeout_gs_sm(void);
int get_shutdown_timeout_rg_sm(void);
int get_use_qdpa_partition(void);
int get_number_of_configured_nodes(void);
const char* get_wygs_group_name(void);
const char* get_qdpa_partition_name(void);
int get_cfg_wait_for_gs_time(void);
int get_qdpa_hb_interval(void);
int get_qdpa_join_timeout(void);
int get_qdpa_leave_timeout(void);
int get_computer_id(void);

/* Readiness to daemon control (only under -cc); 0. */
int set_agent_ready(void);
/* Traces and logs message; kind 1: wygb_panic() when the panic setting is
 * on, else a node stop through daemon control, and returns; other kinds end
 * the process with exit code 1. */
void wyrs_panic(int kind, const char* message);
/* Ends the calling action thread with code as its exit code. */
void wyrs_terminate(int code) __attribute__((noreturn));
/* Daemon control's stop callback: winds the engine down, exit code 0. */
void wyrs_shutdown_callback(void);

#ifdef __cplusplus
}
#endif

#endif /* WYRSCH_H */
