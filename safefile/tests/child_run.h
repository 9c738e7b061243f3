// What a child process of a standard-output test left: how it ended and what it wrote.
#ifndef SAFEFILE_TESTS_CHILD_RUN_H
#define SAFEFILE_TESTS_CHILD_RUN_H

#include <unistd.h>

#include <string>

struct ChildRun {
  bool ended = false;  // false: still running after the watchdog's patience, killed
  int status = -1;
  std::string out, err;
};

// Everything `fd` still gives, to its end.
inline std::string drain(int fd) {
  std::string data;
  char block[4096];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) data.append(block, n);
  return data;
}

#endif
