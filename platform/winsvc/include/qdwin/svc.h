// The service control manager's calls: the client side (OpenSCManager ...
// EnumDependentServices, the database lock) and the service side
// (StartServiceCtrlDispatcher, RegisterServiceCtrlHandler, SetServiceStatus).
//
// Each node has one manager, ntsvcd (standins/ntnode), which keeps the
// services as keys below SYSTEM\CurrentControlSet\Services of the node's
// registry and runs their programs as processes of its own (the node's user,
// the manager's environment).  A client reaches the manager of its node, or
// of another node of the hosts table (OpenSCManager("\\NODE2")), through the
// node's local socket (qdwin/svc_wire.h); only processes of the manager's
// user are served.
//
// Text is UTF-8; names compare without case and keep their spelling.
// Failures return FALSE or a null handle and set the last error (errors.h),
// as Win32 does:
//   5    the handle lacks the access the call needs
//   6    not a handle of this library (or of a closed one)
//   53   OpenSCManager: unknown host
//   87   a bad argument (sizes: names up to 256 characters, a dependency
//        list up to 8192 bytes, at most 64 start arguments)
//   122  QueryServiceConfig: buffer too small (*bytes_needed set)
//   123  a service name that is empty or holds '\' or '/'
//   234  EnumServicesStatus, EnumDependentServices: buffer too small
//        (*bytes_needed for the rest, the entries that fit are returned)
//   1722 the node's manager does not answer
//   and the service codes below (1051 ... 1073).
//
// Handles: an SC_HANDLE of OpenSCManager is one connection to a manager;
// the service handles opened through it live on that connection, and every
// handle of a connection closes when the process ends.  Any thread may
// call; calls on one manager handle are carried one at a time.
//
// Service side: a program the manager started calls
// StartServiceCtrlDispatcher on its main thread with its table of services;
// the call connects to the manager through the channel the manager gave the
// process (1063 when the program was started otherwise, e.g. from a shell),
// runs each started service's ServiceMain(argc, argv) (argv[0] the service's
// name, then the start arguments) on a thread of its own, runs the control
// handlers on its own thread, and returns TRUE when every service of the
// process has reported SERVICE_STOPPED.
#pragma once
#include <cstdint>

#include "qdwin/errors.h"  // the error numbers named above
#include "qdwin/file.h"    // GENERIC_READ, GENERIC_WRITE

