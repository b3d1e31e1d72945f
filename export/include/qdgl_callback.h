// qdgl_callback.h: callback objects.
//
// qdgl_callback<T> is the abstract callback that the timer (qdgl_timer.h)
// calls: call() does the work with a value of T passed by reference, clone()
// makes a copy on the heap.  Its users derive their own callbacks from it
// (bound to an object and a member function, or to a plain function); the
// library only calls and deletes them.
//
// Threads: a callback is called on the thread of whoever holds it (the
// timer's thread for timer entries); it needs no lock of its own unless its
// user shares it.
#pragma once

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

template <class T>
class qdgl_callback {
 public:
  virtual ~qdgl_callback() {}
  // Does the work.  An exception it throws passes to its caller.
  virtual void call(T& value) = 0;
  // A new copy on the heap, owned by the caller.
  virtual qdgl_callback* clone() const = 0;
};

// A callback bound to an object of class C and one of its member functions
// taking a constant T reference; call() invokes it, an empty one (no object
// or no function) does nothing.  The object is not owned.
template <class C, class T>
class qdgl_member_function_callback : public qdgl_callback<T> {
 public:
  using function_type = void (C::*)(const T&);
  qdgl_member_function_callback() : object_(nullptr), function_(nullptr) {}
  qdgl_member_function_callback(C* object, function_type function)
      : object_(object), function_(function) {}
  void call(T& value) override {
    if (object_ && function_) (object_->*function_)(value);
  }
  qdgl_callback<T>* clone() const override {
    return new qdgl_member_function_callback(object_, function_);
  }

 private:
  C* object_;
  function_type function_;
};

QDGL_NAMESPACE_END
