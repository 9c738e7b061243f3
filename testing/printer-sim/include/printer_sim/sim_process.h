// printer_sim::SimProcess runs the simulated printer control service (printer_sim.py) as a child
// process for a test: on a free loopback TCP port or on a Unix socket, waits until it listens,
// sends it control commands and reads its transcript, and stops it again. The child never outlives
// the test: it is killed when the object is destroyed, and it also stops by itself when the test
// process dies (its standard input is a pipe that only the test holds open).
//
// Thread safety: commands may be sent from several threads; they are serialised on one control
// connection. Construction and destruction belong to one thread.
//
// Header-only; POSIX and jsoncpp. See testing/printer-sim/README.md for the control commands.

#ifndef PRINTER_SIM_SIM_PROCESS_H
#define PRINTER_SIM_SIM_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#ifndef PRINTER_SIM_PYTHON
#define PRINTER_SIM_PYTHON "/usr/bin/python3.11"
#endif
#ifndef PRINTER_SIM_SCRIPT
#define PRINTER_SIM_SCRIPT "testing/printer-sim/printer_sim.py"
#endif

namespace printer_sim {

// A simulator that failed to start, or a control command that it refused (the text is its reason).
class SimError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SimOptions {
  // Listen on a Unix socket instead of TCP 127.0.0.1 with a free port.
  bool unixSocket = false;
  // The socket path; empty: "printer.sock" in the simulator's own temporary directory.
  std::string unixPath;
  // TCP only: the loopback HOST:PORT to listen on; empty: 127.0.0.1 with a free port.
  std::string tcp;
  // Further command-line options, e.g. {"--auth", "token", "--token", "t1", "--api-version",
  // "1.8.0"}.
  std::vector<std::string> args;
  // How long start-up may take before the child is killed and the constructor throws.
  std::chrono::milliseconds startTimeout{10000};
  // The interpreter and the script; empty: the build's (PRINTER_SIM_PYTHON, PRINTER_SIM_SCRIPT),
  // or the environment variable PRINTER_SIM_SCRIPT when set.
  std::string python;
  std::string script;
};

class SimProcess {
 public:
  // Starts the simulator and returns once it listens. Throws SimError (with the simulator's own
  // output) when it exits or does not get ready in time; nothing is left running then.
  explicit SimProcess(SimOptions options = {}) : options_(std::move(options)) {
    try {
      start();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~SimProcess() { stop(); }
  SimProcess(SimProcess const&) = delete;
  SimProcess& operator=(SimProcess const&) = delete;

  // The printer's address in the host library's form: "tcp:127.0.0.1:PORT" or "unix:PATH".
  std::string const& address() const { return address_; }
  // TCP only: the host and port; for a Unix socket, "" and 0.
  std::string host() const { return split().first; }
  int port() const { return split().second; }
  // Unix socket only: its path; for TCP, "".
  std::string unixPath() const { return address_.rfind("unix:", 0) == 0 ? address_.substr(5) : ""; }
  pid_t pid() const { return pid_; }
  // The transcript file (one JSON event per line) and the simulator's output, for failure messages.
  std::string transcriptFile() const { return dir_ + "/transcript.jsonl"; }
  std::string output() const {
    std::ifstream f(dir_ + "/output.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Sends one control command, a whole {"cmd": name, ...} object, and returns the answer without
  // its "ok" member. Throws SimError with the simulator's reason when it refuses the command.
  Json::Value sendCommand(Json::Value const& cmd) {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (control_ < 0) throw SimError("printer simulator is not running");
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::string line = Json::writeString(w, cmd) + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::send(control_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SimError(std::string("control channel write failed: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    Json::Value answer = parse(readLine());
    if (!answer.isObject() || !answer["ok"].asBool())
      throw SimError("printer simulator refused " + cmd["cmd"].asString() + ": " +
                     answer["error"].asString());
    answer.removeMember("ok");
    return answer;
  }
  // The same, as the command's name and its other members: command("set", {"api_version":
  // "1.2.0"}).
  Json::Value command(std::string const& name,
                      Json::Value fields = Json::Value(Json::objectValue)) {
    fields["cmd"] = name;
    return sendCommand(fields);
  }

  // The transcript's events matching the filter (e.g. {"dir": "in", "method": "ping", "conn": 0}).
  Json::Value transcript(Json::Value filter = Json::Value(Json::objectValue)) {
    return command("transcript", std::move(filter))["events"];
  }
  // Waits until `count` events match; returns them. Throws SimError on timeout.
  Json::Value waitFor(Json::Value filter, int count = 1, double timeoutSeconds = 10) {
    filter["count"] = count;
    filter["timeout"] = timeoutSeconds;
    return command("wait", std::move(filter))["events"];
  }
  // The reply of `method` for the next `times` requests (forever when negative).
  void script(std::string const& method, Json::Value reply, int times = -1) {
    Json::Value cmd(Json::objectValue);
    cmd["method"] = method;
    cmd["reply"] = std::move(reply);
    if (times >= 0) cmd["times"] = times;
    command("script", std::move(cmd));
  }
  // A notification of the printer's on its newest open connection, optionally followed by raw
  // bytes.
  void notify(std::string const& method, Json::Value params = Json::Value(Json::objectValue),
              std::string const& rawText = {}) {
    Json::Value cmd(Json::objectValue);
    cmd["method"] = method;
    cmd["params"] = std::move(params);
    if (!rawText.empty()) cmd["raw_text"] = rawText;
    command("notify", std::move(cmd));
  }

  // Stops the simulator (its lifeline closes, then SIGKILL if it lingers) and removes its files.
  // Safe to call more than once; never throws.
  void stop() noexcept {
    if (control_ >= 0) ::close(control_), control_ = -1;
    if (lifeline_ >= 0) ::close(lifeline_), lifeline_ = -1;
    if (pid_ > 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
    }
    if (!dir_.empty() && !std::getenv("PRINTER_SIM_KEEP")) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    dir_.clear();
  }

 private:
  void start() {
    char pattern[] = "/tmp/printer-sim-XXXXXX";
    if (char const* tmp = std::getenv("TMPDIR"); tmp && *tmp && std::strlen(tmp) < 60) {
      std::string p = std::string(tmp) + "/printer-sim-XXXXXX";
      std::vector<char> buf(p.begin(), p.end());
      buf.push_back('\0');
      if (::mkdtemp(buf.data())) dir_ = buf.data();
    }
    if (dir_.empty()) {
      if (!::mkdtemp(pattern))
        throw SimError(std::string("mkdtemp failed: ") + std::strerror(errno));
      dir_ = pattern;
    }
    std::string python = !options_.python.empty() ? options_.python : PRINTER_SIM_PYTHON;
    std::string script = options_.script;
    if (script.empty())
      script = std::getenv("PRINTER_SIM_SCRIPT") ? std::getenv("PRINTER_SIM_SCRIPT")
                                                 : PRINTER_SIM_SCRIPT;
    std::string ready = dir_ + "/ready.json";

    std::vector<std::string> argv{python, script};
    if (options_.unixSocket) {
      argv.insert(argv.end(), {"--unix", options_.unixPath.empty() ? dir_ + "/printer.sock"
                                                                   : options_.unixPath});
    } else {
      argv.insert(argv.end(), {"--tcp", options_.tcp.empty() ? "127.0.0.1:0" : options_.tcp});
    }
    argv.insert(argv.end(),
                {"--ready-file", ready, "--transcript", transcriptFile(), "--exit-on-stdin-eof"});
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The lifeline: the child's standard input. Close-on-exec, so no other child inherits our end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw SimError(std::string("pipe failed: ") + std::strerror(errno));
    lifeline_ = fds[1];
    std::string log = dir_ + "/output.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    int rc = ::posix_spawn(&child, python.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) throw SimError("cannot start " + python + ": " + std::strerror(rc));
    pid_ = child;

    auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    Json::Value info;
    for (;;) {
      std::ifstream f(ready);  // written whole by a rename, so never seen half-written
      if (f) {
        std::stringstream s;
        s << f.rdbuf();
        info = parse(s.str());
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw SimError("printer simulator exited during start-up:\n" + output());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw SimError("printer simulator not ready after " +
                       std::to_string(options_.startTimeout.count()) + " ms:\n" + output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    address_ = info["address"].asString();
    connectControl(info["control"].asString());
  }

  void connectControl(std::string const& where) {
    if (where.rfind("tcp:", 0) != 0) throw SimError("unexpected control address " + where);
    auto colon = where.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(colon + 1))));
    if (::inet_pton(AF_INET, where.substr(4, colon - 4).c_str(), &sa.sin_addr) != 1)
      throw SimError("bad control address " + where);
    control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (control_ < 0 || ::connect(control_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw SimError("cannot reach the simulator's control channel " + where + ": " +
                     std::strerror(errno));
    // A wedged simulator must fail the test, not hang it: "wait" commands carry their own timeout,
    // and this bounds everything else.
    timeval tv{120, 0};
    ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  std::string readLine() {
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = ::recv(control_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw SimError(n == 0 ? "printer simulator closed its control channel"
                              : "control channel: " + std::string(std::strerror(errno)));
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  static Json::Value parse(std::string const& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors))
      throw SimError("bad answer from the printer simulator: " + errors);
    return v;
  }

  std::pair<std::string, int> split() const {
    if (address_.rfind("tcp:", 0) != 0) return {"", 0};
    auto colon = address_.rfind(':');
    return {address_.substr(4, colon - 4), std::stoi(address_.substr(colon + 1))};
  }

  SimOptions options_;
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  int lifeline_ = -1;
  int control_ = -1;
  std::mutex controlMutex_;
  std::string pending_;
};

}  // namespace printer_sim

#endif  // PRINTER_SIM_SIM_PROCESS_H
