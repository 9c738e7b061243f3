// rename() as it goes when a process of the same user races the writer: while
// SAFEFILE_SWAP_VICTIM names a file, a name on its way into place from beside the target (a path
// holding ".tmp": the side folder's file, or the named side file) is first replaced by a link to
// that file, the quickest swap there is, and then renamed. Preloaded into the tools by their
// tests and linked into safefile's own, so the moment between the link and the rename is reached
// every time.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int rename(const char* from, const char* to) {
  const char* victim = getenv("SAFEFILE_SWAP_VICTIM");
  if (victim != NULL && *victim != '\0' && strstr(from, ".tmp") != NULL) {
    char link[4200];
    if (snprintf(link, sizeof link, "%s.swap", from) < (int)sizeof link &&
        symlink(victim, link) == 0) {
      renameat(AT_FDCWD, link, AT_FDCWD, from);
    }
  }
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}
