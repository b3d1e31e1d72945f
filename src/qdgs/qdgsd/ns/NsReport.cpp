// The name server's three read-only views of the daemon: the state report
// (NS::Dump), the status report text for a client (NS::Display) and the
// diagnostic database qdgs_info.db (RQCSocket::OtherReq).
#include "NsReport.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CodeLevel.h"
#include "GsdStart.h"
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGGroupUser.h"
#include "NS.h"
#include "NsAnchor.h"
#include "PBDomain.h"
#include "qdcf.h"
#include "qdgsd_utils_os.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_api.h"

// The hooks start out null and are read in ProduceSection, which tests each pointer before the
// call. A section whose hook is not set is still written to the database, with no lines between
// its start and end lines.
NsReportDisplays gNsReportDisplays;

namespace {

constexpr uint32_t kIdOtherReq = 0x33012B00;

constexpr unsigned long kMsgMallocFailure = 0x2340001;
constexpr unsigned long kMsgReallocFailure = 0x2340002;
constexpr unsigned long kMsgOpenFailure = 0x2340003;
constexpr unsigned long kMsgExecFailure = 0x2340004;
constexpr unsigned long kMsgTableNewFailure = 0x2340005;
constexpr unsigned long kMsgActionFailure = 0x2340006;
constexpr unsigned long kMsgTidyFailure = 0x234000b;
constexpr unsigned long kMsgDiagFileName = 0x340000;
constexpr unsigned long kMsgDiagPath = 0x3380104;

// These two result codes are not plain failures. PrepareTable counts the first as success, since a
// table that already exists is what it wants, and answers the second on the delete by creating the
// table.
constexpr uint32_t kTableExists = 0x20030021;
constexpr uint32_t kNoSuchTable = 0x20030022;

// Returns the shared gTraceStream itself, not a copy. A caller may therefore keep the reference
// and go on adding to the same line until it writes endl.
TraceStream& Line(TraceLevel level) { return gTraceStream << TRACE_LOCATION << level; }

// A null pointer given to a %s conversion is undefined behaviour, so strings that may be null pass
// through here and print as empty text.
const char* SafeString(const char* s) { return s ? s : ""; }

// ---- NS::Display ------------------------------------------------------------

const char kHeader[] = "GROUP SERVICES DAEMON INFORMATION\n\nName is %s\n";
const char kEstablished[] = "Domain Established by %d\n";
const char kRecovering[] = "Domain is recovering.\n";
const char kNotEstablished[] = "Domain not established.\n";
const char kGroups[] =
    "\nPROCESS GROUP INFORMATION\n\nNumber of Local Groups is %d\n\n"
    "__________________________________________________________________\n";
const char kColumns[] =
    "                   Number of   Number of local   Number of local\n"
    "Group name         providers   providers         subscribers\n"
    "__________________________________________________________________\n";
// The widths match the headings in kColumns and must change with them. They are minimum widths: a
// group name longer than 18 characters is not cut but moves the numbers of its row to the right.
const char kGroupLine[] = "%-18s %5d   %10d   %16d\n";

// The status report's text, appended piece by piece to the caller's buffer.
// Each piece is sized by its formatted length: the work buffer grows to hold
// it, and the caller's buffer grows (by the piece and 1000 bytes) while its
// text, the piece and the NUL would not fit.
class ReportText {
 public:
  // Holds references to the caller's pointer and capacity, so a buffer moved or enlarged by Append
  // is seen by the caller at once. Both variables must outlive this object. The text belongs to
  // the caller; the destructor frees only the work buffer.
  ReportText(char*& buffer, int& capacity) : buffer_(buffer), capacity_(capacity) {}
  ~ReportText() { qdpl_free(work_); }
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;

  // Must succeed before the first Append, which clears and fills the work buffer. The first size
  // is the sum of the fixed formats plus 100 bytes. That is only an estimate, because a long
  // program name can exceed it, and Append then enlarges the buffer.
  bool Start() {
    size_ = static_cast<int>(sizeof kHeader + sizeof kEstablished + sizeof kRecovering +
                             sizeof kNotEstablished + sizeof kGroups + sizeof kColumns +
                             sizeof kGroupLine) +
            100;
    work_ = static_cast<char*>(qdpl_malloc(size_));
    if (!work_) {
      qdlg_log_write(kMsgMallocFailure, "QDGS Daemon:  QDPL_MALLOC_FAILURE for workbuffer.");
      return false;
    }
    return true;
  }

