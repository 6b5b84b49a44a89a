/*
 * Turns a connector name into a repeatable id, wrapping modulo 2^32; empty gives 2166136261.
 */
#include "backends/wayland/output_id.h"

namespace tamsel::wayland {

uint32_t outputIdFromConnector(std::string_view connector) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : connector) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace tamsel::wayland
