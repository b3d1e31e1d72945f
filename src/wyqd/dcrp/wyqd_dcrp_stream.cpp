// wyqd_dcrp_stream.cpp: the replication stream's writers and readers, one
// walk and one reader over two registries (a small table of key calls).
//
// Invariants:
//   1. A writer's text is balanced: every 1 has its 3, every 0 its 4.
//   2. A reader applies a tree up to its first failing step and no further;
//      every key it opened is closed before it returns or throws.
//   3. Values of a key precede its subkeys, so a reader never writes into
//      a parent after its first subkey.
#include "wyqd_dcrp_stream.h"

#include "wyqd_dcrp_reg_ops.h"
#include "wyqd_dcrp_trace.h"

#include <string.h>

#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "qdgl_value_array.h"
#include "qdwin/registry.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// Each walker below takes its registry as a reg_ops parameter, so a change to the walk or the
// reader changes the NT and the cluster pair alike.
const reg_ops& kNt = wyqd_dcrp_nt_ops;
const reg_ops& kCluster = wyqd_dcrp_cluster_ops;

constexpr DWORD kNameChars = 100;  // names of at most 99 characters
// The first-try buffer only: copy_values reads larger data a second time at the size reported.
constexpr DWORD kDataBytes = 1200;

void end_record(qdgl_output& out) { out << "\r\n"; }

// Ends at the first NUL or at size, whichever comes first, because string data in the registry
// need not be terminated. Bytes short of a whole character are dropped by the division, and empty
// data gives "".
std::wstring text_of(const BYTE* data, DWORD size) {
  const auto* w = reinterpret_cast<const wchar_t*>(data);
  size_t n = size / sizeof(wchar_t), len = 0;
  while (len < n && w[len]) ++len;
  return std::wstring(w, len);
}

// One value record (tag 2, or 5 for a string the "%" test would mistype).
void write_value(qdgl_output& out, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      const std::wstring text = text_of(data, size);
      const bool percent = text.find(L'%') != std::wstring::npos;
      // REG_SZ "100%" has percent true and the comparison false, so it goes out as tag 5 with type
      // 1; REG_EXPAND_SZ "%TEMP%" has both true and goes out as a plain tag 2. This must stay the
      // mirror of the "%" test in set_read_value.
      if (percent == (type == REG_EXPAND_SZ)) {
        out << qdgl_value(WYQD_DCRP_VALUE) << wyqd_uni_value(name) << wyqd_uni_value(text);
      } else {
        out << qdgl_value(WYQD_DCRP_TYPED_VALUE) << wyqd_uni_value(name)
            << qdgl_value(static_cast<int>(type)) << wyqd_uni_value(text);
      }
      break;
    }
    case REG_BINARY:
      out << qdgl_value(WYQD_DCRP_VALUE) << wyqd_uni_value(name)
          << qdgl_value(qdgl_refcounted_vector_of<unsigned char>(data, static_cast<int>(size)));
      break;
    case REG_DWORD: {
      int32_t v = 0;
      // Data shorter than four bytes fills the first bytes of v and leaves the others 0; longer
      // data is cut at four.
      memcpy(&v, data, size < 4 ? size : 4);
      out << qdgl_value(WYQD_DCRP_VALUE) << wyqd_uni_value(name) << qdgl_value(static_cast<int>(v));
      break;
    }
    case REG_MULTI_SZ: {
      qdgl_value_array items;
      const auto* w = reinterpret_cast<const wchar_t*>(data);
      size_t n = size / sizeof(wchar_t), at = 0;
      // The list ends at an empty string or at the end of the data, so a missing final NUL does no
      // harm. For "a", NUL, "b", NUL, NUL, n is 5: at goes 0, 2, 4, and w[4] ends the loop with
      // two items.
      while (at < n && w[at]) {
        size_t len = 0;
        while (at + len < n && w[at + len]) ++len;
        items += wyqd_uni_value(std::wstring(w + at, len));
        at += len + 1;
      }
      out << qdgl_value(WYQD_DCRP_VALUE) << wyqd_uni_value(name) << qdgl_value(items);
      break;
    }
    default:
      // Thrown before a field of this record is written. The exception passes through
      // copy_recursive and stream_out, which close their keys but add no 3 or 4, so the text in
      // out stops inside its tree.
      throw exc_not_implemented_t(__FILE__, __LINE__, "exc_not_implemented");
  }
  end_record(out);
}