  // false once an allocation failed (the buffer keeps its earlier text).
  bool Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) return false;
    // The 1 is the terminating NUL. With size_ 600 and a piece of 700 characters, 701 does not fit
    // and the buffer grows to 600 + 700 + 1000 = 2300 bytes.
    if (length + 1 > size_) {
      const int grown = size_ + length + 1000;
      void* p = qdgsd_utils_os().queryRealloc(work_, grown);
      if (!p) {
        qdlg_log_write(kMsgReallocFailure, "QDGS Daemon:  QDPL_REALLOC_FAILURE for workbuffer.");
        return false;
      }
      work_ = static_cast<char*>(p);
      size_ = grown;
    }
    std::memset(work_, 0, static_cast<size_t>(size_));
    // The measuring pass has used up the argument list, so it has to be started again before the
    // second pass.
    va_start(args, format);
    std::vsnprintf(work_, static_cast<size_t>(size_), format, args);
    va_end(args);
    // The end of the text is found by strlen, so a buffer that is not null must hold a
    // NUL-terminated string on entry.
    const size_t used = buffer_ ? std::strlen(buffer_) : 0;
    if (!buffer_ || static_cast<long>(used) + length + 1 > capacity_) {
      // With capacity 2000, 1980 characters used and a piece of 30, 2011 bytes are needed and the
      // new capacity is 3030. A null buffer with capacity 0 gets the length of the piece plus
      // 1000.
      long grown = static_cast<long>(capacity_) + length + 1000;
      // Covers a capacity that is smaller than the text already present. With capacity 0, 1500
      // characters used and a piece of 20, the step above gives 1020, so the size is raised to the
      // 1521 bytes really needed.
      if (grown < static_cast<long>(used) + length + 1)
        grown = static_cast<long>(used) + length + 1;
      void* p = qdgsd_utils_os().queryRealloc(buffer_, static_cast<int>(grown));
      if (!p) {
        qdlg_log_write(kMsgReallocFailure, "QDGS Daemon:  QDPL_REALLOC_FAILURE for querystring.");
        return false;
      }
      buffer_ = static_cast<char*>(p);
      if (used == 0) buffer_[0] = '\0';
      capacity_ = static_cast<int>(grown);
    }
    // The extra byte copies the NUL, which keeps the buffer a complete string after each piece.
    std::memcpy(buffer_ + used, work_, static_cast<size_t>(length) + 1);
    return true;
  }

 private:
  char*& buffer_;
  int& capacity_;
  char* work_ = nullptr;
  int size_ = 0;
};

// One row of the status report. Display collects the rows first because the number of local groups
// is printed above the table. The group pointer is borrowed and is used only within that call.
struct LocalGroup {
  const MGGroup* group;
  int providers, localProviders, localSubscribers;
};

}  // namespace

// ---- The state report -------------------------------------------------------

