// Stand-in: the library log, as the generated handlers use it.
#ifndef STUB_TRESSOLIN_LOG_H
#define STUB_TRESSOLIN_LOG_H

#include <ostream>

namespace tressolin {

class Log {
 public:
  // A larger number means more detail: Spam (2) is written only when the threshold has been raised
  // to it, not at Info (1).
  enum Severity { Error = 0, Info = 1, Spam = 2 };

  struct Metadata {
    Metadata(Log::Severity severity, char const* file, char const* function, unsigned long line,
             long time);
    Log::Severity severity;
    // Kept as a bare pointer, so the text must outlive this object, as a string literal does.
    char const* file;
    char const* function;
    unsigned long line;
    long time;
  };

  virtual std::ostream& append(Log::Metadata const& metadata) = 0;
  virtual ~Log();

  static std::ostream& appendToGlobalLog(Log::Metadata const& metadata);
  static Log::Severity globalLogThreshold();
};

}  // namespace tressolin

#endif
