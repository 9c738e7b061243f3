// Evaluation namespaces and the conversion of Python values to text and JSON.
#include <Python.h>

#include <boost/throw_exception.hpp>

#include "nestora/nestora.h"

namespace nestora {

Namespace::Namespace() {
  GIL gil;
  dict_ = Ref(PyDict_New());
  Ref builtins(PyImport_ImportModule("builtins"));
  if (PyDict_SetItemString(dict_, "__builtins__", builtins) != 0) Error();
}

void Namespace::assign(char const* name, Ref const& value) {
  value.check();
  GIL gil;
  // The outcome of the store is not examined: it fails only when out of memory.
  if (PyDict_SetItemString(dict_, name, value) != 0) PyErr_Clear();
}

Ref Namespace::eval(char const* expression) {
  GIL gil;
  return Ref(PyRun_String(expression, Py_eval_input, dict_, dict_));
}

void Namespace::exec(char const* code) {
  GIL gil;
  Ref result(PyRun_String(code, Py_file_input, dict_, dict_));
}

std::string toString(Ref const& object) {
  object.check();
  GIL gil;
  Ref text(PyObject_Str(object));
  Py_ssize_t size = 0;
  char const* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (!bytes) Error();
  return std::string(bytes, static_cast<std::size_t>(size));
}

namespace {

// Raised inside the conversion when a Python error is pending. The error is turned into an
// exception only once the recursion has unwound: formatting a RecursionError's traceback at the
// depth where it happened would itself run out of depth.
struct PendingPythonError {};

[[noreturn]] void pending() { throw PendingPythonError(); }

PyObject* checked(PyObject* object) {
  if (!object) pending();
  return object;
}

// Bounded by Python's own recursion limit, so deep or cyclic structures fail cleanly instead of
// exhausting the native stack.
struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting to json")) pending();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

std::string text(PyObject* object) {
  Ref str(checked(PyObject_Str(object)));
  Py_ssize_t size = 0;
  char const* bytes = PyUnicode_AsUTF8AndSize(str.lend(), &size);
  if (!bytes) pending();
  return std::string(bytes, static_cast<std::size_t>(size));
}

Json::Value convert(PyObject* object) {
  if (PyDict_Check(object)) {
    RecursionGuard guard;
    Json::Value result(Json::objectValue);
    Ref items(checked(PyMapping_Items(object)));
    Py_ssize_t size = PyList_Size(items);
    if (size < 0) pending();
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = checked(PyList_GetItem(items, i));  // borrowed (key, value) tuple
      PyObject* key = checked(PyTuple_GetItem(item, 0));
      PyObject* value = checked(PyTuple_GetItem(item, 1));
      result[text(key)] = convert(value);
    }
    return result;
  }
  if (PyUnicode_Check(object)) return Json::Value(text(object));
  if (PySequence_Check(object)) {
    RecursionGuard guard;
    Py_ssize_t size = PySequence_Size(object);
    if (size < 0) pending();
    Json::Value result(Json::arrayValue);
    result.resize(static_cast<Json::ArrayIndex>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      Ref item(checked(PySequence_GetItem(object, i)));
      result[static_cast<Json::ArrayIndex>(i)] = convert(item);
    }
    return result;
  }
  if (PyBool_Check(object)) return Json::Value(object == Py_True);
  if (PyLong_Check(object)) {
    long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) pending();
    return Json::Value(static_cast<Json::Int64>(value));
  }
  if (object == Py_None) return Json::Value();
  std::string type = text(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  boost::throw_exception(std::invalid_argument(type + " not convertible to json"));
}

}  // namespace

Json::Value toJson(Ref const& object) {
  object.check();
  GIL gil;
  try {
    return convert(object);
  } catch (PendingPythonError const&) {
    Error();
  }
}

}  // namespace nestora
