#pragma once

// What every capture backend checks the same way before a stream starts.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/capture_service.h"

namespace tamsel {

// A positive frame interval and a frame size the backends can allocate.
[[nodiscard]] std::optional<Error> checkStreamSettings(const StreamConfiguration& config);

// A screen output with its queue; `where` names the platform in the error
// ("X11", "Wayland").
[[nodiscard]] std::optional<Error> checkScreenOutput(const std::shared_ptr<StreamOutput>& output,
                                                     StreamOutputType type, const std::shared_ptr<SerialQueue>& queue,
                                                     std::string_view where);

enum class StreamPhase { Idle, Starting, Running, Failed, Stopped };

// Why a stream cannot start: it started before, or has no output yet.
[[nodiscard]] std::optional<Error> checkStartable(StreamPhase phase, bool hasOutput);

// Why a stream that is not running cannot be stopped.
const char* whyNotStoppable(StreamPhase phase);

}  // namespace tamsel
