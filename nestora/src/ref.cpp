// Python object references, the interpreter lock guards and the conversion of Python errors.
#include <Python.h>

#include <boost/throw_exception.hpp>
#include <iostream>

#include "nestora/nestora.h"

namespace nestora {

namespace {

[[noreturn]] void throwEmpty() {
  boost::throw_exception(std::runtime_error("Attempting to use default constructed Ref"));
}

// A reference can outlive the interpreter (a future's value destroyed by an exit handler that
// runs after finalisation, or while another thread finalises); it is then left alone rather than
// touching a dead interpreter.
bool interpreterUsable() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

void release(PyObject* object) {
  if (!object || !interpreterUsable()) return;
  GIL gil;
  Py_DECREF(object);
}

// Touched only with the interpreter lock held.
int g_errorNesting = 0;

}  // namespace

Exception::~Exception() = default;

// ---- GIL ----------------------------------------------------------------------------------------

GIL::GIL() {
  if (!Py_IsInitialized())
    boost::throw_exception(std::runtime_error("The Python interpreter is not running"));
  // A thread that is not the finalising one would be ended by the interpreter inside Ensure.
  if (_Py_IsFinalizing() && !PyGILState_Check())
    boost::throw_exception(std::runtime_error("The Python interpreter is shutting down"));
  state_ = static_cast<int>(PyGILState_Ensure());
}

GIL::~GIL() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

UnlockGIL::UnlockGIL() {
  // Before the interpreter exists PyGILState_Check answers 1; there is nothing to give up then.
  if (Py_IsInitialized() && PyGILState_Check()) {
    savedThreadState_ = PyEval_SaveThread();
    released_ = true;
  }
}

UnlockGIL::~UnlockGIL() {
  if (released_) PyEval_RestoreThread(static_cast<PyThreadState*>(savedThreadState_));
}

// ---- Ref ----------------------------------------------------------------------------------------

Ref::Ref(PyObject* object) : object_(object) {
  if (!object_) Error();
}

Ref::Ref(Ref const& other) {
  if (!other.object_) throwEmpty();
  GIL gil;
  Py_INCREF(other.object_);
  object_ = other.object_;
}

Ref::Ref(Ref&& other) {
  if (!other.object_) throwEmpty();
  object_ = other.object_;
  other.object_ = nullptr;
}

Ref::~Ref() {
  try {
    release(object_);
  } catch (...) {
    // GIL refused (interpreter shutting down): the reference is left to the dying interpreter.
  }
}

Ref& Ref::operator=(Ref const& other) {
  if (this == &other) return *this;
  clear();
  if (!other.object_) throwEmpty();
  GIL gil;
  Py_INCREF(other.object_);
  object_ = other.object_;
  return *this;
}

Ref& Ref::operator=(Ref&& other) {
  if (this == &other) return *this;
  clear();
  if (!other.object_) throwEmpty();
  object_ = other.object_;
  other.object_ = nullptr;
  return *this;
}

void Ref::clear() {
  PyObject* object = object_;
  object_ = nullptr;
  release(object);
}

PyObject* Ref::copy() const {
  if (!object_) throwEmpty();
  GIL gil;
  Py_INCREF(object_);
  return object_;
}

PyObject* Ref::move() {
  if (!object_) throwEmpty();
  PyObject* object = object_;
  object_ = nullptr;
  return object;
}

PyObject* Ref::lend() const {
  if (!object_) throwEmpty();
  return object_;
}

void Ref::check() const {
  if (!object_) throwEmpty();
}

PyObject* takeRef(PyObject* object) {
  Py_XINCREF(object);
  return object;
}

// ---- errors -------------------------------------------------------------------------------------

void Error() {
  GIL gil;
  struct Nesting {
    Nesting() { ++g_errorNesting; }
    ~Nesting() { --g_errorNesting; }
  } nesting;

  if (g_errorNesting > 1) {
    // Formatting the first error failed: report the second one and give up on both.
    PyErr_PrintEx(0);
    std::cerr << "Python exception raised during Error()" << std::endl;
    boost::throw_exception(std::runtime_error("Python exception raised during Error()"));
  }

  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) boost::throw_exception(std::runtime_error("Error() called without exception"));
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref typeRef(type);
  Ref valueRef(value ? value : takeRef(Py_None));
  Ref tbRef(traceback ? traceback : takeRef(Py_None));

  Namespace ns;
  ns.assign("type", typeRef);
  ns.assign("value", valueRef);
  ns.assign("tb", tbRef);
  ns.exec("import traceback\nexc_str = ''.join(traceback.format_exception(type, value, tb))");
  boost::throw_exception(Exception(toString(ns.eval("exc_str"))));
}

void ErrorCheck() {
  GIL gil;
  if (PyErr_Occurred()) Error();
}

}  // namespace nestora
