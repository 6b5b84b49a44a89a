#include "session/record.h"

#include "cli/output.h"

namespace tamsel {

void record(Args, RecordEnvironment&) { printLine("ERROR: record mode is not built yet"); }

}  // namespace tamsel
