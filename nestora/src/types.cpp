// The three Python types that carry native objects into Python: "Function" (runs a
// std::function), "Future" (an asyncio done-callback that fulfils a boost::promise<Ref>) and
// "Callback" (fulfils a boost::promise<void> once). Their instances are handed to Python code;
// the types are published in no module. Calls arrive on whatever thread runs the Python code that
// calls them, always with the interpreter lock held.
#include <Python.h>

#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>

#include "nestora/asyncio.h"

namespace nestora {

namespace {

struct FunctionObject {
  PyObject_HEAD std::function<void(Ref const&)>* function;
};

template <typename Promise>
struct PromiseObject {
  PyObject_HEAD Promise* promise;
  int fired;
};
using FutureObject = PromiseObject<boost::promise<Ref>>;
using CallbackObject = PromiseObject<boost::promise<void>>;

PyObject* returnNone() {
  Py_INCREF(Py_None);
  return Py_None;
}

int initNoArguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments", Py_TYPE(self)->tp_name);
    return -1;
  }
  return 0;
}

void freeInstance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// ---- Function -----------------------------------------------------------------------------------

PyObject* functionCall(PyObject* self, PyObject* args, PyObject*) {
  auto* object = reinterpret_cast<FunctionObject*>(self);
  if (object->function) {
    try {
      (*object->function)(Ref(takeRef(args)));
    } catch (...) {
      // The Python caller never sees a native failure.
    }
    PyErr_Clear();
  }
  return returnNone();
}

void functionDealloc(PyObject* self) {
  auto* object = reinterpret_cast<FunctionObject*>(self);
  delete object->function;
  object->function = nullptr;
  freeInstance(self);
}

// ---- Future and Callback ------------------------------------------------------------------------

template <typename Object>
int promiseInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (initNoArguments(self, args, kwargs) != 0) return -1;
  auto* object = reinterpret_cast<Object*>(self);
  if (!object->promise) {
    try {
      object->promise = new std::remove_pointer_t<decltype(object->promise)>();
    } catch (std::bad_alloc const&) {
      PyErr_NoMemory();
      return -1;
    }
  }
  return 0;
}

template <typename Object>
void promiseDealloc(PyObject* self) {
  auto* object = reinterpret_cast<Object*>(self);
  delete object->promise;  // an unfulfilled promise fails its future with broken_promise
  object->promise = nullptr;
  freeInstance(self);
}

PyObject* futureCall(PyObject* self, PyObject* args, PyObject*) {
  auto* object = reinterpret_cast<FutureObject*>(self);
  if (object->fired || !object->promise) return returnNone();
  object->fired = 1;
  try {
    Ref future(takeRef(PyTuple_GetItem(args, 0)));
    Ref result(PyObject_CallMethod(future, "result", nullptr));
    object->promise->set_value(std::move(result));
  } catch (...) {
    try {
      object->promise->set_exception(boost::current_exception());
    } catch (...) {
    }
  }
  PyErr_Clear();
  return returnNone();
}

PyObject* callbackCall(PyObject* self, PyObject*, PyObject*) {
  auto* object = reinterpret_cast<CallbackObject*>(self);
  if (object->fired || !object->promise) return returnNone();
  object->fired = 1;
  try {
    object->promise->set_value();
  } catch (...) {
  }
  return returnNone();
}

// ---- type objects -------------------------------------------------------------------------------

struct TypeDef {
  char const* name;
  int size;
  initproc init;
  ternaryfunc call;
  destructor dealloc;
};

// Readied on first use, under the interpreter lock; a failure is retried on the next use.
PyObject* readyType(PyObject*& type, TypeDef const& def) {
  if (type) return type;
  static char emptyDoc[] = "";
  PyType_Slot slots[] = {
      {Py_tp_doc, emptyDoc},
      {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
      {Py_tp_init, reinterpret_cast<void*>(def.init)},
      {Py_tp_call, reinterpret_cast<void*>(def.call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)},
      {0, nullptr},
  };
  PyType_Spec spec = {def.name, def.size, 0, Py_TPFLAGS_DEFAULT, slots};
  type = PyType_FromSpec(&spec);  // lives until the process ends
  if (!type) Error();
  return type;
}

PyObject* g_functionType = nullptr;
PyObject* g_futureType = nullptr;
PyObject* g_callbackType = nullptr;

Ref makeInstance(PyObject*& type, TypeDef const& def) {
  return Ref(PyObject_CallNoArgs(readyType(type, def)));
}

TypeDef const kFunction{"Function", sizeof(FunctionObject), initNoArguments, functionCall,
                        functionDealloc};
TypeDef const kFuture{"Future", sizeof(FutureObject), promiseInit<FutureObject>, futureCall,
                      promiseDealloc<FutureObject>};
TypeDef const kCallback{"Callback", sizeof(CallbackObject), promiseInit<CallbackObject>,
                        callbackCall, promiseDealloc<CallbackObject>};

}  // namespace

Ref Function(std::function<void(Ref const&)> function) {
  GIL gil;
  Ref instance = makeInstance(g_functionType, kFunction);
  reinterpret_cast<FunctionObject*>(instance.lend())->function =
      new std::function<void(Ref const&)>(std::move(function));
  return instance;
}

std::pair<Ref, boost::future<Ref>> Future() {
  GIL gil;
  Ref instance = makeInstance(g_futureType, kFuture);
  boost::future<Ref> future =
      reinterpret_cast<FutureObject*>(instance.lend())->promise->get_future();
  return {std::move(instance), std::move(future)};
}

std::pair<Ref, boost::future<void>> Callback() {
  GIL gil;
  Ref instance = makeInstance(g_callbackType, kCallback);
  boost::future<void> future =
      reinterpret_cast<CallbackObject*>(instance.lend())->promise->get_future();
  return {std::move(instance), std::move(future)};
}

}  // namespace nestora
