/*
 * Checks the exact text that listTargets() and listAudioDevices() print. A simulated capture
 * service is loaded with content or an error, the listing runs while descriptors 1 and 2 are
 * captured, and the output is compared whole. Error messages are expected on standard output too,
 * as both helpers require standard error to stay empty.
 */
#include "targets/list_targets.h"

#include <gtest/gtest.h>

#include "fd_capture.h"
#include "backends/sim/sim_capture_service.h"

namespace tamsel {
namespace {

std::string listOutput(sim::SimCaptureService& capture) {
  testing::FdCapture out(1);
  testing::FdCapture err(2);
  listTargets(capture);
  EXPECT_EQ(err.text(), "");
  return out.text();
}

TEST(ListTargetsTest, DisplaysThenWindowsInServiceOrder) {
  sim::SimCaptureService capture;
  ShareableContent c;
  c.displays = {{69732928, 1920, 1080, {0, 0, 1920, 1080}}, {2, 1280, 1024, {1920, 0, 1280, 1024}}};
  // Fractions are cut toward zero, not rounded or floored: origin -0.5, 12.9 prints as 0,12 and
  // size 80.7 by 60.2 as 80x60.
  Window plain{77, std::string("Inbox \xE2\x80\x94 Mail"), RunningApplication{"Mail"},
               {-0.5, 12.9, 80.7, 60.2}};
  // Without an application the name column is "?", and without a title that column is empty but
  // keeps its tab.
  Window bare{78, std::nullopt, std::nullopt, {-30, -40, 10, 20}};
  // The width of -50 prints as 50 with the origin unchanged, and the tab and newline in the title
  // come out as they are.
  Window odd{79, std::string("tab\there\nnewline"), RunningApplication{"Odd App"},
             {100, 200, -50, 30}};
  c.windows = {plain, bare, odd};
  capture.setContent(c);
  EXPECT_EQ(listOutput(capture),
            "display\t69732928\t1920x1080\n"
            "display\t2\t1280x1024\n"
            "window\t77\tMail\tInbox \xE2\x80\x94 Mail\t80x60\t0,12\n"
            "window\t78\t?\t\t10x20\t-30,-40\n"
            "window\t79\tOdd App\ttab\there\nnewline\t50x30\t100,200\n");
  EXPECT_EQ(capture.lastFetchFlags(), std::make_pair(false, true));
}

TEST(ListTargetsTest, EmptyContentPrintsNothing) {
  sim::SimCaptureService capture;
  capture.setContent({});
  EXPECT_EQ(listOutput(capture), "");
}

TEST(ListTargetsTest, ServiceErrorIsOneLine) {
  sim::SimCaptureService capture;
  capture.setContentError("cannot connect to X display ':99'");
  EXPECT_EQ(listOutput(capture), "Failed to get shareable content: cannot connect to X display ':99'\n");
}

std::string audioListOutput(sim::SimCaptureService& capture) {
  testing::FdCapture out(1);
  testing::FdCapture err(2);
  listAudioDevices(capture);
  EXPECT_EQ(err.text(), "");
  return out.text();
}

TEST(ListAudioDevicesTest, OneLinePerDeviceOrOneErrorLine) {
  sim::SimCaptureService capture;
  capture.setAudioDevices({{"alsa_output.pci.analog-stereo.monitor", true, "Monitor of Built-in Audio"},
                           {"alsa_input.usb-mic", false, "USB Microphone"}});
  EXPECT_EQ(audioListOutput(capture),
            "audio\talsa_output.pci.analog-stereo.monitor\tmonitor\tMonitor of Built-in Audio\n"
            "audio\talsa_input.usb-mic\tinput\tUSB Microphone\n");
  // The devices set above are still loaded, yet only the error line is expected.
  capture.setAudioError("Connection refused");
  EXPECT_EQ(audioListOutput(capture), "ERROR: no sound server: Connection refused\n");
}

}  // namespace
}  // namespace tamsel
