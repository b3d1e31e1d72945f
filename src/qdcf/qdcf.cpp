// Configuration access: base directory, database paths, file paths and
// kernel-object names.
#include "qdcf.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "qdgl_exc.h"
#include "qdpl.h"
#include "qdql_class.h"
#include "qdtr.h"
#include "qdwin/node.h"

// A value of the wrong type is reported with the database's end-of-rows
// code, QDQL_NO_MORE (0x20040000).

namespace {

// Sizes count the terminating NUL. The limit of 1023 in qdcf_getenv is this size less one, so the
// two have to change together.
constexpr size_t kBufferSize = 1024;

// Entry and exit records of one traced function.
class traced {
 public:
  traced(uint32_t id, uint32_t hook, uint32_t mask, uint32_t event)
      : _id(id), _mask(mask), _event(event) {
    (void)hook;
  }
  // Nothing is written on destruction, so each return path has to pass through here to leave an
  // exit record. The record appears when the function's mask bit or the next higher one is on: for
  // 0x100, either 0x100 or 0x200.
  uint32_t done(uint32_t rc) const {
    if (trcevents & (_mask | (_mask << 1))) qdtr_exit_errcode(_id, _event, _mask, rc, 0);
    return rc;
  }
  uint32_t id() const { return _id; }

 private:
  uint32_t _id, _mask, _event;
};

// The text is passed as an argument and not as the format, so a percent sign in it has no effect.
void trace_error(uint32_t id, const char* text) {
  if (trcevents & 0x2) qdtr_formater_local(qdtr_fun, id, kQdtrFailHook, 0)("%s", text);
}

// A zero-filled 1024-byte result buffer from the platform allocator.
struct result_buffer {
  // The allocation runs before the constructor body and may yield null, so users test p before
  // calling set.
  char* p = static_cast<char*>(qdpl_malloc(kBufferSize));
  result_buffer() {
    if (p) memset(p, 0, kBufferSize);
  }
  ~result_buffer() { qdpl_free(p); }
  // Copies text in; false when it does not fit with its NUL.
  bool set(const std::string& text) {
    // A text of 1023 characters still fits; one of 1024 does not, and the buffer then stays as it
    // was.
    if (text.size() + 1 > kBufferSize) return false;
    memcpy(p, text.c_str(), text.size() + 1);
    return true;
  }
  // Ownership moves to the caller: p becomes null, so the destructor no longer frees the buffer
  // handed out. Every return before this call lets the destructor free it.
  char* release() {
    char* r = p;
    p = nullptr;
    return r;
  }
};

// The base directory, or false.
bool base_dir(std::string& base) {
  char buffer[kBufferSize];
  // An instance directory that is unset, empty or longer than 1023 characters counts as absent,
  // and the install directory is tried next. Only the second lookup is marked required, so an
  // unset instance directory alone traces no failure.
  if (!qdcf_getenv("QD_INSTANCE_DIR", 0, buffer) && !qdcf_getenv("QD_INSTALL_DIR", 1, buffer))
    return false;
  base = buffer;
  return true;
}

// Kind 4's name of the state-machine definition directory, "<base>/smd/".
constexpr char kSmdDirectory[] = "..\\smd\\";

// A file name that stays in its directory.
bool plain_file_name(const char* name) {
  // Two dots are refused anywhere, so "a..b" fails too. An empty name passes, which is why callers
  // test for that themselves.
  return !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

// The casts matter because the character tests are undefined for negative char values. "_a1"
// passes; "1a" and the empty string do not.
bool plain_identifier(const char* s) {
  if (!*s || !(isalpha(static_cast<unsigned char>(*s)) || *s == '_')) return false;
  for (; *s; ++s)
    if (!(isalnum(static_cast<unsigned char>(*s)) || *s == '_')) return false;
  return true;
}

std::string join(const std::string& base, const char* dir) { return base + "/" + dir; }

}  // namespace

// Returns 1 only after the whole value is copied; on 0 the buffer is untouched. The required flag
// affects tracing alone, not the result.
qd_bool qdcf_getenv(const char* variable, qd_bool required, char* buffer) {
  if (trcevents & 0x10000)
    qdtr_formater_local(qdtr_fun, 0x46010500u, kQdtrInternalHook, 0)("%s, %s",
                                                                     variable ? variable : "", "");
  traced t(0x46010500u, kQdtrInternalHook, 0x10000u, 43);
  // The comma expression records the exit and then returns its second operand, since the traced
  // code is not this function's result.
  if (!variable || !*variable || !buffer) return t.done(0), 0;
  const char* value = getenv(variable);
  if (!value) {
    if (required && (trcevents & 0x2))
      qdtr_formater_local(qdtr_fun, t.id(), kQdtrFailHook, 0)(
          "The following required environment variable does not exist: %s\n", variable);
    return t.done(0), 0;
  }
  const size_t n = strlen(value);
  if (n == 0 || n > 1023) return t.done(0), 0;
  memcpy(buffer, value, n + 1);
  t.done(0);
  return 1;
}

// Builds the path without looking at the disk, so success does not mean that the file exists.
qd_bool qdcf_get_meta_path(char* buffer) {
  if (trcevents & 0x10000)
    qdtr_formater_local(qdtr_fun, 0x46010400u, kQdtrInternalHook, 0)("%p", buffer);
  traced t(0x46010400u, kQdtrInternalHook, 0x10000u, 43);
  std::string base;
  if (!buffer || !base_dir(base)) return t.done(0), 0;
  const std::string path = join(join(base, "config"), "qdmeta.cfg");
  if (path.size() + 1 > kBufferSize) return t.done(0), 0;
  memcpy(buffer, path.c_str(), path.size() + 1);
  t.done(0);
  return 1;
}

// The text is assembled in a string and copied into the result buffer at the end. A name within
// the length limit can therefore still fail once the directory is put in front of it. *result is
// written on success only.
uint32_t qdcf_get_name(qdcf_name_kind kind, const char* name, char** result) {
  if (trcevents & 0x100)
    qdtr_formater_local(qdtr_fun, 0x46010200u, 0x02160000u, 0)("%d, %p", kind, name);
  traced t(0x46010200u, 0x02160000u, 0x100u, 23);
  if (!name || !*name || strlen(name) > 1024 || !result) return t.done(QDPL_RC_INVALID_PARAMETER);
  // The switch below relies on this range check: its default branch would treat an unknown kind as
  // a diagnostic file.
  if (kind < qdcf_name_object || kind > qdcf_name_diag) return t.done(QDPL_RC_INVALID_PARAMETER);
  result_buffer out;
  if (!out.p) return t.done(QDPL_RC_NO_MEMORY);

  std::string text;
  if (kind == qdcf_name_exe) {
    char install[kBufferSize];
    // The value itself is not used here; the call makes an unset, empty or overlong variable fail
    // with its own status before the path is built.
    if (!qdcf_getenv("QD_INSTALL_DIR", 1, install)) return t.done(QDQL_NO_MORE);
    if (!plain_file_name(name)) return t.done(QDPL_RC_INVALID_PARAMETER);
    text = qdwin::program_path(name);
  } else {
    std::string base;
    if (!base_dir(base)) return t.done(QDPL_RC_INVALID_PARAMETER);
    switch (kind) {
      case qdcf_name_object:
      case qdcf_name_trc_key: {
        // With base "/opt/qd" and name "a/b", the separators become dots and the first dot is
        // dropped, giving "opt.qd.config." followed by the fixed prefix and "a.b". Separators are
        // allowed in these names because none survives.
        text = join(join(base, "config"), "MERVOX_KVX_QD_") + name;
        for (char& c : text)
          if (c == '/' || c == '\\') c = '.';
        if (text[0] == '.') text.erase(0, 1);
        break;
      }
      case qdcf_name_config: text = join(base, "config") + "/"; break;
      default: {
        // The one name that leaves the trace directory: the definition
        // directory of resource services beside it.
        if (kind == qdcf_name_trc && strcmp(name, kSmdDirectory) == 0) {
          // This match has to come before the plain-name check, which would refuse its dots and
          // backslashes. Unlike the directories below, this one is not created.
          text = join(base, "smd") + "/";
          break;
        }
        if (!plain_file_name(name)) return t.done(QDPL_RC_INVALID_PARAMETER);
        const char* dir = kind == qdcf_name_log ? "log" : kind == qdcf_name_trc ? "trc" : "diag";
        const std::string d = join(base, dir);
        mkdir(d.c_str(), 0777);  // an existing directory or a failure changes nothing
        text = join(d, name);
        break;
      }
    }
  }
  if (!out.set(text)) return t.done(QDPL_RC_INVALID_PARAMETER);
  *result = out.release();
  return t.done(0);
}

// The status alone does not tell a null from an unsupported type, as both return QDQL_NO_MORE;
// value->type does, with 0 or 6. Rejected arguments leave *value untouched.
uint32_t qdcf_get(const char* database, const char* table, const char* column, _qdcf_value* value) {
  if (trcevents & 0x10000)
    qdtr_formater_local(qdtr_fun, 0x46010300u, kQdtrInternalHook, 0)(
        "%s, %s, %s", database ? database : "", table ? table : "", column ? column : "");
  traced t(0x46010300u, kQdtrInternalHook, 0x10000u, 43);
  if (!database || !*database || !table || !*table || !column || !*column || !value)
    return t.done(QDPL_RC_INVALID_PARAMETER);
  // Names go into the statement text: only plain identifiers, and short
  // enough for the statement buffer.
  if (!plain_identifier(table) || !plain_identifier(column) ||
      strlen(table) + strlen(column) + 13 > kBufferSize)
    return t.done(QDPL_RC_INVALID_PARAMETER);
  // "select " and " from " take 7 and 6 characters, which is the 13 in the length check above.
  const std::string statement = std::string("select ") + column + " from " + table;
  try {
    qdql_context ctx(database, static_cast<qdql_action_requested>(18), qdql_snapshot_scope);
    qdql_relation rel(ctx, statement.c_str());
    qdql_cursor row = rel.begin();
    // Thrown to the handler below, so an empty table leaves by the same route as a database error
    // and returns the exception's code.
    if (row == rel.end()) throw exc_end_of_input_t(__FILE__, __LINE__, "exc_end_of_input");
    const qdgl_value& v = *row[column];
    if (v.is_null()) {
      value->type = 0;
      return t.done(QDQL_NO_MORE);
    }
    if (v.is_int()) {
      value->type = 2;
      value->value.i32 = v.as_int();
      return t.done(0);
    }
    if (v.is_charp()) {
      const char* s = v.as_charp();
      const size_t n = strlen(s);
      // The caller gets its own copy, since the cursor, relation and context all end with this
      // block.
      char* copy = static_cast<char*>(qdpl_malloc(static_cast<int>(n + 1)));
      if (!copy) return t.done(QDPL_RC_NO_MEMORY);
      memcpy(copy, s, n + 1);
      value->type = 3;
      value->value.str = copy;
      return t.done(0);
    }
    value->type = 6;
    return t.done(QDQL_NO_MORE);
  } catch (const exc_t& e) {
    return t.done(e.code);
  } catch (const std::bad_alloc&) {
    return t.done(QDPL_RC_NO_MEMORY);
  }
}

// Reads the file name for the scope from the meta database and puts the configuration directory in
// front of it. *path is set on success only.
uint32_t qdcf_get_db_name(qdcf_scope_kind scope, char** path) {
  if (trcevents & 0x100) qdtr_formater_local(qdtr_fun, 0x46010100u, 0x02160000u, 0)("%d", scope);
  traced t(0x46010100u, 0x02160000u, 0x100u, 23);
  if (!path) return t.done(QDPL_RC_INVALID_PARAMETER);
  result_buffer out;
  if (!out.p) return t.done(QDPL_RC_NO_MEMORY);
  std::string base;
  if (!base_dir(base)) return t.done(QDPL_RC_INVALID_PARAMETER);
  char meta[kBufferSize];
  if (!qdcf_get_meta_path(meta)) {
    trace_error(t.id(), "Meta config DB not found");
    return t.done(QDPL_RC_INVALID_PARAMETER);
  }
  const char* column = scope == qdcf_scope_computer  ? "computer_configuration_name"
                       : scope == qdcf_scope_cluster ? "cluster_configuration_name"
                                                     : nullptr;
  if (!column) return t.done(QDPL_RC_INVALID_PARAMETER);
  // Zeroed so that type is 0 if qdcf_get fails early; the cleanup below frees the string only when
  // type is 3.
  _qdcf_value v{};
  uint32_t rc = qdcf_get(meta, "meta_configuration", column, &v);
  // A successful read of an integer column is still an error here, because a file name has to be a
  // string.
  if (rc == 0 && v.type != 3) rc = QDQL_NO_MORE;
  if (rc == 0) {
    // The stored name is a file in the configuration directory.
    if (!*v.value.str || !plain_file_name(v.value.str) ||
        !out.set(join(join(base, "config"), v.value.str)))
      rc = QDPL_RC_INVALID_PARAMETER;
  }
  // Runs on success and failure alike, and only after set has copied the name into the result.
  if (v.type == 3) qdpl_free(v.value.str);
  if (rc) return t.done(rc);
  *path = out.release();
  return t.done(0);
}
