#include "app/linux_platform.h"

#include <cstdlib>
#include <string_view>

#include "app/module_loader.h"
#include "cli/trace.h"
#include "frames/pixel_buffer_pool.h"
#include "backends/common/sound_stream.h"
#include "backends/ffmpeg/writer_module.h"
#include "backends/pulse/sound_module.h"
#include "backends/wayland/compositor_globals.h"
#include "backends/wayland/restore_tokens.h"
#include "backends/wayland/screencopy_module.h"
#include "backends/wayland/stream_module.h"
#include "backends/wayland/wayland_capture_service.h"
#include "backends/x11/x11_module.h"
#include "posix/regular_file_output.h"

namespace tamsel {

// The range is checked on the 64-bit value before narrowing, so a huge rate cannot wrap into a
// plausible int. 1000 passes through; 0, -5 and 1001 all give the writer's default.
int writerFrameRateFor(int64_t fps) {
  return fps >= 1 && fps <= 1000 ? static_cast<int>(fps) : FfmpegWriterSettings{}.nominalFrameRate;
}

void applyQuality(const Args& options, FfmpegWriterSettings& writer) {
  writer.codec = options.codec.value_or(VideoCodec::H264);
  if (writer.codec == VideoCodec::Av1) {
    // SVT-AV1's quantiser (0-63; its low-delay structure has no CRF): 35
    // gave about the SSIM of x264's CRF 23 (bench/README.md, "AV1 and HEVC").
    const Quality level = options.quality.value_or(Quality::Medium);
    writer.crf = level == Quality::Low ? 41 : level == Quality::High ? 28 : 35;
    if (options.bitrateKbps) writer.maxKbps = *options.bitrateKbps;
    return;
  }
  // On bench/quality's clips CRF 17 took 1.2-1.4x the bits of 23, and CRF
  // 29 0.65-0.8x at a visible cost to small text (bench/README.md, "Quality").
  switch (options.quality.value_or(Quality::Medium)) {
    case Quality::Low: writer.crf = 28; break;
    case Quality::Medium: break;
    case Quality::High: writer.crf = 18; break;
    case Quality::Lossless: writer.lossless = true; break;
  }
  if (options.bitrateKbps) writer.maxKbps = *options.bitrateKbps;
}

CaptureBackend chooseCaptureBackend(const char* forced, const char* waylandDisplay, const char* sessionType) {
  const auto is = [](const char* value, std::string_view word) { return value && value == word; };
  if (is(forced, "x11")) return CaptureBackend::X11;
  if (is(forced, "wayland")) return CaptureBackend::Wayland;
  if (is(forced, "portal")) return CaptureBackend::Portal;
  if (is(forced, "wlroots")) return CaptureBackend::Screencopy;
  if ((waylandDisplay && *waylandDisplay) || is(sessionType, "wayland")) return CaptureBackend::Wayland;
  return CaptureBackend::X11;
}

CaptureBackend chooseWaylandBackend(CaptureBackend chosen, bool offersScreencopy) {
  if (chosen != CaptureBackend::Wayland) return chosen;
  return offersScreencopy ? CaptureBackend::Screencopy : CaptureBackend::Portal;
}

namespace {

// Outputs are listed as for the portal; streams come from the compositor's
// screen copy. Windows: none to pick (see the README).
Result<std::shared_ptr<CaptureService>> makeScreencopyService(bool recording) {
  WaylandStreamMaker streams;
  if (recording) {
    auto module = openModule<ScreencopyModule>("the Wayland capture (wlroots screen copy)", kScreencopyModuleFile,
                                               kScreencopyModuleSymbol);
    if (!module.ok()) return module.error();
    streams = module.value()->makeStream;
  }
  WaylandCaptureOptions options;
  options.diagnostic = [](std::string_view line) { trace(line); };
  return makeWaylandCaptureService(std::move(options), std::move(streams));
}

Result<std::shared_ptr<CaptureService>> makeCaptureService(bool recording) {
  CaptureBackend backend = chooseCaptureBackend(
      std::getenv("TAMSEL_CAPTURE_BACKEND"), std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
  if (backend == CaptureBackend::X11) {
    auto module = openModule<X11CaptureModule>("the X11 capture", kX11CaptureModuleFile, kX11CaptureModuleSymbol);
    if (!module.ok()) return module.error();
    return module.value()->makeCaptureService("");
  }
  if (backend == CaptureBackend::Wayland) backend = chooseWaylandBackend(backend, wayland::offersScreencopy(""));
  if (backend == CaptureBackend::Screencopy) return makeScreencopyService(recording);
  WaylandCaptureOptions options;
  options.tokenDirectory =
      wayland::RestoreTokenStore::defaultDirectory(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  options.diagnostic = [](std::string_view line) { trace(line); };
  WaylandStreamMaker streams;
  WaylandWindowPicker picker;
  if (recording) {
    auto module = openModule<WaylandStreamModule>("the Wayland capture (portal and PipeWire)",
                                                  kWaylandStreamModuleFile, kWaylandStreamModuleSymbol);
    if (!module.ok()) return module.error();
    streams = module.value()->makeStream;
    picker = module.value()->pickWindow;
  }
  return makeWaylandCaptureService(std::move(options), std::move(streams), std::move(picker));
}

// Sound only for a run that asks for it (list --audio, record --audio with a
// readable value): others load no sound library.
Result<std::shared_ptr<CaptureService>> addSound(std::shared_ptr<CaptureService> capture) {
  auto module = openModule<PulseSoundModule>("the sound capture (PulseAudio)", kPulseSoundModuleFile,
                                             kPulseSoundModuleSymbol);
  if (!module.ok()) return module.error();
  return withSound(std::move(capture),
                   module.value()->makeSoundServer([](std::string_view line) { trace(line); }));
}

}  // namespace

Result<Platform> makeLinuxPlatform(const Args& options, FfmpegWriterSettings writer) {
  const bool recording = options.mode == "record";
  if (recording && options.quality == Quality::Lossless && options.bitrateKbps) {
    return Error{"--bitrate cannot cap a lossless movie (--quality lossless)"};
  }
  // x265 at its fastest (ultrafast, zerolatency) coded 1080p text at about
  // 16 frames a second on 4 cores (bench/README.md, "Quality").
  if (recording && options.codec == VideoCodec::Hevc) {
    return Error{"--codec hevc cannot encode in real time here; use h264 or av1"};
  }
  if (recording && options.codec == VideoCodec::Av1 && options.quality == Quality::Lossless) {
    return Error{"--quality lossless needs --codec h264"};
  }
  auto capture = makeCaptureService(recording);
  if (!capture.ok()) return capture.error();
  if (recording ? options.audio.has_value() : options.audioOption) {
    capture = addSound(capture.value());
    if (!capture.ok()) return capture.error();
  }
  if (!recording) return Platform{capture.value(), nullptr, nullptr};
  auto module =
      openModule<FfmpegWriterModule>("the movie writer", kFfmpegWriterModuleFile, kFfmpegWriterModuleSymbol);
  if (!module.ok()) return module.error();
  writer.nominalFrameRate = writerFrameRateFor(options.fps);
  applyQuality(options, writer);
  writer.scaleToFit = options.size.has_value();
  writer.constantFrameRate = options.constantFrameRate;
  // Cropped frames come from a pool: the writer still holds the last few
  // while the next is cropped, and a fresh frame-sized allocation per frame
  // costs page faults that a recycled buffer does not.
  return Platform{capture.value(), onlyRegularFileOutputs(module.value()->makeWriterFactory(std::move(writer))),
                  std::make_shared<PixelBufferPool>()};
}

}  // namespace tamsel
