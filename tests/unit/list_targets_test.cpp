/*
 * Checks the tab-separated text that listTargets and listAudioDevices print, with a simulated
 * capture service as the source. A test loads the service with content or an error, then calls a
 * helper that captures descriptors 1 and 2, runs the listing and returns what reached standard
 * output. The helpers also expect standard error to stay empty, so the error lines tested here
 * must arrive on standard output.
 */
#include "targets/list_targets.h"

#include <gtest/gtest.h>

#include "fd_capture.h"
#include "unescape.h"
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
  // Fractions are cut toward zero: the origin -0.5,12.9 prints as 0,12 and the size 80.7 x 60.2 as
  // 80x60. The non-ASCII dash in the title passes through unescaped.
  Window plain{77, std::string("Inbox \xE2\x80\x94 Mail"), RunningApplication{"Mail"},
               {-0.5, 12.9, 80.7, 60.2}};
  // With no title the field stays empty, and with no application it reads ?, so the line still has
  // its six fields.
  Window bare{78, std::nullopt, std::nullopt, {-30, -40, 10, 20}};
  // The width -50 prints as 50 while the origin stays 100,200; it is not moved to the rectangle's
  // left edge at 50.
  Window odd{79, std::string("tab\there\nnewline"), RunningApplication{"Odd App"},
             {100, 200, -50, 30}};
  c.windows = {plain, bare, odd};
  capture.setContent(c);
  EXPECT_EQ(listOutput(capture),
            "display\t69732928\t1920x1080\n"
            "display\t2\t1280x1024\n"
            "window\t77\tMail\tInbox \xE2\x80\x94 Mail\t80x60\t0,12\n"
            "window\t78\t?\t\t10x20\t-30,-40\n"
            "window\t79\tOdd App\ttab\\there\\nnewline\t50x30\t100,200\n");
  EXPECT_EQ(capture.lastFetchFlags(), std::make_pair(false, true));
}

// Names that try to forge lines or fields come out as one line of six fields
// each, which read back to the names.
TEST(ListTargetsTest, HostileNamesStayInTheirFields) {
  sim::SimCaptureService capture;
  ShareableContent c;
  // The name with a NUL needs its explicit length of 12 bytes, as a string built from the bare
  // literal would end after "nul".
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Cls\tEvil\nwindow\t1\tfake\tfake\t1x1\t0,0", "x\nDONE frames=1 path=/etc/passwd"},
      {"Term", "T\t1x1\t0,0\nwindow\t18874368\tKeePass\tBank login"},
      {"Esc\x1b[2J", std::string("nul\0and\rcr\xC2\x85", 12)},
      {"C:\\tmp\\", "\\n is not a line feed"},
  };
  for (size_t i = 0; i < names.size(); ++i) {
    c.windows.push_back(Window{static_cast<uint32_t>(100 + i), names[i].second,
                               RunningApplication{names[i].first}, {1, 2, 30, 40}});
  }
  capture.setContent(c);
  const std::string out = listOutput(capture);
  std::vector<std::string> lines;
  // Text after the last line feed is not collected, so an unterminated last line shows up as a
  // wrong count.
  for (size_t from = 0, end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(out.substr(from, end - from));
  }
  ASSERT_EQ(lines.size(), names.size()) << out;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      const size_t tab = lines[i].find('\t', from);
      // When no tab is left, tab - from is far larger than the line and substr stops at the line's
      // end, which yields the last field.
      fields.push_back(lines[i].substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    ASSERT_EQ(fields.size(), 6u) << lines[i];
    EXPECT_EQ(fields[1], std::to_string(100 + i));
    EXPECT_EQ(testing::unescape(fields[2]), names[i].first);
    EXPECT_EQ(testing::unescape(fields[3]), names[i].second);
    EXPECT_EQ(fields[4] + " " + fields[5], "30x40 1,2");
  }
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
                           {"alsa_input.usb-mic", false, "USB Microphone"},
                           {"bad\tname", false, "Mic\naudio\tfake\tmonitor\tFake"}});
  EXPECT_EQ(audioListOutput(capture),
            "audio\talsa_output.pci.analog-stereo.monitor\tmonitor\tMonitor of Built-in Audio\n"
            "audio\talsa_input.usb-mic\tinput\tUSB Microphone\n"
            "audio\tbad\\tname\tinput\tMic\\naudio\\tfake\\tmonitor\\tFake\n");
  // The three devices are still set, yet the error line is all that is printed.
  capture.setAudioError("Connection refused");
  EXPECT_EQ(audioListOutput(capture), "ERROR: no sound server: Connection refused\n");
}

}  // namespace
}  // namespace tamsel