namespace qdwin {

using DWORD = uint32_t;
using BOOL = int;
#ifndef TRUE
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
#endif

struct sc_handle_;
using SC_HANDLE = sc_handle_*;
struct sc_lock_;
using SC_LOCK = sc_lock_*;
struct service_status_handle_;
using SERVICE_STATUS_HANDLE = service_status_handle_*;

// The service manager's error numbers.
enum : uint32_t {
  ERROR_DEPENDENT_SERVICES_RUNNING = 1051,
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  ERROR_SERVICE_NO_THREAD = 1054,
  ERROR_SERVICE_DATABASE_LOCKED = 1055,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_INVALID_SERVICE_ACCOUNT = 1057,
  ERROR_SERVICE_DISABLED = 1058,
  ERROR_CIRCULAR_DEPENDENCY = 1059,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
  ERROR_EXCEPTION_IN_SERVICE = 1064,
  ERROR_DATABASE_DOES_NOT_EXIST = 1065,
  ERROR_SERVICE_SPECIFIC_ERROR = 1066,
  ERROR_PROCESS_ABORTED = 1067,
  ERROR_SERVICE_DEPENDENCY_FAIL = 1068,
  ERROR_SERVICE_LOGON_FAILED = 1069,
  ERROR_SERVICE_START_HANG = 1070,
  ERROR_INVALID_SERVICE_LOCK = 1071,
  ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_SERVICE_DEPENDENCY_DELETED = 1075,
};

// Access rights beyond qdwin/file.h's GENERIC_READ and GENERIC_WRITE.
enum : uint32_t {
  DELETE = 0x00010000u,
  READ_CONTROL = 0x00020000u,
  WRITE_DAC = 0x00040000u,
  WRITE_OWNER = 0x00080000u,
  STANDARD_RIGHTS_REQUIRED = 0x000F0000u,
  GENERIC_EXECUTE = 0x20000000u,
  GENERIC_ALL = 0x10000000u,
};
// The manager's rights.
enum : uint32_t {
  SC_MANAGER_CONNECT = 0x0001,
  SC_MANAGER_CREATE_SERVICE = 0x0002,
  SC_MANAGER_ENUMERATE_SERVICE = 0x0004,
  SC_MANAGER_LOCK = 0x0008,
  SC_MANAGER_QUERY_LOCK_STATUS = 0x0010,
  SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020,
  SC_MANAGER_ALL_ACCESS = 0x000F003Fu,
};
// A service's rights.
enum : uint32_t {
  SERVICE_QUERY_CONFIG = 0x0001,
  SERVICE_CHANGE_CONFIG = 0x0002,
  SERVICE_QUERY_STATUS = 0x0004,
  SERVICE_ENUMERATE_DEPENDENTS = 0x0008,
  SERVICE_START = 0x0010,
  SERVICE_STOP = 0x0020,
  SERVICE_PAUSE_CONTINUE = 0x0040,
  SERVICE_INTERROGATE = 0x0080,
  SERVICE_USER_DEFINED_CONTROL = 0x0100,
  SERVICE_ALL_ACCESS = 0x000F01FFu,
};
// Service types: a process of its own, or one process for every service of
// one ImagePath.
enum : uint32_t {
  SERVICE_KERNEL_DRIVER = 0x01,
  SERVICE_FILE_SYSTEM_DRIVER = 0x02,
  SERVICE_DRIVER = 0x0B,
  SERVICE_WIN32_OWN_PROCESS = 0x10,
  SERVICE_WIN32_SHARE_PROCESS = 0x20,
  SERVICE_WIN32 = 0x30,
  SERVICE_INTERACTIVE_PROCESS = 0x100,
  SERVICE_TYPE_ALL = 0x13F,
};
// Start types (only auto and demand start apply to these services).
enum : uint32_t {
  SERVICE_BOOT_START = 0,
  SERVICE_SYSTEM_START = 1,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,
};
enum : uint32_t {
  SERVICE_ERROR_IGNORE = 0,
  SERVICE_ERROR_NORMAL = 1,
  SERVICE_ERROR_SEVERE = 2,
  SERVICE_ERROR_CRITICAL = 3,
};
// ChangeServiceConfig: a number left as it is.
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;
// States.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
};
// Controls; user-defined ones are 128 to 255.
enum : uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
};
// Controls a service accepts (interrogate always).
enum : uint32_t {
  SERVICE_ACCEPT_STOP = 0x1,
  SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2,
  SERVICE_ACCEPT_SHUTDOWN = 0x4,
};
// EnumServicesStatus / EnumDependentServices: which states.
enum : uint32_t {
  SERVICE_ACTIVE = 1,    // every state but STOPPED
  SERVICE_INACTIVE = 2,  // STOPPED
  SERVICE_STATE_ALL = 3,
};
// QueryServiceConfig: the dependency list names a group with this prefix.
constexpr char SC_GROUP_IDENTIFIER = '+';

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// Strings point into the caller's buffer, after the record.
struct QUERY_SERVICE_CONFIG {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;
  char* lpLoadOrderGroup;
  DWORD dwTagId;
  char* lpDependencies;  // "A\0B\0\0"
  char* lpServiceStartName;
  char* lpDisplayName;
};

