/*
 * Looks at the path itself with lstat, which does not follow links, before unlinking it.
 */
#include "posix/file_removal.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

void removeItemAtPath(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace tamsel
