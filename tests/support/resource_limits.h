#pragma once

// The recorder started under resource limits, as a careless parent or a small
// container starts it, and what a parent may still rely on.

#include <string>
#include <vector>

namespace tamsel::testing {

struct ResourceLimit {
  std::string name;
  std::string ulimit;  // the shell's command that sets it
};

// Every descriptor count from 4 to 20 (with fewer the shell cannot start the
// program), left out in the address sanitizer's build (its type checks need
// descriptors of their own), and a few address-space sizes, left out under
// both sanitizers, whose shadow memory alone needs more than any of them.
std::vector<ResourceLimit> resourceLimits();

// Runs `program args` under the limit, with standard input on /dev/null and,
// for record mode, an old file at outPath. Then checks: exit status 0, no
// line on standard output but the mode's own, at most one ERROR line, and
// either a normal run (list: only target lines; record: a DONE for outPath)
// or exactly that ERROR line, after which a record run prints a DONE only
// where a movie was started; and a record run that printed no DONE made no
// movie at outPath. With oldFileKept, such a run must also have left the old
// file as it was (every failure came before the old file was removed).
void expectOneErrorOrNormalRun(const std::string& program, const std::vector<std::string>& args,
                               const ResourceLimit& limit, const std::string& outPath = {},
                               bool oldFileKept = false);

}  // namespace tamsel::testing
