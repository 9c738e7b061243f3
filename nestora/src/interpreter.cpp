// Starting and finalising the embedded interpreter.
//
// Start-up is checked as far as possible before Py_InitializeFromConfig, because a start that
// fails inside the interpreter cannot be retried in the same process; and the interpreter's
// status is turned into an exception, so a bad installation never aborts the host process.
#include <Python.h>
#include <dlfcn.h>

#include <boost/throw_exception.hpp>
#include <codecvt>
#include <cstring>
#include <filesystem>
#include <locale>
#include <mutex>

#include "home.h"
#include "nestora/nestora.h"

namespace fs = std::filesystem;

namespace nestora {

struct InterpreterAccess {
  static std::shared_ptr<Interpreter> make(void* saved) {
    std::shared_ptr<Interpreter> token(new Interpreter());
    token->savedThreadState_ = saved;
    return token;
  }
};

namespace {

#define NESTORA_STR2(x) #x
#define NESTORA_STR(x) NESTORA_STR2(x)
constexpr char const* kPythonDir =
    "python" NESTORA_STR(PY_MAJOR_VERSION) "." NESTORA_STR(PY_MINOR_VERSION);

// Released by the exit handlers, after the asyncio loop object (created later, so destroyed
// earlier) and every other holder have let go.
std::shared_ptr<Interpreter> g_interpreter;
std::mutex g_startMutex;
std::string g_startFailure;  // set when the interpreter itself refused to start
// The interpreter keeps pointing at its home for the life of the process.
wchar_t g_pythonHome[1024];

std::string narrow(std::wstring const& wide) {
  std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>> conv;
  return conv.to_bytes(wide);
}

bool holdsStandardLibrary(std::string const& home) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(home) / "lib" / kPythonDir / "os.py", ec);
}

std::string libraryDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&initialize), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0')
    boost::throw_exception(std::runtime_error("Could not find library path"));
  return fs::absolute(info.dli_fname).parent_path().string();
}

// Inside a host that loaded us with RTLD_LOCAL (a Node.js addon), libpython's symbols are not
// global, and extension modules of the standard library then fail to load. Promote it.
void makePythonSymbolsGlobal() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Py_IsInitialized), &info) != 0 && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);  // kept open for good
}

void check(PyStatus status, PyConfig* config) {
  if (!PyStatus_Exception(status)) return;
  std::string reason = "Python failed to start";
  if (status.func) reason += std::string(" (") + status.func + ")";
  if (status.err_msg) reason += std::string(": ") + status.err_msg;
  if (PyStatus_IsExit(status)) reason += ": exit code " + std::to_string(status.exitcode);
  PyConfig_Clear(config);
  boost::throw_exception(std::runtime_error(reason));
}

}  // namespace

namespace detail {

std::wstring pythonHomeFor(std::string const& base) {
  // The home is base joined with "../": the parent of the base directory.
  fs::path path = fs::absolute(fs::path(base)).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "a/b/"
  fs::path home = path.has_relative_path() ? path.parent_path() : path;
  std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>> conv;
  std::wstring wide = conv.from_bytes(home.string());  // throws std::range_error
  if (wide.size() >= sizeof(g_pythonHome) / sizeof(g_pythonHome[0]))
    boost::throw_exception(std::runtime_error("Python home too long"));
  return wide;
}

std::string packageDirFor(std::string const& home) {
  return (fs::path(home) / "lib" / kPythonDir / "site-packages").string();
}

std::string buildPrefix() { return NESTORA_PYTHON_PREFIX; }

}  // namespace detail

Interpreter::~Interpreter() {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  // The lock is taken back with the state the starting thread saved when that is this thread;
  // from any other thread, with a state of its own.
  auto* saved = static_cast<PyThreadState*>(savedThreadState_);
  if (saved && PyGILState_GetThisThreadState() == saved && !PyGILState_Check())
    PyEval_RestoreThread(saved);
  else
    PyGILState_Ensure();
  Py_FinalizeEx();
}

void initialize(std::string const& base) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (Py_IsInitialized()) return;
  if (!g_startFailure.empty()) boost::throw_exception(std::runtime_error(g_startFailure));

  std::wstring wideHome = detail::pythonHomeFor(base.empty() ? libraryDirectory() : base);
  std::memcpy(g_pythonHome, wideHome.c_str(), (wideHome.size() + 1) * sizeof(wchar_t));
  std::string home = narrow(wideHome);

  // Use the home only where it holds a standard library; otherwise the interpreter's own prefix,
  // with the home's packages first on sys.path.
  std::wstring effectiveHome;
  if (holdsStandardLibrary(home)) {
    effectiveHome = g_pythonHome;
  } else if (holdsStandardLibrary(detail::buildPrefix())) {
    std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>> conv;
    effectiveHome = conv.from_bytes(detail::buildPrefix());
  } else {
    boost::throw_exception(std::runtime_error("No Python standard library (lib/" +
                                              std::string(kPythonDir) + "/os.py) under " + home +
                                              " or " + detail::buildPrefix()));
  }

  makePythonSymbolsGlobal();

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // the host owns SIGINT
  check(PyConfig_SetString(&config, &config.program_name, L"" NESTORA_PYTHON_EXECUTABLE), &config);
  check(PyConfig_SetString(&config, &config.home, effectiveHome.c_str()), &config);
  PyStatus status = Py_InitializeFromConfig(&config);
  if (PyStatus_Exception(status)) {
    try {
      check(status, &config);
    } catch (std::runtime_error const& e) {
      g_startFailure = e.what();
      throw;
    }
  }
  PyConfig_Clear(&config);

  // Our packages go first on sys.path in either case.
  {
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* dir = PyUnicode_FromString(detail::packageDirFor(home).c_str());
    if (path && dir && PySequence_Contains(path, dir) == 0) PyList_Insert(path, 0, dir);
    Py_XDECREF(dir);
    PyErr_Clear();
  }

  void* saved = PyEval_SaveThread();
  try {
    g_interpreter = InterpreterAccess::make(saved);
  } catch (...) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(saved));
    Py_FinalizeEx();
    throw;
  }
}

std::shared_ptr<Interpreter> get_interpreter_ref() {
  initialize(std::string());
  std::lock_guard<std::mutex> lock(g_startMutex);
  return g_interpreter;
}

}  // namespace nestora