// Records first, their strings after them in the caller's buffer.
struct ENUM_SERVICE_STATUS {
  char* lpServiceName;
  char* lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

// The dispatcher's table ends with an entry of two nulls.
struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// ---- client calls ----------------------------------------------------------

// machine: null, empty, this node's name or "\\" and it: this node; another
// node's name (with or without "\\"): that node's manager.  database: null or
// "ServicesActive" (else 1065).
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);
// Closes a manager or service handle.  A service marked for deletion goes
// once it is stopped and its last handle closed.
BOOL CloseServiceHandle(SC_HANDLE handle);

// dependencies: a double-null-terminated list ("A\0B\0\0", null for none);
// service_start_name: the account, kept as ObjectName ("LocalSystem" when
// null); password: never stored nor sent on (every service runs as the
// node's user).  1073 when the name exists, 1072 while a service of that
// name is marked for deletion, 1059 for a dependency on itself or a cycle.
SC_HANDLE CreateService(SC_HANDLE manager, const char* service_name, const char* display_name,
                        DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                        const char* binary_path_name, const char* load_order_group, DWORD* tag_id,
                        const char* dependencies, const char* service_start_name,
                        const char* password);
SC_HANDLE OpenService(SC_HANDLE manager, const char* service_name, DWORD access);  // 1060
// Marks the service for deletion (1072 when it is already).
BOOL DeleteService(SC_HANDLE service);

// Starts the service's dependencies that are not running first (1068 when
// one does not reach RUNNING, 1075 when one does not exist), then the
// service; returns once its program connected and ServiceMain was started.
// 1056 not stopped, 1058 disabled, 1055 the database locked, 1072 marked
// for deletion, 2 the program does not exist, 1053 the program did not
// connect in time.
BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv);
// Sends control to the service's handler and gives the status after it.
// 1062 not running, 1061 while stopping, or starting and not accepting the
// control (interrogate excepted; a starting service that accepts stop gets it),
// 1052 not accepted, 1051 stop with running dependents, 1053 the handler
// did not return in time.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// buffer: a QUERY_SERVICE_CONFIG record and room for its strings (122 and
// *bytes_needed when too small; a null buffer with size 0 asks the size).
BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* buffer, DWORD buffer_size,
                        DWORD* bytes_needed);
// SERVICE_NO_CHANGE for the numbers, null for the strings: left as they are.
// 1059 for a dependency cycle, 1072 marked for deletion.
BOOL ChangeServiceConfig(SC_HANDLE service, DWORD service_type, DWORD start_type,
                         DWORD error_control, const char* binary_path_name,
                         const char* load_order_group, DWORD* tag_id, const char* dependencies,
                         const char* service_start_name, const char* password,
                         const char* display_name);
// The services of service_type in service_state, by name; *resume_handle
// (may be null) is where to go on (0 at first; 0 again when all came).
BOOL EnumServicesStatus(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                        ENUM_SERVICE_STATUS* services, DWORD buffer_size, DWORD* bytes_needed,
                        DWORD* services_returned, DWORD* resume_handle);
// The services that depend on this one, directly or not, in the order to
// stop them (a dependent before what it depends on).
BOOL EnumDependentServices(SC_HANDLE service, DWORD service_state, ENUM_SERVICE_STATUS* services,
                           DWORD buffer_size, DWORD* bytes_needed, DWORD* services_returned);
// The database lock: one holder at a time (1055); it goes with its
// manager handle's connection.
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);  // 1071 for a lock not held

// The node's shutdown as its manager carries it out (for the harness; no
// Win32 call): shutdown (5) to every running service that accepts it,
// dependents first, each given 20 s to stop; then the service processes
// end; with reboot the auto-start services start again.  Returns when that
// is done.  machine as OpenSCManager takes it.
BOOL ServiceManagerShutdown(const char* machine, BOOL reboot);

// ---- service side ----------------------------------------------------------

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// The handle that SetServiceStatus takes for a service of the table (1060
// for another name).  handler runs on the dispatcher's thread.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* service_name,
                                                 LPHANDLER_FUNCTION handler);
// Reports the service's status; state 1 to 7 (else 87).  SERVICE_STOPPED
// ends the service in this process.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

}  // namespace qdwin