// Value and subkey records written by this thread's last writer call.
thread_local uint64_t t_records = 0;

// Every value record of key; 0 or the first error.
uint32_t copy_values(const reg_ops& ops, HKEY key, qdgl_output& out) {
  std::vector<BYTE> data(kDataBytes);
  wchar_t name[kNameChars];
  for (DWORD index = 0;; ++index) {
    // Back to 1200 bytes for each value, also after a larger one, so that the buffer matches the
    // size passed in and the test on 234 below compares with the right length.
    data.assign(kDataBytes, 0);
    wmemset(name, 0, kNameChars);
    // The call overwrites chars and size with the lengths found, so both need their full capacity
    // again before each call, the retry included.
    DWORD chars = kNameChars, type = 0, size = kDataBytes;
    LONG rc = ops.enum_value(key, index, name, &chars, &type, data.data(), &size);
    // 234 is returned for a name as well as for data that does not fit; the reported size tells
    // them apart. A value of 3000 bytes gives 3000 > 1200 and is read again; a long name with 100
    // bytes of data is not, and its 234 is returned below.
    if (rc == 234 && size > data.size()) {
      // Data beyond the buffer: once more at the size reported.  A name
      // over the limit fails again and stops the walk.
      data.assign(size, 0);
      chars = kNameChars;
      rc = ops.enum_value(key, index, name, &chars, &type, data.data(), &size);
    }
    if (rc == 259) return 0;
    if (rc != 0) {
      wyqd_trace("rc = %d RegEnumValue() failed.", static_cast<int>(rc));
      return static_cast<uint32_t>(rc);
    }
    write_value(out, name, type, data.data(), size);
    ++t_records;
  }
}

// Values, then each subkey between 1 and 3.  0 or the first error.
uint32_t copy_recursive(const reg_ops& ops, HKEY key, qdgl_output& out) {
  uint32_t rc = copy_values(ops, key, out);
  if (rc != 0) return rc;
  // Raised by an open, lowered only by a close that succeeded, so what remains after the loop is
  // the number of failed closes at this level.
  int open = 0;
  for (DWORD index = 0; rc == 0; ++index) {
    wchar_t name[kNameChars] = {0};
    DWORD chars = kNameChars;
    LONG e = ops.enum_key(key, index, name, &chars);
    if (e == 259) break;
    if (e != 0) {
      wyqd_trace("rc = %d RegEnumKeyEx(%ls) failed.", static_cast<int>(e), name);
      rc = static_cast<uint32_t>(e);
      break;
    }
    HKEY sub = nullptr;
    e = ops.open_sub(key, name, &sub);
    if (e != 0) {
      wyqd_trace("rc = %d RegOpenKeyEx(%ls) failed.", static_cast<int>(e), name);
      rc = static_cast<uint32_t>(e);
      break;
    }
    ++open;
    out << qdgl_value(WYQD_DCRP_SUBKEY) << wyqd_uni_value(name);
    end_record(out);
    ++t_records;
    try {
      // An error here does not leave the loop at once: the 3 is written and sub closed first, then
      // the loop condition sees rc. That keeps the 1 and 3 records paired at each level on the way
      // up.
      rc = copy_recursive(ops, sub, out);
    } catch (...) {
      ops.close(sub);
      throw;
    }
    out << qdgl_value(WYQD_DCRP_NO_MORE_SUBKEY);
    end_record(out);
    LONG closed = ops.close(sub);
    if (closed == 0) {
      --open;
    } else {
      wyqd_trace("rc2 = %d RegCloseKey(%ls) failed.", static_cast<int>(closed), name);
    }
  }
  if (ops.count_open && open != 0) {
    wyqd_trace("reg_open_close( COUNT = %d )", open);
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: reg_open_close == 0");
  }
  return rc;
}

