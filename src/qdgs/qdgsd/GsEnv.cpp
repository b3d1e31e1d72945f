// The daemon's settings row and incarnation number.
#include "GsEnv.h"

#include "qdgsd_env_os.h"

#include <cstring>
#include <new>

#include "GsdTrace.h"
#include "qdcf.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_api.h"

namespace {

// Reads the daemon's settings from the one row of the cluster database, keeps them in a single
// heap record, and counts up the incarnation number stored in the computer database.
// gs_get_env_init has to succeed first, because the other two entry points return kGsDataFailure
// without a record. Values are handed out as heap copies that belong to the caller. Both database
// paths share SelectOneRow and the read helpers, and reach the database only through the
// replaceable table of calls. The record has no lock of its own.
constexpr unsigned long kMsgFailure = 0x3380104;
constexpr unsigned long kMsgInfo = 0x380002;
constexpr int kOpenExisting = 18;
constexpr int kScopeComputer = 2;
constexpr int kScopeCluster = 3;

const char kSelect[] = "select * from qdgs_environment";
const char kUpdate[] =
    "update qdgs_environment set incarnation_number = %d where incarnation_number = %d";

// ---- Default database calls: the database's procedural interface ---------

uint32_t DbOpen(void** db, const char* file, int action, int scope) {
  qdql_context* c = nullptr;
  uint32_t rc = qdql_database_open(&c, file, static_cast<qdql_action_requested>(action),
                                   static_cast<qdql_scope_requested>(scope));
  // The caller's pointer is set only on success, here and in the other wrappers that make an
  // object, so a null set beforehand still means there is nothing to delete.
  if (rc == 0) *db = c;
  return rc;
}
uint32_t DbClose(void* db) { return qdql_database_close(static_cast<qdql_context*>(db)); }
uint32_t DbExec(void* db, const char* statement, int a, int b) {
  return qdql_database_exec(static_cast<qdql_context*>(db), statement, a, b);
}
uint32_t DbTableNew(void** table, void* db, const char* statement) {
  qdql_relation* t = nullptr;
  uint32_t rc = qdql_table_new(&t, static_cast<qdql_context*>(db), statement);
  if (rc == 0) *table = t;
  return rc;
}
uint32_t DbTableEmpty(void* table, int* empty) {
  return qdql_table_empty(static_cast<qdql_relation*>(table), empty);
}
uint32_t DbTableSize(void* table, int* rows) {
  unsigned n = 0;
  uint32_t rc = qdql_table_size(static_cast<qdql_relation*>(table), &n);
  // On failure rows keeps the caller's value. SelectOneRow starts it at 0, so an unreadable size
  // ends as a table without exactly one row.
  if (rc == 0) *rows = static_cast<int>(n);
  return rc;
}
uint32_t DbTableDelete(void* table) {
  return qdql_table_delete(static_cast<qdql_relation*>(table));
}
uint32_t DbRowIterNew(void** iterator, void* table) {
  qdql_cursor* c = nullptr;
  uint32_t rc = qdql_row_iter_new(&c, static_cast<qdql_relation*>(table));
  if (rc == 0) *iterator = c;
  return rc;
}
uint32_t DbRowIterDelete(void* iterator) {
  return qdql_row_iter_delete(static_cast<qdql_cursor*>(iterator));
}
uint32_t DbGetChar(void* iterator, const char* column, const char** text) {
  return qdql_row_iter_get_char(static_cast<qdql_cursor*>(iterator), column, text);
}
uint32_t DbGetI32(void* iterator, const char* column, int* value) {
  return qdql_row_iter_get_i32(static_cast<qdql_cursor*>(iterator), column, value);
}

uint32_t DefaultDatabaseName(int kind, char** path) {
  return qdcf_get_db_name(static_cast<qdcf_scope_kind>(kind), path);
}

// ---- The environment record -------------------------------------------------

struct GsEnvRecord {
  char* logfileNames = nullptr;
  char* remoteComm = nullptr;
  char* localComm = nullptr;
  int32_t incarnation = 0;
  int32_t logLevel = 0;
  int32_t logfileLength = 0;
};

// The settings in force; null until the first successful GetEnvInit. Only a completely read record
// is stored here, so its three texts are never null.
GsEnvRecord* gRecord = nullptr;

// Also takes a record that was filled only in part: its constructor set the texts to null, so
// columns not yet read hold no stray pointer. The record has no destructor work, so releasing its
// memory is enough.
void FreeRecord(GsEnvRecord* r) {
  if (!r) return;
  qdpl_free(r->logfileNames);
  qdpl_free(r->remoteComm);
  qdpl_free(r->localComm);
  qdpl_free(r);
}

char* CopyText(const char* text) {
  size_t n = std::strlen(text);
  // The extra byte takes the terminating zero: "abc" has length 3 and needs 4 bytes. The text must
  // not be null.
  char* copy = static_cast<char*>(qdpl_malloc(static_cast<int>(n + 1)));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// The database's name of kind, or a heap copy of fallback (null when even
// that cannot be had).
char* DatabaseName(int kind, const char* fallback, bool* defaulted) {
  char* name = nullptr;
  *defaulted = false;
  // A call that reports success but gives no name also falls back. Callers release either kind of
  // name with qdpl_free, which is why the fallback is copied and not returned as it is.
  if (qdgsd_env_os().databaseName(kind, &name) == 0 && name != nullptr) return name;
  *defaulted = true;
  return CopyText(fallback);
}

// Selects the settings table of an open database and stands an iterator on
// its one row.  Writes the messages of each failure (texts per database).
struct RowTexts {
  const char* tableNewFailed;
  const char* emptyTable;
  const char* deleteFailed;
  const char* zeroRows;
  const char* notOneRow;
  const char* iterEnd;
  const char* iterOther;
};

// 0 with *table and *it set, else the failure's result (table deleted).
int SelectOneRow(void* db, const char* dbName, const RowTexts& texts, void** table, void** it,
                 bool nameInTableMessage) {
  *table = nullptr;
  *it = nullptr;
  uint32_t rc = qdgsd_env_os().tableNew(table, db, kSelect);
  if (rc != 0) {
    // The flag must agree with the text: the computer text has %s before %lx and needs the name,
    // while the cluster text has only %lx. A wrong flag would pass arguments that do not match the
    // format.
    if (nameInTableMessage) {
      qdlg_log_write(kMsgFailure, texts.tableNewFailed, dbName, static_cast<unsigned long>(rc));
    } else {
      qdlg_log_write(kMsgFailure, texts.tableNewFailed, static_cast<unsigned long>(rc));
    }
    *table = nullptr;
    return kGsDataFailure;
  }
  int empty = 0;
  int rows = 0;
  qdgsd_env_os().tableEmpty(*table, &empty);
  // An empty table is deleted here but does not return yet: rows = 0 leads into the check below,
  // which adds the zero-rows message and returns the failure.
  if (empty) {
    qdlg_log_write(kMsgFailure, "%s", texts.emptyTable);
    rc = qdgsd_env_os().tableDelete(*table);
    if (rc != 0) qdlg_log_write(kMsgFailure, texts.deleteFailed, static_cast<unsigned long>(rc));
    *table = nullptr;
    rows = 0;
  } else {
    qdgsd_env_os().tableSize(*table, &rows);
  }
  if (rows != 1) {
    qdlg_log_write(kMsgFailure, "%s", rows == 0 ? texts.zeroRows : texts.notOneRow);
    // The pointer is already null after the empty case, which keeps the table from being deleted
    // twice.
    if (*table) qdgsd_env_os().tableDelete(*table);
    *table = nullptr;
    return kGsDataFailure;
  }
  rc = qdgsd_env_os().rowIterNew(it, *table);
  if (rc != 0) {
    // The result only selects the message; both cases delete the table and return the same
    // failure.
    qdlg_log_write(kMsgFailure, rc == QDQL_NO_MORE ? texts.iterEnd : texts.iterOther,
                   static_cast<unsigned long>(rc));
    qdgsd_env_os().tableDelete(*table);
    *table = nullptr;
    *it = nullptr;
    return kGsDataFailure;
  }
  return 0;
}

// Matched to the fields of RowTexts by position, so the order counts. The texts for a failed
// delete and for the iterator are used as formats with one result value, and must keep exactly one
// %lx.
const RowTexts kClusterTexts = {
    "QDGS Daemon:  Failed on qdql_table_new()                         for the GS environment "
    "data, rc is %lx\n",
    "QDGS Daemon:  Empty Table \n",
    "QDGS Daemon:  Failed deleting table, rc is %lx\n",
    "QDGS Daemon:  Environment table has zero rows.  \n ",
    "QDGS Daemon:  Number of rows != 1. Exiting\n",
    "QDGS Daemon:  Failed on                         qdql_row_iter_new(), rc is %lx.  The "
    "configuration                         may be bad.\n",
    "QDGS Daemon:  Failed on qdql_row_iter_new(),                         rc is %lx.  I am "
    "confused.\n",
};

const RowTexts kComputerTexts = {
    "QDGS Daemon:  Failed on qdql_table_new() for the                        GS Table in the %s "
    "database, rc is %lx \n ",
    "QDGS Daemon:  Empty Table \n ",
    "QDGS Daemon:  Failed deleting table, rc is %lx.  \n",
    "QDGS Daemon:  Local table has zero rows. \n",
    "QDGS Daemon:  Number of rows != 1. Exiting.  \n",
    "QDGS Daemon:  Failed on qdql_row_iter_new(), rc is                         %lx.  The "
    "configuration may be bad \n",
    "QDGS Daemon:  Failed on qdql_row_iter_new(), rc is                         %lx.  I am "
    "confused.  \n",
};

// Reads a text column into a new copy: 0, 33 (read) or 5 (copy).
int ReadText(void* it, const char* column, char** out, const char* readFailed,
             const char* copyFailed) {
  const char* text = nullptr;
  uint32_t rc = qdgsd_env_os().getChar(it, column, &text);
  // A successful read that yields a null text counts as a failure too, since CopyText needs a
  // text; the message then shows a result of 0.
  if (rc != 0 || text == nullptr) {
    qdlg_log_write(kMsgFailure, readFailed, static_cast<unsigned long>(rc));
    return kGsDataFailure;
  }
  *out = CopyText(text);
  if (*out == nullptr) {
    qdlg_log_write(kMsgFailure, "%s", copyFailed);
    return kGsNoMemory;
  }
  return 0;
}

// Leaves *out alone on failure, so the caller keeps the value it started with.
int ReadInt(void* it, const char* column, int32_t* out, const char* readFailed) {
  int v = 0;
  uint32_t rc = qdgsd_env_os().getI32(it, column, &v);
  if (rc != 0) {
    qdlg_log_write(kMsgFailure, readFailed, static_cast<unsigned long>(rc));
    return kGsDataFailure;
  }
  *out = v;
  return 0;
}

// Puts the number on the heap, so integer settings are handed over and released in the same way as
// texts.
int32_t* CopyInt(int32_t v) {
  auto* p = static_cast<int32_t*>(qdpl_malloc(sizeof(int32_t)));
  if (p) *p = v;
  return p;
}

}  // namespace

namespace {

// Entries are matched by position. Several share a signature, for example DbTableEmpty with
// DbTableSize and DbClose with DbTableDelete, so exchanging two of them would still compile and
// call the wrong function.
constexpr qdgsd_env_os_calls kRealCalls = {
    DbOpen,        DbClose,      DbExec,          DbTableNew, DbTableEmpty, DbTableSize,
    DbTableDelete, DbRowIterNew, DbRowIterDelete, DbGetChar,  DbGetI32,     DefaultDatabaseName};

}  // namespace

// The table is set up on first use, so it can be used whatever the order in which the files'
// globals are initialized. The reference lets single entries be replaced.
qdgsd_env_os_calls& qdgsd_env_os() {
  static qdgsd_env_os_calls calls = kRealCalls;
  return calls;
}

void qdgsd_env_reset_os() { qdgsd_env_os() = kRealCalls; }

namespace {

// Builds a new record beside the current one and swaps it in only when every column was read, so a
// failed call leaves the earlier settings in force. The incarnation is not read here: the new
// record holds 0 until IncrementIncarnation sets it.
int GetEnvInit() {
  bool defaulted = false;
  // This number is the kind for the name lookup and differs from the scope used for opening: the
  // cluster database is kind 2 but kScopeCluster is 3.
  char* name = DatabaseName(2, "qdcluster.cfg", &defaulted);
  if (name == nullptr) return kGsNoMemory;
  if (defaulted) {
    qdlg_log_write(kMsgInfo,
                   "QDGS Daemon:  Failed to get the name of the                         Cluster "
                   "Database - defaulting to %s\n",
                   name);
  }
  qdlg_log_write(kMsgInfo, "QDGS Daemon: cluster_database is %s\n", name);

  auto* record = static_cast<GsEnvRecord*>(qdpl_malloc(sizeof(GsEnvRecord)));
  if (record == nullptr) {
    qdpl_free(name);
    return kGsNoMemory;
  }
  // qdpl_malloc gives raw memory; constructing in place sets the defaults that FreeRecord relies
  // on when a later step fails.
  new (record) GsEnvRecord();

  void* db = nullptr;
  uint32_t rc = qdgsd_env_os().open(&db, name, kOpenExisting, kScopeCluster);
  if (rc != 0) {
    qdlg_log_write(kMsgFailure, "QDGS Daemon:  Failed to open %s, rc is %lx\n", name,
                   static_cast<unsigned long>(rc));
    FreeRecord(record);
    qdpl_free(name);
    return kGsDataFailure;
  }
  // No longer needed once the database is open. The cluster message does not print a name, so
  // SelectOneRow gets null and false below.
  qdpl_free(name);

  void* table = nullptr;
  void* it = nullptr;
  int result = SelectOneRow(db, nullptr, kClusterTexts, &table, &it, false);
  // The columns in the order they are read; the first failure stops.
  struct Column {
    const char* name;
    char** text;      // a text column, or
    int32_t* number;  // an integer column
    const char* readFailed;
    const char* copyFailed;
  };
  // Each row points straight into the new record. Exactly one of text and number is set, and that
  // choice selects the reader in the loop.
  const Column columns[] = {
      {"logfile_names", &record->logfileNames, nullptr,
       "QDGS Daemon:  Failed on getting the log file name,                         "
       "qdql_row_iter_get_char(), rc is %lx.  \n",
       "QDGS Daemon:  Unable to allocate memory for                        the logfile.  \n"},
      {"remote_comm", &record->remoteComm, nullptr,
       "QDGS Daemon:  Failed on getting Remote Comm,                         "
       "qdql_row_iter_get_char(), rc is %lx.  \n",
       "QDGS Daemon:  Unable to allocate memory for the Remote                         Comm "
       "variable \n"},
      {"local_comm", &record->localComm, nullptr,
       "QDGS Daemon:  Error in getting Supp Comm, rc is %lx\n",
       "QDGS Daemon:  Unable to allocate memory for the                         GS_local_comm "
       "variable.  \n "},
      {"log_level", nullptr, &record->logLevel,
       "QDGS Daemon:  Error in getting the Log Level,                        rc is %lx \n ",
       nullptr},
      {"logfile_length", nullptr, &record->logfileLength,
       "QDGS Daemon:  Error in getting the Log Length,                        rc is %lx \n ",
       nullptr},
  };
  for (const Column& c : columns) {
    // Tested before each read, so a failed SelectOneRow also ends here and its null iterator is
    // never read from.
    if (result != 0) break;
    result = c.text ? ReadText(it, c.name, c.text, c.readFailed, c.copyFailed)
                    : ReadInt(it, c.name, c.number, c.readFailed);
  }
  // Success and failure both pass through here. Iterator, table and database are released in the
  // reverse of the order in which they were made.
  if (it) qdgsd_env_os().rowIterDelete(it);
  if (table) qdgsd_env_os().tableDelete(table);
  qdgsd_env_os().close(db);
  if (result != 0) {
    FreeRecord(record);
    return result;
  }
  // The old record is released only now, after the last step that can fail.
  FreeRecord(gRecord);
  gRecord = record;
  qdlg_log_write(kMsgInfo, "QDGS Daemon:  GS Remote Comm is %s\n", record->remoteComm);
  qdlg_log_write(kMsgInfo, "QDGS Daemon:  GS Local Comm is %s\n", record->localComm);
  qdlg_log_write(kMsgInfo, "QDGS Daemon:  GS Log Level is %d\n", record->logLevel);
  qdlg_log_write(kMsgInfo, "QDGS Daemon:  GS Log Length is %d\n", record->logfileLength);
  qdlg_log_write(kMsgInfo, "QDGS Daemon:  GS_Logfile_names are: %s\n", record->logfileNames);
  return 0;
}

// Gives a new heap copy of one setting: a char string for the three text keys, an int32_t for the
// three number keys. The caller has to know which type belongs to the key and owns the copy. On
// failure *value is left as it was.
int GetEnv(void** value, const char* key) {
  if (gRecord == nullptr || key == nullptr || value == nullptr) return kGsDataFailure;
  const char* text = nullptr;
  const int32_t* number = nullptr;
  if (std::strcmp(key, "logfile_names") == 0) {
    text = gRecord->logfileNames;
  } else if (std::strcmp(key, "remote_comm") == 0) {
    text = gRecord->remoteComm;
  } else if (std::strcmp(key, "local_comm") == 0) {
    text = gRecord->localComm;
  } else if (std::strcmp(key, "incarnation_number") == 0) {
    number = &gRecord->incarnation;
  } else if (std::strcmp(key, "log_level") == 0) {
    number = &gRecord->logLevel;
  } else if (std::strcmp(key, "logfile_length") == 0) {
    number = &gRecord->logfileLength;
  } else {
    return kGsUnknownKey;
  }
  // A null text here means that a number key matched. This holds because a stored record has all
  // its texts.
  void* copy = text ? static_cast<void*>(CopyText(text)) : static_cast<void*>(CopyInt(*number));
  if (copy == nullptr) return kGsNoMemory;
  *value = copy;
  return 0;
}

// Reads the stored number, writes the next one, reads it back, and only then takes it into the
// record and hands out a copy. A failure up to the read-back leaves the record's incarnation
// unchanged.
int IncrementIncarnation(void** value) {
  if (gRecord == nullptr || value == nullptr) return kGsDataFailure;
  bool defaulted = false;
  char* name = DatabaseName(1, "qdcomputer.cfg", &defaulted);
  if (name == nullptr) {
    qdlg_log_write(kMsgFailure,
                   "QDGS Daemon:  Unable to allocate memory for the                          "
                   "Computer Database.  \n");
    return kGsNoMemory;
  }
  qdlg_log_write(kMsgInfo, "QDGS Daemon:  computer_database is %s \n", name);

  void* db = nullptr;
  uint32_t rc = qdgsd_env_os().open(&db, name, kOpenExisting, kScopeComputer);
  if (rc != 0) {
    qdlg_log_write(kMsgFailure,
                   "QDGS Daemon:  Failed on qdql_database_open for the %s                         "
                   "database, rc = %lx \n ",
                   name, static_cast<unsigned long>(rc));
    qdpl_free(name);
    return kGsDataFailure;
  }
  void* table = nullptr;
  void* it = nullptr;
  int result = SelectOneRow(db, name, kComputerTexts, &table, &it, true);
  // Released only after SelectOneRow, whose message may print it.
  qdpl_free(name);
  int32_t old = 0;
  if (result == 0) {
    result = ReadInt(it, "incarnation_number", &old,
                     "QDGS Daemon:  Error in getting the GS Incarnation                        "
                     "Number, rc is %lx \n ");
  }
  if (it) qdgsd_env_os().rowIterDelete(it);
  if (table) qdgsd_env_os().tableDelete(table);
  if (result != 0) {
    qdgsd_env_os().close(db);
    return result;
  }

  // The low 16 bits become the daemon's incarnation; 0xFFFF is Nil.
  int32_t next = old + 1;
  // Skips numbers whose low half would be Nil: 65533 becomes 65534, but 65534 would become 65535
  // (0xFFFF) and so goes on to 65536, whose low 16 bits are 0.
  if ((next & 0xFFFF) == 0xFFFF) next += 1;
  // The arguments fill the %d marks in order, the new value first and the expected old one second.
  // Exchanged, the update would look for a row that already holds the new number.
  rc = qdgsd_env_os().exec(db, kUpdate, next, old);
  if (rc == 0) {
    // The update changes the row only while it still holds the value read:
    // check that it now holds the new one.
    int32_t now = old;
    // table and it still hold the values of objects deleted above, so from here on each may be
    // used only after the call that sets it again has succeeded.
    uint32_t check = qdgsd_env_os().tableNew(&table, db, kSelect);
    int rows = 0;
    if (check == 0) {
      qdgsd_env_os().tableSize(table, &rows);
      if (rows == 1 && qdgsd_env_os().rowIterNew(&it, table) == 0) {
        int v = 0;
        // If this read fails, now stays at the old number, which differs from next, so the check
        // below reports the failure.
        if (qdgsd_env_os().getI32(it, "incarnation_number", &v) == 0) now = v;
        qdgsd_env_os().rowIterDelete(it);
      }
      qdgsd_env_os().tableDelete(table);
    }
    if (check != 0 || rows != 1 || now != next) {
      qdlg_log_write(kMsgFailure,
                     "QDGS Daemon:  Setting the GS Incarnation Number to %d changed no row "
                     "(found %d), rc is 0x%lx \n",
                     static_cast<int>(next), static_cast<int>(now),
                     static_cast<unsigned long>(check));
      // The update itself returned 0, so when the new select also succeeded a nonzero result has
      // to be put in; otherwise the test after the close would take the unchanged row for a
      // success.
      rc = check != 0 ? check : QDGL_RC_UNEXPECTED;
    }
  } else {
    qdlg_log_write(kMsgFailure,
                   "QDGS Daemon:  Error in setting the GS Incarnation                         "
                   "Number, rc is 0x%lx \n ",
                   static_cast<unsigned long>(rc));
  }
  qdgsd_env_os().close(db);
  if (rc != 0) return kGsDataFailure;
  // Set only after the database was seen to hold the number, so record and database agree.
  gRecord->incarnation = next;
  int32_t* copy = CopyInt(next);
  // At this point the new number is already in the database and in the record; only the caller's
  // copy is missing, and *value stays untouched. Another call would count up once more.
  if (copy == nullptr) {
    qdlg_log_write(kMsgFailure,
                   "QDGS Daemon:  Memory for GS_incarnation_number could                         "
                   "not be allocated. \n");
    return kGsNoMemory;
  }
  *value = copy;
  qdlg_log_write(kMsgInfo, "QDGS Daemon:  GS_incarnation_number is 0x%lx \n",
                 static_cast<unsigned long>(static_cast<uint32_t>(next)));
  return 0;
}

}  // namespace

int gs_get_env_init() {
  GsdFunctionRecord record(0x38050600, GsdFunctionRecord::kInternal);
  return record.Result(GetEnvInit());
}

int gs_get_env(void** value, const char* key) {
  GsdFunctionRecord record(0x38050700, GsdFunctionRecord::kInternal);
  return record.Result(GetEnv(value, key));
}

int gs_increment_incarnation_number(void** value) {
  GsdFunctionRecord record(0x38050800, GsdFunctionRecord::kInternal);
  return record.Result(IncrementIncarnation(value));
}

// Puts the module back to its state before the first GetEnvInit: reading a setting or counting up
// the incarnation fails again until the settings are read anew. Copies handed out earlier are
// separate memory and stay valid.
void GsEnvResetForTest() {
  FreeRecord(gRecord);
  gRecord = nullptr;
}
