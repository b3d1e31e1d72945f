// Test support: a scoped override of one seam table.
//
// Every seam of the product has one form: a struct of the calls
// (<module>_os_calls), <module>_os() returning the table in use, and
// <module>_reset_os() putting the real calls back.  A test replaces entries
// through a qdtest::scoped_os, never through the table itself, so that the
// real calls are back when the test (or one case of a table) ends, whatever
// way it leaves, and no fake leaks into the next test:
//
//   qdtest::scoped_os os(qdgl_socket_os, qdgl_socket_reset_os);
//   os->recv = failing_recv;
//   ... the code under test now calls failing_recv ...
//   os->recv = os.real().recv;   // one entry back, the others stay
//
// As a member of a fixture it covers SetUp, the test body and TearDown.
// Construction resets the table first, so a test always starts from the
// real calls.  Use it on the test's main thread, while no other thread uses
// the table (what each seam's header asks of a replacement); the functions
// installed must stay valid until the override ends.  Overrides of one
// table do not nest: the inner one's end puts the real calls back.
#pragma once

namespace qdtest {

template <class Table>
class scoped_os {
 public:
  using getter = Table& (*)();
  using resetter = void (*)();

  scoped_os(getter get, resetter reset) : get_(get), reset_(reset) {
    reset_();
    real_ = get_();
  }
  // Installs calls as a whole (a changed copy of real()).
  scoped_os(getter get, resetter reset, const Table& calls) : scoped_os(get, reset) {
    get_() = calls;
  }
  scoped_os(const scoped_os&) = delete;
  scoped_os& operator=(const scoped_os&) = delete;
  ~scoped_os() { reset_(); }

  // The table in use, to change entries.
  Table* operator->() const { return &get_(); }
  Table& operator*() const { return get_(); }
  // The real calls, as they were when the override began.
  const Table& real() const { return real_; }
  // Back to the real calls; the override still ends with a reset.
  void reset() const { reset_(); }

 private:
  getter get_;
  resetter reset_;
  Table real_{};
};

// A scoped replacement of one seam object that a module keeps per instance
// and sets through a call returning the previous one (qdrm's
// qdrm_net_set and the like): installs replacement, and sets the previous
// one back when it leaves scope.  Declare it after the replacement object,
// so that it ends first.
template <class Seam>
class scoped_seam {
 public:
  using setter = Seam* (*)(Seam*);
  scoped_seam(setter set, Seam* replacement) : set_(set), previous_(set(replacement)) {}
  scoped_seam(const scoped_seam&) = delete;
  scoped_seam& operator=(const scoped_seam&) = delete;
  ~scoped_seam() { set_(previous_); }

 private:
  setter set_;
  Seam* previous_;
};

}  // namespace qdtest
