// qdql_list.h: the circular doubly linked lists that hold every table, row,
// cell and open database of the configuration database.
//
// An element carries its link as a base part: a class E that lives in lists
// of E kept by owners of type O derives from qdgl_cdll_element_of<E, O> (or,
// when the list is a directory with a key K, from
// qdgl_cdll_keyed_element_of<E, O, K>).  A class may derive from several
// such bases to sit in several kinds of list at once (a table is in its
// database's directory and in its base table's list of derived tables).
// The owner holds the list (its sentinel); the list owns its elements:
// destroying the list destroys them front to back with `delete`, so
// elements are always heap objects.
//
//   qdgl_cdll_container_of<E, O>        a list; insertion appends, iteration
//                                       runs in insertion order
//   qdgl_cdll_directory_of<E, O, K>     a list whose elements carry a key K
//                                       right after their link, looked up by
//                                       a linear scan that returns the first
//                                       element of that key (keys are not
//                                       unique: nothing refuses a second one)
//
// An element's destructor unlinks it.  An element unlinked from its list
// (`remove`) is linked only to itself and may be linked again (`insert`,
// `push_back`); the statement journal of a database uses this to keep rows
// and tables that a statement removed until the statement is over.
//
// Failures: front() and back() of an empty list throw
// exc_assertion_failed_t ("assertion failed: !empty()"); the non-const
// directory lookup throws exc_does_not_exist_t with the text
// member : "<name>" does not exist, the const lookup exc_does_not_exist_t
// ("exc_does_not_exist").  Nothing else fails or allocates.
//
// Threads: the lists lock nothing; the owner's lock guards them (one lock
// per database).
#pragma once

#include <stddef.h>

#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

// One link: the next and the previous link.  A link that is in no list
// points to itself both ways.
class qdgl_cdll_link {
 public:
  qdgl_cdll_link() : _next(this), _prev(this) {}
  qdgl_cdll_link(const qdgl_cdll_link&) = delete;
  qdgl_cdll_link& operator=(const qdgl_cdll_link&) = delete;
  ~qdgl_cdll_link() { unlink(); }

  bool is_linked() const { return _next != this; }
  qdgl_cdll_link* next() const { return _next; }
  qdgl_cdll_link* prev() const { return _prev; }

  // Links this (unlinked) link just before pos.
  void link_before(qdgl_cdll_link& pos) {
    _next = &pos;
    _prev = pos._prev;
    pos._prev->_next = this;
    pos._prev = this;
  }
  // Takes this link out of its list; it then points to itself.
  void unlink() {
    _prev->_next = _next;
    _next->_prev = _prev;
    _next = _prev = this;
  }
  // Points to itself without touching the links it pointed to.
  void forget() { _next = _prev = this; }

 private:
  qdgl_cdll_link* _next;
  qdgl_cdll_link* _prev;
};

template <class E, class O>
class qdgl_cdll_container_of;

// The link that makes E an element of the lists of E kept by an O.
template <class E, class O>
class qdgl_cdll_element_of : private qdgl_cdll_link {
 protected:
  // Unlinked.
  qdgl_cdll_element_of() = default;
  // Appended to list.
  explicit qdgl_cdll_element_of(qdgl_cdll_container_of<E, O>& list) { list.link_back(*this); }
  ~qdgl_cdll_element_of() = default;  // the link unlinks itself

 private:
  friend class qdgl_cdll_container_of<E, O>;
  qdgl_cdll_link& link() { return *this; }
  const qdgl_cdll_link& link() const { return *this; }
  static E& element_of(qdgl_cdll_link& l) {
    return static_cast<E&>(static_cast<qdgl_cdll_element_of&>(l));
  }
};

template <class E, class O>
class qdgl_cdll_container_of {
  using element_base = qdgl_cdll_element_of<E, O>;

 public:
  // A position in the list: an element's link, or end() (the sentinel).
  template <class V>
  class basic_iterator {
   public:
    basic_iterator() : _p(nullptr) {}
    explicit basic_iterator(qdgl_cdll_link* p) : _p(p) {}
    V& operator*() const { return element_base::element_of(*_p); }
    V* operator->() const { return &element_base::element_of(*_p); }
    basic_iterator& operator++() {
      _p = _p->next();
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator old = *this;
      _p = _p->next();
      return old;
    }
    basic_iterator& operator--() {
      _p = _p->prev();
      return *this;
    }
    bool operator==(const basic_iterator& o) const { return _p == o._p; }
    bool operator!=(const basic_iterator& o) const { return _p != o._p; }
    qdgl_cdll_link* link() const { return _p; }

   private:
    qdgl_cdll_link* _p;
  };
  using iterator = basic_iterator<E>;
  using const_iterator = basic_iterator<const E>;

  qdgl_cdll_container_of() = default;
  qdgl_cdll_container_of(const qdgl_cdll_container_of&) = delete;
  qdgl_cdll_container_of& operator=(const qdgl_cdll_container_of&) = delete;
  // Destroys the elements front to back.
  ~qdgl_cdll_container_of() { clear(); }

