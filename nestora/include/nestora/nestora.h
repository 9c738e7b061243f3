// libnestora: one embedded Python interpreter per process, and a thin native layer over it.
//
// The interpreter is started on first use (get_interpreter_ref) and lives until the process ends.
// Between calls no thread holds the interpreter lock; every entry into Python goes through a
// nestora::GIL guard, which any thread may take, re-entrantly. Errors are exceptions derived from
// std::runtime_error; a Python error arrives as nestora::Exception whose text is the formatted
// traceback (so callers can search it for a qualified class name such as
// "pavlet.auth.AuthRejectedException").
//
// Nothing here includes Python.h: Python objects cross this interface only as PyObject pointers.
// The asyncio loop thread and the Future/Callback bridges are in <nestora/asyncio.h>.
#ifndef NESTORA_NESTORA_H
#define NESTORA_NESTORA_H

#include <json/value.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "nestora/export.h"

struct _object;
typedef struct _object PyObject;

namespace nestora {

// ---------------------------------------------------------------------------------------------
// Starting the interpreter

// Lifetime token of the interpreter this library started. Held only through std::shared_ptr;
// when the last holder lets go (at process exit) the interpreter is finalised, on the thread that
// started it (a thread of this library's own), and the release waits for that. A token released
// by a thread that holds the interpreter lock, or in a forked child, leaves the interpreter alive.
class NESTORA_EXPORT Interpreter {
 public:
  ~Interpreter();
  Interpreter(Interpreter const&) = delete;
  Interpreter& operator=(Interpreter const&) = delete;

 private:
  friend struct InterpreterAccess;
  Interpreter() = default;
};

// Starts the interpreter unless one is already running in the process (then nothing changes).
// The Python home is the parent of `base`; an empty `base` means the directory holding this
// library's file. When that home holds no standard library, the interpreter's own prefix is used;
// either way the home's package directory (<home>/lib/python3.X/site-packages) goes first on
// sys.path. Throws std::runtime_error ("Could not find library path", "Python home too long",
// "No Python standard library ..." when neither holds one, or the interpreter's own reason when
// it fails to start), std::range_error for a home that is not UTF-8. A start that failed inside the
// interpreter is not retried: later calls throw its reason. The start runs on the interpreter's
// own thread, which lives until it finalises the interpreter; the caller waits for the start.
NESTORA_EXPORT void initialize(std::string const& base);

// initialize(""), then a copy of the process-wide token. The copy is empty when something else
// in the process started the interpreter; this library never finalises such an interpreter.
NESTORA_EXPORT std::shared_ptr<Interpreter> get_interpreter_ref();

// ---------------------------------------------------------------------------------------------
// Errors

// A Python error; what() is the traceback text that traceback.format_exception gives.
class NESTORA_EXPORT Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Exception() override;
};

// Converts the Python error pending on this thread into nestora::Exception and throws it; throws
// std::runtime_error "Error() called without exception" when none is pending. Never returns.
// REQUIRES: the calling thread holds the interpreter lock.
[[noreturn]] NESTORA_EXPORT void Error();

// Calls Error() when a Python error is pending on this thread; otherwise returns.
NESTORA_EXPORT void ErrorCheck();

// ---------------------------------------------------------------------------------------------
// References

// Owning handle of one strong reference to a Python object (empty when null). Operations that
// change a reference count take the interpreter lock themselves; moves and lending do not. Every
// use of an empty handle other than destruction, clear() and bool throws std::runtime_error
// "Attempting to use default constructed Ref". One handle is not synchronised: do not change it
// on one thread while another uses it.
class NESTORA_EXPORT Ref {
 public:
  Ref() = default;
  // Adopts a new reference. A null pointer throws the pending Python error (see Error()), which
  // makes Ref(PyXxx(...)) the check of every interface call that returns a new reference.
  explicit Ref(PyObject* object);
  Ref(Ref const& other);
  Ref(Ref&& other);
  ~Ref();
  Ref& operator=(Ref const& other);
  Ref& operator=(Ref&& other);

  void clear();            // drops the reference now; nothing when empty
  PyObject* copy() const;  // the pointer with one added reference, owned by the caller
  PyObject* move();        // the pointer; the caller takes over the reference; handle empties
  PyObject* lend() const;  // the pointer without a reference, valid while this handle keeps it
  operator PyObject*() const { return lend(); }
  void check() const;
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Adds a reference to a non-null borrowed pointer and returns it (null stays null), so that a Ref
// may adopt it: Ref(takeRef(borrowed)). REQUIRES: the interpreter lock is held.
NESTORA_EXPORT PyObject* takeRef(PyObject* object);

// ---------------------------------------------------------------------------------------------
// The interpreter lock

// Holds the interpreter lock for a scope (PyGILState_Ensure/Release). Guards nest on one thread
// and are destroyed on the thread that made them, in reverse order. Throws std::runtime_error
// when no interpreter is running (or it is being finalised by another thread).
class NESTORA_EXPORT GIL {
 public:
  GIL();
  ~GIL();
  GIL(GIL const&) = delete;
  GIL& operator=(GIL const&) = delete;

 private:
  int state_;
};

// Gives the lock up for a scope when the calling thread holds it, and takes it back at the end;
// does nothing otherwise. For threads that may hold the lock while they wait for a thread that
// needs it. While it is in force the thread must not touch Python objects.
class NESTORA_EXPORT UnlockGIL {
 public:
  UnlockGIL();
  ~UnlockGIL();
  UnlockGIL(UnlockGIL const&) = delete;
  UnlockGIL& operator=(UnlockGIL const&) = delete;

 private:
  bool released_ = false;
  void* savedThreadState_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Namespaces and conversions

// A private global namespace: a dictionary holding only "__builtins__" at first. May be used
// from several threads one after another; every operation takes the lock for its duration.
class NESTORA_EXPORT Namespace {
 public:
  Namespace();
  void assign(char const* name, Ref const& value);
  Ref eval(char const* expression);  // one expression; its value
  void exec(char const* code);       // statements (file input); bound names land here
  Ref const& dict() const { return dict_; }

 private:
  Ref dict_;
};

// str() of the object as UTF-8 (embedded zero bytes kept). Python failures as nestora::Exception.
NESTORA_EXPORT std::string toString(Ref const& object);

// Converts dict (keys by str()), str, other sequences (tuples, lists, bytes), bool, int (64-bit
// signed) and None; anything else throws std::invalid_argument "<str(type)> not convertible to
// json". Integers beyond 64 bits and nesting deeper than Python's recursion limit (cycles
// included) throw nestora::Exception.
NESTORA_EXPORT Json::Value toJson(Ref const& object);

// A new Python callable "Function" that calls `function` with its positional argument tuple, on
// the calling thread with the lock held, and returns None. Whatever `function` throws is dropped:
// the Python caller never sees a native failure.
NESTORA_EXPORT Ref Function(std::function<void(Ref const&)> function);

}  // namespace nestora

#endif
