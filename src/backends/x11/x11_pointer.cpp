#include "backends/x11/x11_pointer.h"

#include <sys/uio.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

namespace tamsel::x11 {
namespace {

// XInput2's wire format, for the two requests used (XIproto.h).
xcb_extension_t xinputExtension = {"XInputExtension", 0};
constexpr uint8_t kXIQueryVersion = 47;
constexpr uint8_t kXISelectEvents = 46;
constexpr uint16_t kXIAllMasterDevices = 1;
constexpr uint16_t kXIRawMotion = 17;

struct XIQueryVersionRequest {
  uint8_t major = 0, minor = 0;
  uint16_t length = 0;
  uint16_t wantMajor = 2, wantMinor = 0;
};
struct XIQueryVersionReply {
  uint8_t responseType, pad0;
  uint16_t sequence;
  uint32_t length;
  uint16_t major, minor;
};
struct XISelectEventsRequest {
  uint8_t major = 0, minor = 0;
  uint16_t length = 0;
  uint32_t window = 0;
  uint16_t maskCount = 1, pad = 0;
  uint16_t device = kXIAllMasterDevices, maskWords = 1;
  uint32_t mask = 1u << kXIRawMotion;
};
static_assert(sizeof(XIQueryVersionRequest) == 8 && sizeof(XISelectEventsRequest) == 20);

// A place asked of an idle local server comes back within a tenth of this.
constexpr auto kPromptAnswer = std::chrono::milliseconds(1);
constexpr int kMaxAsks = 3;

// Sends one request of `size` bytes (a multiple of 4, header first); xcb
// fills in the opcodes and the length.
unsigned int sendXI(xcb_connection_t* c, uint8_t minor, void* request, size_t size, bool isVoid) {
  // xcb_send_request uses the two vector entries before the ones it is given.
  iovec parts[3] = {};
  parts[2].iov_base = request;
  parts[2].iov_len = size;
  xcb_protocol_request_t info = {1, &xinputExtension, minor, isVoid ? uint8_t{1} : uint8_t{0}};
  return xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &info);
}

// Raw motion comes on the root whatever window the pointer is over and
// whoever else listens; plain motion events would stop at the first window
// that selects them.
uint8_t selectRawMotion(Connection& c) {
  xcb_connection_t* conn = c.get();
  if (!c.hasExtension(&xinputExtension)) return 0;
  XIQueryVersionRequest query;
  xcb_generic_error_t* error = nullptr;
  Reply<XIQueryVersionReply> version(static_cast<XIQueryVersionReply*>(xcb_wait_for_reply(
      conn, sendXI(conn, kXIQueryVersion, &query, sizeof query, false), &error)));
  std::free(error);
  if (!version || version->major < 2) return 0;
  XISelectEventsRequest select;
  select.window = c.root();
  const unsigned int seq = sendXI(conn, kXISelectEvents, &select, sizeof select, true);
  if (Reply<xcb_generic_error_t> refused{xcb_request_check(conn, xcb_void_cookie_t{seq})}) return 0;
  return xcb_get_extension_data(conn, &xinputExtension)->major_opcode;
}

}  // namespace

PointerTracker::PointerTracker(Connection& c, xcb_window_t relativeTo, int originX, int originY,
                               Clock::duration pollInterval)
    : c_(c), relativeTo_(relativeTo), originX_(originX), originY_(originY),
      pollInterval_(pollInterval) {
  xcb_connection_t* conn = c.get();
  // The capture source announced its XFixes version before this.
  cursorEvent_ = xcb_get_extension_data(conn, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  xcb_xfixes_select_cursor_input(conn, c.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xinputOpcode_ = selectRawMotion(c);
  nextPoll_ = Clock::now();
  // Room for the usual pointer sizes, so that shape changes seldom allocate.
  image_.argb.reserve(64 * 64);
}

bool PointerTracker::handle(const xcb_generic_event_t* event) {
  const uint8_t type = event->response_type & 0x7f;
  if (type == cursorEvent_) {
    imageStale_ = true;
    return true;
  }
  if (type == XCB_GE_GENERIC && xinputOpcode_ != 0) {
    const auto* e = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (e->extension == xinputOpcode_) {
      if (e->event_type == kXIRawMotion) positionStale_ = true;
      return true;
    }
  }
  return false;
}

void PointerTracker::fetchImage() {
  imageStale_ = false;
  xcb_connection_t* conn = c_.get();
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
      xcb_xfixes_get_cursor_image_reply(conn, xcb_xfixes_get_cursor_image(conn), nullptr));
  if (!reply) return;
  const size_t count = static_cast<size_t>(reply->width) * reply->height;
  if (static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < count) return;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  image_.argb.assign(pixels, pixels + count);
  image_.width = reply->width;
  image_.height = reply->height;
  image_.hotX = reply->xhot;
  image_.hotY = reply->yhot;
  imageChanged_ = true;
}

void PointerTracker::fetchPosition() {
  positionStale_ = false;
  nextPoll_ = Clock::now() + pollInterval_;
  xcb_connection_t* conn = c_.get();
  // The server read the place somewhere between the question and the
  // answer. An answer that was slow to come (a loaded machine: the server or
  // this thread waited for a processor) leaves open when, so the place is
  // asked again, a few times at most; the server is awake by then.
  Reply<xcb_query_pointer_reply_t> reply;
  for (int asked = 0; asked < kMaxAsks; ++asked) {
    const Clock::time_point question = Clock::now();
    reply.reset(xcb_query_pointer_reply(conn, xcb_query_pointer(conn, relativeTo_), nullptr));
    readAt_ = Clock::now();
    if (!reply || readAt_ - question <= kPromptAnswer) break;
  }
  if (!reply || !reply->same_screen) {
    x_.reset();
    y_.reset();
    return;
  }
  x_ = reply->win_x - originX_;
  y_ = reply->win_y - originY_;
}

PixelBox PointerTracker::currentBox(int width, int height) const {
  if (!x_ || !y_) return {};
  return clipBox(image_.boxAt(*x_, *y_), width, height);
}

void PointerTracker::readPlace(bool always) {
  if (always || positionStale_ || Clock::now() >= nextPoll_) fetchPosition();
}

bool PointerTracker::takeShape(int width, int height) {
  if (imageStale_) fetchImage();
  const PixelBox box = currentBox(width, height);
  return box != drawn_ || (imageChanged_ && !box.empty());
}

void PointerTracker::draw(const Image& frame) {
  drawn_ = x_ && y_ ? drawPointer(frame, image_, *x_, *y_) : PixelBox{};
  imageChanged_ = false;
}

}  // namespace tamsel::x11