void NS::Dump() {
  const time_t now = qdgsd_utils_os().wallSeconds();
  Line(TRACE_FYI) << "We are: " << gMyNodeId << " domaindId = " << domainId
                  << " noNS = " << (noNS ? 1 : 0) << " inRecovery = " << (inRecovery ? 1 : 0)
                  << " CodeLevel = " << gCodeLevel << endl;
  Line(TRACE_FYI) << nsState << " protocolInProgress = " << protocolInProgress
                  << " outstandingBroadcast = " << outstandingBroadcast << endl;
  {
    // The process start is already wall-clock time and is printed directly. Other times here pass
    // through CalendarOf for their date, while their ages are differences between two unconverted
    // values.
    time_t started = processStartTime.seconds;
    const TimeClass nowWall(static_cast<uint32_t>(now), 0);
    TraceStream& ts = Line(TRACE_FYI) << "Process started on " << TimeClass::DateString(&started)
                                      << ", " << (nowWall - processStartTime) << " ago.";
    // Without nsGroup there is no connect time to show, and the line ends after the age of the
    // process.
    if (nsGroup) {  // Init took the connect time
      const TimeClass connected(static_cast<uint32_t>(CalendarOf(hbConnectTime)), 0);
      ts << "  HB connection took " << (connected - processStartTime) << ".";
    }
    ts << endl;
  }
  if (firstCertaintyTimeSet) {
    time_t when = CalendarOf(firstCertaintyTime);
    Line(TRACE_FYI) << "Initial NS certainty on " << TimeClass::DateString(&when) << ", "
                    << (currentTime - firstCertaintyTime) << " ago, taking "
                    << (firstCertaintyTime - hbConnectTime) << "." << endl;
  }
  if (nsGroup) {  // set by Init and by every change of certainty
    time_t when = CalendarOf(epochStartTime);
    Line(TRACE_FYI) << "Our current epoch of " << (IsSettled(nsState) ? "certainty" : "uncertainty")
                    << " started on " << TimeClass::DateString(&when) << ", "
                    << (currentTime - epochStartTime) << " ago." << endl;
  }
  {
    // The list is written to one line through the kept stream reference, so no other trace line
    // may be started before the endl.
    TraceStream& ts = Line(TRACE_FYI) << thePMNodeList.NumberOfNodes() << " UP nodes:";
    NodeNum node = 0;
    for (bool more = thePMNodeList.GetFirstNode(node); more; more = thePMNodeList.GetNextNode(node))
      ts << " " << node;
    ts << endl;
  }
  // Adds what matters in the present state: the anchor's data for an established name server, and
  // ReportWaiting for states with something outstanding. The two ascend states first tell whether
  // the coronation timer has popped. The remaining states add nothing.
  switch (nsState) {
    case kBecomeNS: gNsAnchor.Print(); break;
    case kAscend:
    case kRecoverAscend:
      Line(TRACE_FYI) << "Coronation Timer has" << (coronationTimerPopped ? " " : " NOT ")
                      << "popped!  " << endl;
      ReportWaiting(TRACE_FYI);
      break;
    case kGrovel:
    case kPendingInsert:
    case kInserting:
    case kAscending:
    case kKowtow:
    case kTakeOver:
    case kRecoverAscending: ReportWaiting(TRACE_FYI); break;
    default: break;
  }
}

// Runs the same report with the trace stream's capture switched on. The begin and end calls must
// stay paired around Dump, otherwise later trace lines would still be captured.
void NS::DumpToQueryString() {
  gTraceStream.BeginQueryString();
  Dump();
  gTraceStream.EndQueryString();
}

// ---- The status report text -------------------------------------------------

void NS::Display(char*& buffer, int& capacity) {
  ReportText text(buffer, capacity);
  if (!text.Start()) return;
  if (!text.Append(kHeader, SafeString(gProgramName))) return;
  bool ok;
  // Only kCertain and kBecomeNS report an established domain and its node number. The recovery
  // states have a text of their own, and a state not named here reads as not established.
  switch (nsState) {
    case kCertain:
    case kBecomeNS: ok = text.Append(kEstablished, domainId.nodeNumber); break;
    case kRecoverUncertain:
    case kKowtow:
    case kTakeOver:
    case kRecoverAscend:
    case kRecoverAscending: ok = text.Append("%s", kRecovering); break;
    default: ok = text.Append("%s", kNotEstablished); break;
  }
  if (!ok) return;
  std::vector<LocalGroup> local;
  int iterated = 0;
  for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
    // Counted before the filter below, because the total is compared with numberOfGroups, which
    // includes the groups that the report leaves out.
    ++iterated;
    // The two internal groups are not shown to clients. The sGroup test must also come before the
    // counts, which are read through that pointer.
    if (g == nsGroup || g == grovelGroup || !g->sGroup) continue;
    const LocalGroup l{g, g->sGroup->NumberOfProviders(), g->sGroup->NumberOfLocalProviders(),
                       g->sGroup->NumberOfLocalSubscribers()};
    // A group is local when this node has at least one provider or subscriber in it. One with 5
    // providers, all on other nodes, is neither listed nor counted in the heading.
    if (l.localProviders + l.localSubscribers > 0) local.push_back(l);
  }
  // The iteration is closed before the first append that can return early, so no path leaves it
  // open.
  MGGroup::endGroupIteration();
  if (iterated != MGGroup::numberOfGroups())
    Line(TRACE_ERROR) << "The collection of MGGroups is inconsistent"
                      << " numGroups = " << MGGroup::numberOfGroups() << " found = " << iterated
                      << endl;
  if (!text.Append(kGroups, static_cast<int>(local.size()))) return;
  if (!local.empty() && !text.Append("%s", kColumns)) return;
  for (const LocalGroup& l : local)
    if (!text.Append(kGroupLine, l.group->name.text(), l.providers, l.localProviders,
                     l.localSubscribers))
      return;
}