  bool empty() const { return !_sentinel.is_linked(); }
  // Number of elements (a walk of the list).
  size_t size() const {
    size_t n = 0;
    for (const qdgl_cdll_link* p = _sentinel.next(); p != &_sentinel; p = p->next()) ++n;
    return n;
  }

  E& front() {
    check_not_empty();
    return element_base::element_of(*_sentinel.next());
  }
  const E& front() const {
    check_not_empty();
    return element_base::element_of(*_sentinel.next());
  }
  E& back() {
    check_not_empty();
    return element_base::element_of(*_sentinel.prev());
  }
  const E& back() const {
    check_not_empty();
    return element_base::element_of(*_sentinel.prev());
  }

  iterator begin() { return iterator(_sentinel.next()); }
  iterator end() { return iterator(&_sentinel); }
  const_iterator begin() const { return const_iterator(_sentinel.next()); }
  const_iterator end() const { return const_iterator(sentinel()); }
  // The position of an element of this list.
  static iterator position_of(E& e) { return iterator(&static_cast<element_base&>(e).link()); }
  // The element after e, or null when e is the last one.
  E* next_of(const E& e) const {
    qdgl_cdll_link* n = static_cast<const element_base&>(e).link().next();
    return n == sentinel() ? nullptr : &element_base::element_of(*n);
  }

  // Appends an element that is in no list of this kind.
  void push_back(E& e) { link_back(e); }
  // Links an element that is in no list of this kind just before pos.
  void insert(iterator pos, E& e) { static_cast<element_base&>(e).link().link_before(*pos.link()); }
  // Unlinks e and links it again just before before (an element of the
  // same list, not e itself).
  void move_before(E& e, E& before) {
    qdgl_cdll_link& l = static_cast<element_base&>(e).link();
    l.unlink();
    l.link_before(static_cast<element_base&>(before).link());
  }
  // Takes e out of its list (it is not destroyed).
  static void remove(E& e) { static_cast<element_base&>(e).link().unlink(); }
  // Whether e is in some list of this kind.
  static bool is_linked(const E& e) {
    return static_cast<const element_base&>(e).link().is_linked();
  }

  // Destroys every element, front to back (each unlinks itself).
  void clear() {
    while (!empty()) delete &front();
  }
  // Empties the list without destroying or unlinking its elements, for an
  // owner that ends their lives itself without running their links'
  // destructors (the elements' links still point into the list: nothing
  // may use them again).
  void forget() { _sentinel.forget(); }

 private:
  friend class qdgl_cdll_element_of<E, O>;
  void link_back(element_base& e) { e.link().link_before(_sentinel); }
  qdgl_cdll_link* sentinel() const { return const_cast<qdgl_cdll_link*>(&_sentinel); }
  void check_not_empty() const {
    if (empty()) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: !empty()");
  }

  qdgl_cdll_link _sentinel;
};

// The link of an element of a directory, followed by its key.
template <class E, class O, class K>
class qdgl_cdll_keyed_element_of : public qdgl_cdll_element_of<E, O> {
 public:
  const K& get_key() const { return _key; }
  void set_key(const K& key) { _key = key; }

 protected:
  explicit qdgl_cdll_keyed_element_of(const K& key) : _key(key) {}
  qdgl_cdll_keyed_element_of(const K& key, qdgl_cdll_container_of<E, O>& list)
      : qdgl_cdll_element_of<E, O>(list), _key(key) {}
  ~qdgl_cdll_keyed_element_of() = default;

 private:
  K _key;
};

template <class E, class O, class K>
class qdgl_cdll_directory_of : public qdgl_cdll_container_of<E, O> {
  using keyed = qdgl_cdll_keyed_element_of<E, O, K>;

 public:
  // The first element whose key equals name (byte for byte); none throws
  // exc_does_not_exist_t: member : "<name>" does not exist.
  E& operator[](const K& name) {
    E* e = find(name);
    if (!e) throw_missing(name);
    return *e;
  }
  // The same; none throws exc_does_not_exist_t ("exc_does_not_exist").
  const E& operator[](const K& name) const {
    E* e = find(name);
    if (!e) throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
    return *e;
  }
  bool contains(const K& name) const { return find(name) != nullptr; }
  // The first element of that key, or null.
  E* find(const K& name) const {
    auto& self = const_cast<qdgl_cdll_directory_of&>(*this);
    // Names made from one text share their characters (the lexer keeps a
    // thread's recent identifiers), so the same characters are equal at once.
    const char* wanted = static_cast<const char*>(name);
    for (auto it = self.begin(); it != self.end(); ++it) {
      const K& key = static_cast<const keyed&>(*it).get_key();
      if (static_cast<const char*>(key) == wanted || key == name) return &*it;
    }
    return nullptr;
  }

 private:
  [[noreturn]] static void throw_missing(const K& name) {
    const qdgl_ntarray_of<char, 0> text =
        qdgl_ntarray_of<char, 0>("member : \"") + name + "\" does not exist";
    throw exc_does_not_exist_t(__FILE__, __LINE__, text);
  }
};
