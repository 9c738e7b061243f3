// Starting and finalising the embedded interpreter.
//
// Start-up is checked as far as possible before Py_InitializeFromConfig, because a start that
// fails inside the interpreter cannot be retried in the same process; and the interpreter's
// status is turned into an exception, so a bad installation never aborts the host process.
//
// The interpreter is started, and finalised, on a thread of this library's own (the interpreter's
// thread), not on the caller's. Py_FinalizeEx belongs on the thread that started Python: that
// thread's state is the interpreter's main thread state, and from any other thread
// threading._shutdown() waits for that state to be deleted, which only its own thread can do. A
// caller's thread may end long before the process does (a Node.js worker that made the first
// printer finder), and the exit handlers run on whichever thread calls exit(); finalising there
// would wait for ever. The interpreter's thread lives as long as the interpreter: between start and
// finalisation it waits, holding no lock, for the last token to let go.
#include <Python.h>
#include <dlfcn.h>
#include <unistd.h>

#include <boost/throw_exception.hpp>
#include <codecvt>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <locale>
#include <mutex>
#include <thread>

#include "home.h"
#include "nestora/nestora.h"

namespace fs = std::filesystem;

namespace nestora {

struct InterpreterAccess {
  static std::shared_ptr<Interpreter> make() {
    return std::shared_ptr<Interpreter>(new Interpreter());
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

// What the interpreter's thread and the token's destructor share.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  bool finaliseAsked = false;  // the last token has let go
  bool finished = false;       // Py_FinalizeEx has returned
  pid_t pid = 0;               // the process it runs in (a forked child has no such thread)
  std::thread::id thread;      // the interpreter's thread
};
// Made once and never freed: the last token may be released by any exit handler.
Host* g_host = nullptr;

// How the interpreter's thread reports its start.
struct StartOutcome {
  std::string failure;             // empty when Python runs
  bool insideInterpreter = false;  // Py_InitializeFromConfig itself failed: not to be retried
};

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

// On the interpreter's thread: configures and starts Python, puts the home's packages first on
// sys.path, and gives the interpreter lock up again. Returns the thread state it saved.
PyThreadState* startPython(std::wstring const& effectiveHome, std::string const& packageDir,
                           bool& insideInterpreter) {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // the host owns SIGINT
  check(PyConfig_SetString(&config, &config.program_name, L"" NESTORA_PYTHON_EXECUTABLE), &config);
  check(PyConfig_SetString(&config, &config.home, effectiveHome.c_str()), &config);
  PyStatus status = Py_InitializeFromConfig(&config);
  insideInterpreter = PyStatus_Exception(status);
  check(status, &config);
  PyConfig_Clear(&config);

  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* dir = PyUnicode_FromString(packageDir.c_str());
  if (path && dir && PySequence_Contains(path, dir) == 0) PyList_Insert(path, 0, dir);
  Py_XDECREF(dir);
  // threading names the thread that first imports it as the main thread: make it this one, the
  // thread that finalises.
  Py_XDECREF(PyImport_ImportModule("threading"));
  PyErr_Clear();
  return PyEval_SaveThread();
}

void runInterpreter(Host* host, std::wstring effectiveHome, std::string packageDir,
                    std::promise<StartOutcome> started) {
  host->thread = std::this_thread::get_id();  // read by others only once the start has succeeded
  PyThreadState* saved = nullptr;
  StartOutcome outcome;
  try {
    saved = startPython(effectiveHome, packageDir, outcome.insideInterpreter);
  } catch (std::exception const& e) {
    outcome.failure = e.what();
  } catch (...) {
    outcome.failure = "Python failed to start";
  }
  bool running = outcome.failure.empty();
  started.set_value(std::move(outcome));
  if (!running) return;

  std::unique_lock<std::mutex> lock(host->mutex);
  host->changed.wait(lock, [host] { return host->finaliseAsked; });
  lock.unlock();
  PyEval_RestoreThread(saved);
  Py_FinalizeEx();
  lock.lock();
  host->finished = true;
  host->changed.notify_all();
}

// Asks the interpreter's thread to finalise and waits until it has.
void finalise(Host& host) {
  std::unique_lock<std::mutex> lock(host.mutex);
  host.finaliseAsked = true;
  host.changed.notify_all();
  host.changed.wait(lock, [&host] { return host.finished; });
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
  if (!g_host || !Py_IsInitialized() || _Py_IsFinalizing()) return;
  // Released by what the finalisation itself destroys: it is already under way.
  if (std::this_thread::get_id() == g_host->thread) return;
  // A forked child has no interpreter thread; its copy of the interpreter is left as it is.
  if (getpid() != g_host->pid) return;
  // The last token let go inside a Python call (this thread holds the interpreter lock): the
  // interpreter's thread could not take the lock, and Python still runs under that call, so the
  // interpreter is left alive.
  if (PyGILState_Check()) return;
  finalise(*g_host);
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

  if (!g_host) g_host = new Host();
  g_host->pid = getpid();
  std::promise<StartOutcome> started;
  std::future<StartOutcome> outcome = started.get_future();
  std::thread(runInterpreter, g_host, std::move(effectiveHome), detail::packageDirFor(home),
              std::move(started))
      .detach();
  StartOutcome result = outcome.get();
  if (!result.failure.empty()) {
    if (result.insideInterpreter) g_startFailure = result.failure;
    boost::throw_exception(std::runtime_error(result.failure));
  }
  try {
    g_interpreter = InterpreterAccess::make();
  } catch (...) {
    finalise(*g_host);
    throw;
  }
}

std::shared_ptr<Interpreter> get_interpreter_ref() {
  initialize(std::string());
  std::lock_guard<std::mutex> lock(g_startMutex);
  return g_interpreter;
}

}  // namespace nestora