// ---- The diagnostic database ------------------------------------------------

namespace {

struct Section {
  const char* name;   // in the start and end lines
  const char* table;  // its table in qdgs_info.db
};
// The position in this table is the section's bit number and also its case in ProduceSection. Vote
// at index 4 is selected by 0x10 or, in the long form, by 0x800. Reordering the rows means
// changing the switch and the meaning of the mask too.
const Section kSections[] = {
    {"NameServer", "NameServer_Info"},
    {"MetaGroup", "MetaGroup_Info"},
    {"Client", "Client_Info"},
    {"Group", "Group_Info"},
    {"Vote", "Vote_Info"},
    {"Counts", "Counts_Info"},
    {"PBS", "PBS_Info"},
};
const char kSnapshotTable[] = "Snapshot_Info";

// One request's work for the writer: the path and each table's text.  The
// caller and the writer each hold a reference; the last one frees it.
struct DiagWrite {
  std::string path;
  // The first member points at the table names, which are string constants, so no ownership goes
  // with it. The text is an own copy, which lets the main thread reuse the query string while the
  // writer is still running.
  std::vector<std::pair<const char*, std::string>> tables;
  qdpl_sem done = nullptr;
  // Starts at 2 for the caller and the writer. If no writer was started, the caller deletes the
  // object directly, since a single Release would only bring the count to 1.
  std::atomic<int> refs{2};
};

// Set by the main thread and cleared by the writer thread, hence atomic. While it is true no
// second writer is started, so two writers never work on the database at once.
std::atomic<bool> gWriterRunning{false};

// fetch_sub returns the value before the subtraction, so the holder that reads 1 is the last. The
// semaphore is deleted only here once a writer runs, so it still exists while the writer posts it,
// even if the main thread has stopped waiting.
void Release(DiagWrite* w) {
  if (w->refs.fetch_sub(1) != 1) return;
  qdpl_sem_private_delete(w->done);
  delete w;
}

// Readies a table for its one new row: created afresh in a new database,
// else emptied (made when it is missing) and selected once.
uint32_t PrepareTable(qdql_context* db, const char* table, bool created, unsigned long& msg) {
  char create[96], remove[96], select[96];
  std::snprintf(create, sizeof create, "CREATE TABLE %s ( DIAG_INFO CHAR )", table);
  std::snprintf(remove, sizeof remove, "DELETE FROM %s WHERE 1=1", table);
  std::snprintf(select, sizeof select, "select * from %s", table);
  msg = kMsgExecFailure;
  // A newly created database has no rows to remove, so creating the table is enough and the delete
  // and select are skipped.
  if (created) {
    const uint32_t rc = qdql_database_exec(db, create);
    return rc == kTableExists ? 0 : rc;
  }
  uint32_t rc = qdql_database_exec(db, remove);
  if (rc == kNoSuchTable) {
    rc = qdql_database_exec(db, create);
    if (rc == kTableExists) rc = 0;
  }
  if (rc != 0) return rc;
  qdql_relation* t = nullptr;
  rc = qdql_table_new(&t, db, select);
  if (rc == 0) qdql_table_delete(t);
  if (rc == kTableExists) rc = 0;
  if (rc != 0) msg = kMsgTableNewFailure;
  return rc;
}

void WriteTables(const DiagWrite& w) {
  qdql_context* db = nullptr;
  uint32_t rc =
      qdql_database_open(&db, w.path.c_str(),
                         static_cast<qdql_action_requested>(qdql_create_action | qdql_keep_action),
                         qdql_computer_scope);
  if (rc != 0) {
    qdlg_log_write(kMsgOpenFailure, "QDGS_D_QDQL_DATABASE_OPEN_FAILURE rc = %lx",
                   static_cast<unsigned long>(rc));
    return;
  }
  int performed = 0;
  rc = qdql_database_query_action_performed(db, &performed);
  if (rc != 0) {
    qdlg_log_write(kMsgActionFailure, "QDGS_D_QDQL_QUERY_ACTION_PERFORMED_FAILURE with rc = %lx",
                   static_cast<unsigned long>(rc));
    qdql_database_close(db);
    return;
  }
  // The open call either creates the database or keeps the present one, and the action query tells
  // which. The answer decides for every table of this request whether it is created or emptied.
  const bool created = performed == 1;
  for (const auto& [table, text] : w.tables) {
    unsigned long msg = kMsgExecFailure;
    rc = PrepareTable(db, table, created, msg);
    if (rc == 0) {
      char insert[96];
      // The doubled percent sign leaves one %s in the statement for qdql_database_exec to fill in.
      // The report text, which can be of any length, thus never has to fit into the 96 bytes.
      std::snprintf(insert, sizeof insert, "INSERT INTO %s ( DIAG_INFO ) VALUES ( %%s )", table);
      rc = qdql_database_exec(db, insert, text.c_str());
      msg = kMsgExecFailure;
    }
    // The first failure ends the whole write. Tables handled earlier in the loop have been
    // processed, and the later ones are not touched.
    if (rc != 0) {
      if (msg == kMsgTableNewFailure)
        qdlg_log_write(msg, "QDGS_D_QDQL_TABLE_NEW_FAILURE with rc = %lx",
                       static_cast<unsigned long>(rc));
      else
        qdlg_log_write(msg, "QDGS_D_QDQL_DATABASE_EXEC_FAILURE with rc = %lx",
                       static_cast<unsigned long>(rc));
      qdql_database_close(db);
      return;
    }
  }
  rc = qdql_database_tidy(db);
  if (rc != 0)
    qdlg_log_write(kMsgTidyFailure, "QDGS_D_QDQL_DATABASE_TIDY_FAILURE with rc = %lx",
                   static_cast<unsigned long>(rc));
  qdql_database_close(db);
}

void Writer(void* argument) {
  auto* w = static_cast<DiagWrite*>(argument);
  WriteTables(*w);
  // Free for the next request before the waiting main thread is woken, so
  // a request that follows a completed write is never refused.
  gWriterRunning = false;
  qdpl_sem_private_post(w->done);
  Release(w);
}

// The query string's text, then cleared (zeroed).
std::string TakeQueryString() {
  std::string text = gQueryString ? gQueryString : "";
  if (gQueryString) std::memset(gQueryString, 0, static_cast<size_t>(gQueryStringSize));
  return text;
}

// Writes the line over the start of the query string (made when missing).
void StartQueryString(const char* line) {
  if (!gQueryString) {
    gQueryString = static_cast<char*>(qdpl_malloc(gQueryStringSize));
    if (!gQueryString) return;
    std::memset(gQueryString, 0, static_cast<size_t>(gQueryStringSize));
  }
  std::snprintf(gQueryString, static_cast<size_t>(gQueryStringSize), "%s", line);
}

// Enlarges the buffer when the line and its NUL do not fit. With size 4096, 4090 characters used
// and a line of 30, 4121 bytes are needed and the size becomes 5121. If that fails, the line is
// dropped and the text so far stays.
void AppendQueryString(const char* line) {
  if (!gQueryString) return;
  const size_t used = std::strlen(gQueryString);
  const size_t need = used + std::strlen(line) + 1;
  if (need > static_cast<size_t>(gQueryStringSize)) {
    const int grown = static_cast<int>(need) + 1000;
    void* p = qdgsd_utils_os().queryRealloc(gQueryString, grown);
    if (!p) {
      qdlg_log_write(kMsgReallocFailure, "QDGS Daemon:  QDPL_REALLOC_FAILURE for querystring.");
      return;
    }
    gQueryString = static_cast<char*>(p);
    gQueryStringSize = grown;
  }
  std::memcpy(gQueryString + used, line, std::strlen(line) + 1);
}

// The section's trace lines, between its start and end lines.
std::string ProduceSection(NS& ns, int index, uint32_t mask) {
  const Section& s = kSections[index];
  int seconds = 0, milliseconds = 0;
  qdpl_query_init_time(&seconds, &milliseconds);
  char line[128];
  std::snprintf(line, sizeof line, "\nStart of %s Query Info:  Time = %ld.%d sec.\n", s.name,
                static_cast<long>(seconds), milliseconds);
  StartQueryString(line);
  // The long form only when the query asks for it.
  const uint32_t longBit = mask & (0x80u << index);
  switch (index) {
    case 0: ns.Dump(); break;
    case 1: MGGroup::dumpAll(); break;
    case 2:
      if (gNsReportDisplays.supplicants) gNsReportDisplays.supplicants(longBit);
      break;
    case 3:
      if (gNsReportDisplays.groups) gNsReportDisplays.groups(longBit);
      break;
    case 4:
      if (gNsReportDisplays.voting) gNsReportDisplays.voting(mask);
      break;
    case 5:
      if (gNsReportDisplays.objectCounts) gNsReportDisplays.objectCounts();
      break;
    case 6: pbs_status(); break;
  }
  std::snprintf(line, sizeof line, "End of %s Query Info.  \n", s.name);
  AppendQueryString(line);
  return TakeQueryString();
}

}  // namespace

