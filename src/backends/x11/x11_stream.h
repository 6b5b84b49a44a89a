#pragma once

// Private to the X11 backend: one capture stream, with a capture thread of its
// own and its own X connection.

#include <memory>
#include <string>

#include "platform/capture_service.h"

namespace tamsel::x11 {

std::shared_ptr<Stream> makeX11Stream(std::string displayName, ContentFilter filter, StreamConfiguration config,
                                      std::shared_ptr<StreamDelegate> delegate);

}  // namespace tamsel::x11
