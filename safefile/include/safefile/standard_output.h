// A program's standard output, checked: what the program wrote there (through std::cout, printf,
// puts or fwrite to stdout) must have reached it, or the program fails and says why. Standard
// output sent to a full disk, /dev/full or a pipe whose reader went (with SIGPIPE ignored) is
// otherwise lost without a word: the C library only sets an error flag, and at exit nobody looks.
//
// watchStandardOutput() puts a stream of its own in the place of stdout and under std::cout: it
// writes into descriptor 1 as stdout would (fully buffered, line-buffered on a terminal) and keeps
// the reason of the first failed write, which the C library forgets. finishStandardOutput() at the
// end of main flushes it, closes descriptor 1 and reports. A process that ends through exit()
// before that (from anywhere) is checked on its way out, and ends with the failure status when its
// output was lost. A closed pipe still raises SIGPIPE as it would without the check.
//
// The failure line on the standard error is "<program>: cannot write standard output: <reason>"
// ("No space left on device", "Broken pipe"). Standard output that was closed when the program
// started fails only when something is written to it.
//
// For the main thread of a command-line program; call each function once.
#ifndef SAFEFILE_STANDARD_OUTPUT_H
#define SAFEFILE_STANDARD_OUTPUT_H

namespace safefile {

// Call first in main, before anything is written. `program` (static storage) names the program in
// the failure line; `failureStatus` (not 0) is the exit status of a run whose output was lost.
void watchStandardOutput(char const* program, int failureStatus);

// Call at the end of main: `return safefile::finishStandardOutput(status);`. Flushes and closes
// the standard output; returns `status` when everything written reached it, and otherwise writes
// the failure line and returns `status`, or the failure status when `status` is 0. Nothing may
// be written to the standard output afterwards.
int finishStandardOutput(int status);

}  // namespace safefile

#endif
