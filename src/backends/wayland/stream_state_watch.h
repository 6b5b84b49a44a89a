#pragma once

// Whether a screen-cast stream that was running has stopped running. A still
// screen is silent too, so the sign is PipeWire's stream state, never the
// silence: a line when the stream has been out of streaming for kPatience
// (its session manager gone, reconnecting, in error), one when it streams
// again. Plain arithmetic on the caller's clock.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::wayland {

class StreamStateWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough that a renegotiation (a new size, a new format: paused for a
  // few milliseconds) says nothing.
  static constexpr std::chrono::seconds kPatience{5};

  // The stream is now in `state` (PipeWire's name of it), streaming or not.
  // Returns the line to write when a stream that was reported as stopped
  // streams again. Nothing counts before the stream first streams: a start
  // that never gets there is the first frame's watch's to report.
  std::optional<std::string> changed(bool streaming, std::string_view state, Clock::time_point now) {
    state_ = state;
    if (streaming) {
      streamed_ = true;
      std::optional<std::string> line;
      if (reported_) {
        const auto out = std::chrono::duration_cast<std::chrono::milliseconds>(now - *leftAt_);
        line = "TRACE: the screen-cast stream is streaming again, " + std::to_string(out.count()) +
               " ms after it stopped";
      }
      leftAt_.reset();
      reported_ = false;
      return line;
    }
    if (streamed_ && !leftAt_) leftAt_ = now;
    return std::nullopt;
  }

  // When check() has something to say; Clock::time_point::max() while
  // nothing is pending.
  Clock::time_point due() const {
    return leftAt_ && !reported_ ? *leftAt_ + kPatience : Clock::time_point::max();
  }

  // The line for a stream out of streaming for kPatience by `now`, once.
  std::optional<std::string> check(Clock::time_point now) {
    if (!leftAt_ || reported_ || now < *leftAt_ + kPatience) return std::nullopt;
    reported_ = true;
    return "TRACE: the screen-cast stream has not been streaming for " + std::to_string(kPatience.count()) +
           " s (its state: " + state_ + "); the movie holds its last picture until it streams again";
  }

 private:
  std::string state_;
  bool streamed_ = false;
  // When the stream last left streaming, while it is out of it.
  std::optional<Clock::time_point> leftAt_;
  bool reported_ = false;
};

}  // namespace tamsel::wayland