uint32_t stream_out(const reg_ops& ops, const wchar_t* path, qdgl_output& out) {
  // Reset before the path test, so a call with a null path counts 0 records rather than those of
  // the call before.
  t_records = 0;
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  HKEY key = nullptr;
  // Opened before the root record is written: a path that cannot be opened adds nothing to out.
  LONG e = ops.open(path, &key);
  if (e != 0) {
    wyqd_trace("rc = %d %s(%ls) failed.", static_cast<int>(e), ops.name, path);
    return static_cast<uint32_t>(e);
  }
  out << qdgl_value(WYQD_DCRP_ROOT) << wyqd_uni_value(path);
  end_record(out);
  uint32_t rc = 0;
  try {
    rc = copy_recursive(ops, key, out);
  } catch (...) {
    ops.close(key);
    throw;
  }
  // Written after a failed walk too, so a reader takes the shortened tree for a whole one. The
  // return code is the one sign of the failure, and a caller must test it before using the text.
  out << qdgl_value(WYQD_DCRP_END);
  end_record(out);
  LONG closed = ops.close(key);
  if (closed != 0) wyqd_trace("rc2 = %d RegCloseKey(%ls) failed.", static_cast<int>(closed), path);
  return rc;
}

// Sets one value read from a tag-2 record; kinds the format does not carry
// are skipped (0).
LONG set_read_value(const reg_ops& ops, HKEY key, const std::wstring& name, const qdgl_value& v,
                    int typed) {
  if (v.is_int()) {
    int32_t d = v.as_int();
    return ops.set_value(key, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4);
  }
  if (v.is_uni()) {
    const std::wstring text = wyqd_wide(v.as_unicharp());
    // typed is 0 for a tag-2 record, which leaves the choice to the "%" test; otherwise it is the
    // registry type itself.
    DWORD type = typed ? static_cast<DWORD>(typed)
                       : (text.find(L'%') != std::wstring::npos ? REG_EXPAND_SZ : REG_SZ);
    // The size counts the terminator: "ab" is stored as three characters.
    return ops.set_value(key, name.c_str(), type, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  if (v.is_bin()) {
    const auto& b = v.as_bin();
    return ops.set_value(key, name.c_str(), REG_BINARY, static_cast<const unsigned char*>(b),
                         b.length());
  }
  if (v.is_value_array()) {
    std::wstring list;
    const qdgl_value_array& a = v.as_value_array();
    // Each item brings its own NUL: "a" and "b" give four characters, and the closing NUL below
    // makes five.
    for (unsigned i = 0; i < a.get_size(); ++i) {
      list += wyqd_wide(a[i].as_unicharp());
      list.push_back(L'\0');
    }
    list.push_back(L'\0');  // the list's end: an empty array is this one NUL
    return ops.set_value(key, name.c_str(), REG_MULTI_SZ,
                         reinterpret_cast<const BYTE*>(list.data()),
                         static_cast<DWORD>(list.size() * sizeof(wchar_t)));
  }
  return 0;
}

bool subkey_name_ok(const std::wstring& name) {
  // A backslash separates levels in a path, so a name holding one would create two levels for a
  // single record, while depth counts one.
  return !name.empty() && name.find(L'\\') == std::wstring::npos;
}

// Creates top, then follows the records with one key open at a time, each key created by its full
// path. lengths holds the path length of each level, depth + 1 entries with the current one last.
// From "Cluster" (7), subkey "Groups" makes the path 14 long and lengths {7, 14}; its 3 pops the
// 14 and cuts the path back to 7. Keys and values applied before a failure stay: nothing here
// undoes them.
uint32_t clone_sub_tree(const reg_ops& ops, const std::wstring& top, qdgl_input& in) {
  std::wstring path = top;
  std::vector<size_t> lengths{path.size()};
  int depth = 0;
  HKEY key = nullptr;
  LONG e = ops.create(path, &key);
  if (e != 0) {
    wyqd_trace("rc = %d RegCreateKeyEx(%ls) failed.", static_cast<int>(e), path.c_str());
    return static_cast<uint32_t>(e);
  }
  // The current key, closed on every way out.
  auto fail = [&](uint32_t rc) {
    // key is null whenever no handle is held, so the catch block below can call this after a close
    // without closing twice.
    if (key) ops.close(key);
    key = nullptr;
    return rc;
  };
  try {
    for (;;) {
      qdgl_value tag;
      in >> tag;
      if (tag.is_null()) {
        wyqd_trace("EOF depth = %d", depth);
        return fail(WYQD_RC_STATE_READ_FAILED);
      }
      switch (tag.as_int()) {
        case WYQD_DCRP_SUBKEY: {
          const std::wstring name = wyqd_read_uni(in);
          if (!subkey_name_ok(name)) return fail(WYQD_RC_INVALID_PARAMETER);
          ++depth;
          path += L"\\" + name;
          lengths.push_back(path.size());
          // The parent's handle is given up here and not reopened after the subkey's 3, which is
          // why the parent's values have to come first.
          LONG closed = ops.close(key);
          key = nullptr;
          if (closed != 0) {
            wyqd_trace("rc = %d RegCloseKey() failed.", static_cast<int>(closed));
            return static_cast<uint32_t>(closed);
          }
          e = ops.create(path, &key);
          if (e != 0) {
            key = nullptr;
            wyqd_trace("rc = %d RegCreateKeyEx(%ls) failed.", static_cast<int>(e), path.c_str());
            return static_cast<uint32_t>(e);
          }
          break;
        }
        case WYQD_DCRP_VALUE:
        case WYQD_DCRP_TYPED_VALUE: {
          const bool typed = tag.as_int() == WYQD_DCRP_TYPED_VALUE;
          const std::wstring name = wyqd_read_uni(in);
          int type = 0;
          if (typed) {
            type = wyqd_read_int(in);
            // The type goes unchanged to set_value along with text data, so only the two string
            // types may pass; 0 would also read as "untyped" in set_read_value.
            if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(WYQD_RC_INVALID_PARAMETER);
          }
          qdgl_value data;
          in >> data;
          if (typed && !data.is_uni()) return fail(WYQD_RC_INVALID_PARAMETER);
          e = set_read_value(ops, key, name, data, type);
          if (e != 0) {
            wyqd_trace("rc = %d RegSetValueEx(%ls) failed.", static_cast<int>(e), name.c_str());
            return fail(static_cast<uint32_t>(e));
          }
          break;
        }
        case WYQD_DCRP_NO_MORE_SUBKEY:
          // Tested before the pop: the top's own length must stay in lengths, or back() would be
          // called on an empty vector.
          if (depth == 0)
            throw exc_out_of_range_t(__FILE__, __LINE__, "end of subkeys at the top of a tree");
          --depth;
          lengths.pop_back();
          // Only the path moves up; key is still the subkey just ended. The next record must
          // therefore be a 1, 3 or 4, since a value here would be set in that subkey and not in
          // its parent.
          path.resize(lengths.back());
          break;
        case WYQD_DCRP_END: {
          if (depth != 0) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: depth == 0");
          LONG closed = ops.close(key);
          key = nullptr;
          if (closed != 0) wyqd_trace("rc = %d RegCloseKey() failed.", static_cast<int>(closed));
          return static_cast<uint32_t>(closed);
        }
        default:
          wyqd_trace("unexpected DCRP type");
          throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
      }
    }
  } catch (...) {
    // The returned 0 is unused; the call is made for its close, and the exception carries the
    // error.
    fail(0);
    throw;
  }
}

uint32_t stream_in(const reg_ops& ops, const wchar_t* prefix, qdgl_input& in,
                   bool (*root_ok)(const std::wstring&) = nullptr) {
  const std::wstring pre = prefix ? prefix : L"";
  uint32_t rc = 0;
  for (;;) {
    qdgl_value v;
    in >> v;
    // rc is 0 whenever this line is reached, so an input without trees succeeds.
    if (v.is_null()) return rc;
    if (v.as_int() != WYQD_DCRP_ROOT)
      throw exc_assertion_failed_t(__FILE__, __LINE__,
                                   "assertion failed: value.as_int() == WYQD_DCRP_ROOT");
    const std::wstring root = wyqd_read_uni(in);
    // root_ok sees the root as the stream names it, without the prefix. The two are joined with no
    // separator: "Copy\" and "Cluster" give "Copy\Cluster".
    rc = root_ok && !root_ok(root) ? WYQD_RC_INVALID_PARAMETER : clone_sub_tree(ops, pre + root, in);
    if (rc != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_clone_sub_tree() failed.", static_cast<int>(rc));
      // After a failure the input stands somewhere inside the tree, where no root record can be
      // expected, so the trees behind it cannot be read.
      return rc;
    }
  }
}

}  // namespace

uint32_t wyqd_dcrp_stream_out_ntreg(const wchar_t* path, qdgl_output& out) {
  wyqd_dcrp_traced traced(0x10, "wyqd_dcrp_stream_out_ntreg");
  return traced.exit(stream_out(kNt, path, out));
}

uint32_t wyqd_dcrp_stream_out_ntreg(const wchar_t* path, qdgl_output& out, uint64_t* records) {
  const uint32_t rc = wyqd_dcrp_stream_out_ntreg(path, out);
  // Must be read on the thread that made the call, before another writer call there resets the
  // count. It is set on an error return too, but not when the writer throws.
  if (records) *records = t_records;
  return rc;
}

uint32_t wyqd_dcrp_stream_in_ntreg(const wchar_t* prefix, qdgl_input& in) {
  wyqd_dcrp_traced traced(0x0F, "wyqd_dcrp_stream_in_ntreg");
  // Without a root_ok, each root in the stream is taken as it stands; a caller that has to limit
  // where the trees go uses the overload below.
  return traced.exit(stream_in(kNt, prefix, in));
}

uint32_t wyqd_dcrp_stream_in_ntreg(const wchar_t* prefix, qdgl_input& in,
                                   bool (*root_ok)(const std::wstring& root)) {
  wyqd_dcrp_traced traced(0x0F, "wyqd_dcrp_stream_in_ntreg");
  return traced.exit(stream_in(kNt, prefix, in, root_ok));
}

uint32_t wyqd_dcrp_clone_sub_tree_ntreg(const wchar_t* path, qdgl_input& in) {
  // Tested here because clone_sub_tree takes a std::wstring, which cannot be built from a null
  // pointer.
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  return clone_sub_tree(kNt, path, in);
}

uint32_t wyqd_dcrp_stream_out(const wchar_t* path, qdgl_output& out) {
  wyqd_dcrp_traced traced(0x02, "wyqd_dcrp_stream_out");
  // A null path is refused by stream_out itself, inside the cluster call.
  return traced.exit(wyqd_dcrp_with_cluster([&] { return stream_out(kCluster, path, out); }));
}

uint32_t wyqd_dcrp_stream_in(const wchar_t* prefix, qdgl_input& in) {
  wyqd_dcrp_traced traced(0x01, "wyqd_dcrp_stream_in");
  return traced.exit(wyqd_dcrp_with_cluster([&] { return stream_in(kCluster, prefix, in); }));
}

uint32_t wyqd_dcrp_clone_sub_tree(const wchar_t* path, qdgl_input& in) {
  // Unlike the writer above, null is refused before wyqd_dcrp_with_cluster is called.
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  return wyqd_dcrp_with_cluster([&] { return clone_sub_tree(kCluster, path, in); });
}
