// Helpers of the log's tests: reading what a reader end holds, SIGPIPE ignored for a while, and
// the ctime form of an entry's time line.
#ifndef TRESSOLIN_TESTS_LOG_SUPPORT_H
#define TRESSOLIN_TESTS_LOG_SUPPORT_H

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace log_test {

// What the reader end `reader` (non-blocking) holds now, without waiting.
inline std::string takeAll(int reader) {
  std::string bytes;
  char block[1 << 16];
  for (ssize_t n; (n = ::read(reader, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}

// Ignores SIGPIPE for its lifetime when `active`, as Node.js does.
class SigpipeIgnored {
 public:
  explicit SigpipeIgnored(bool active) : active_(active) {
    if (!active_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~SigpipeIgnored() {
    if (active_) ::sigaction(SIGPIPE, &old_, nullptr);
  }
  SigpipeIgnored(SigpipeIgnored const&) = delete;
  SigpipeIgnored& operator=(SigpipeIgnored const&) = delete;

 private:
  bool const active_;
  struct sigaction old_ {};
};

// "Www Mmm dd hh:mm:ss yyyy", the C library's ctime form without its newline.
inline bool looksLikeCtime(std::string const& t) {
  static char const form[] = "Aaa Aaa #9 99:99:99 9999";  // A upper, a lower, 9 digit, # or blank
  if (t.size() != sizeof form - 1) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char const c = static_cast<unsigned char>(t[i]);
    bool const ok = form[i] == 'A'   ? std::isupper(c) != 0
                    : form[i] == 'a' ? std::islower(c) != 0
                    : form[i] == '9' ? std::isdigit(c) != 0
                    : form[i] == '#' ? (c == ' ' || std::isdigit(c) != 0)
                                     : c == static_cast<unsigned char>(form[i]);
    if (!ok) return false;
  }
  return true;
}

}  // namespace log_test

#endif  // TRESSOLIN_TESTS_LOG_SUPPORT_H