bool RQCSocket::WriterRunning() { return gWriterRunning; }

// Gathers all texts on the calling thread and only then starts the writer, which therefore works
// on its own copies and never reads live daemon state.
void RQCSocket::OtherReq(NS& ns, uint32_t sectionMask, uint32_t form) {
  GsdFunctionRecord record(kIdOtherReq);
  FunctionTrace trace(TRACE_BLOCK, "RQCSocket::OtherReq");
  char* path = nullptr;
  const uint32_t rc = qdcf_get_name(qdcf_name_diag, "qdgs_info.db", &path);
  if (rc != 0) {
    qdlg_log_write(kMsgDiagPath,
                   "Failed to get the absolute pathname of the diagfile, qdcf_get_name () "
                   "returned %lx.\n",
                   static_cast<unsigned long>(rc));
    qdpl_free(path);
    return;
  }
  qdlg_log_write(kMsgDiagFileName, "diagFileName is %s.\n", SafeString(path));
  // Tested before any text is taken, so a refused request leaves the query string as it was.
  if (gWriterRunning) {
    qdlg_log_write(kMsgOpenFailure,
                   "QDGS Daemon:  the diagnostic database writer of an earlier request has not "
                   "finished; %s is not written.",
                   SafeString(path));
    qdpl_free(path);
    return;
  }
  auto* w = new DiagWrite;
  w->path = path;
  qdpl_free(path);
  // The snapshot must be taken before the loop, because the first section overwrites the start of
  // the query string.
  if (form & 1) w->tables.emplace_back(kSnapshotTable, TakeQueryString());
  for (int i = 0; i < static_cast<int>(std::size(kSections)); ++i)
    if (sectionMask & ((1u << i) | (0x80u << i)))
      w->tables.emplace_back(kSections[i].table, ProduceSection(ns, i, sectionMask));
  qdpl_thread thread = nullptr;
  if (qdpl_sem_private_new(&w->done) != 0) {
    qdlg_log_write(kMsgOpenFailure, "QDGS Daemon:  no semaphore for the diagnostic database.");
    delete w;
    return;
  }
  // Set before the thread is started. If it were set afterwards, a quick writer could clear it
  // first, and the flag would then stay true and refuse every later request.
  gWriterRunning = true;
  if (qdpl_thread_new(&thread, QDPL_MIN_STACK, w, Writer) != 0) {
    gWriterRunning = false;
    qdlg_log_write(kMsgOpenFailure, "QDGS Daemon:  no writer thread for the diagnostic database.");
    // No thread took over the second reference, so the object and its semaphore are removed here
    // directly.
    qdpl_sem_private_delete(w->done);
    delete w;
    return;
  }
  qdpl_thread_delete(thread);  // it runs on by itself
  // After a timeout the writer still uses the object. The path in the message can be read because
  // this thread's own reference is dropped only after the log line.
  if (qdpl_sem_private_wait_timed(w->done, kDiagWriteWaitMs) != 0)
    qdlg_log_write(kMsgOpenFailure,
                   "QDGS Daemon:  the database daemon did not complete the write of %s within %d "
                   "ms; the daemon goes on without it.",
                   w->path.c_str(), kDiagWriteWaitMs);
  Release(w);
}
