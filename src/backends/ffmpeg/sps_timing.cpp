#include "backends/ffmpeg/sps_timing.h"

#include <cstddef>
#include <optional>

namespace tamsel::ffmpeg {
namespace {

// The RBSP of a NAL unit's payload: emulation prevention bytes removed.
std::vector<uint8_t> unescape(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  out.reserve(rbsp.size() + 8);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  size_t position() const { return pos_; }
  bool ok() const { return pos_ <= bytes_.size() * 8; }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int leading = 0;
    while (ok() && bit() == 0) {
      if (++leading > 31) {
        pos_ = bytes_.size() * 8 + 1;
        return 0;
      }
    }
    return leading == 0 ? 0 : ((1u << leading) - 1) + bits(leading);
  }
  void se() { ue(); }

 private:
  uint32_t bit() {
    const size_t at = pos_++;
    if (at >= bytes_.size() * 8) return 0;
    return (bytes_[at / 8] >> (7 - at % 8)) & 1;
  }
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

// The bit offset, in the RBSP of an SPS (after its one-byte NAL header), of
// timing_info_present_flag; none when the SPS has no VUI or cannot be read.
std::optional<size_t> timingFlagOffset(const std::vector<uint8_t>& rbsp) {
  BitReader r(rbsp);
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135: {
      if (r.ue() == 3) r.bits(1);  // chroma_format_idc, separate_colour_plane_flag
      r.ue();                      // bit_depth_luma_minus8
      r.ue();                      // bit_depth_chroma_minus8
      r.bits(1);                   // qpprime_y_zero_transform_bypass_flag
      if (r.bits(1)) return std::nullopt;  // scaling matrices: not written by x264 here
      break;
    }
    default:
      break;
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.bits(1);
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle; ++i) r.se();
  }
  r.ue();     // max_num_ref_frames
  r.bits(1);  // gaps_in_frame_num_value_allowed_flag
  r.ue();     // pic_width_in_mbs_minus1
  r.ue();     // pic_height_in_map_units_minus1
  if (!r.bits(1)) r.bits(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.bits(1);                  // direct_8x8_inference_flag
  if (r.bits(1)) {            // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  if (!r.bits(1)) return std::nullopt;  // vui_parameters_present_flag
  if (r.bits(1) && r.bits(8) == 255) r.bits(32);  // aspect ratio, extended SAR
  if (r.bits(1)) r.bits(1);                       // overscan
  if (r.bits(1)) {                                // video signal type
    r.bits(4);
    if (r.bits(1)) r.bits(24);  // colour description
  }
  if (r.bits(1)) {  // chroma location
    r.ue();
    r.ue();
  }
  if (!r.ok()) return std::nullopt;
  return r.position();
}

// The SPS RBSP with its timing information removed, or none.
std::optional<std::vector<uint8_t>> withoutTiming(const std::vector<uint8_t>& rbsp) {
  const auto flag = timingFlagOffset(rbsp);
  if (!flag) return std::nullopt;
  auto bitAt = [&rbsp](size_t i) { return (rbsp[i / 8] >> (7 - i % 8)) & 1; };
  if (!bitAt(*flag)) return rbsp;  // nothing to remove
  // The payload ends before the stop bit, the last 1 of the RBSP.
  size_t end = rbsp.size() * 8;
  while (end > 0 && !bitAt(end - 1)) --end;
  if (end == 0) return std::nullopt;
  --end;
  const size_t skipTo = *flag + 1 + 65;  // the flag, two 32-bit fields, one flag
  if (skipTo > end) return std::nullopt;
  std::vector<uint8_t> out;
  size_t count = 0;
  auto put = [&out, &count](int bit) {
    if (count % 8 == 0) out.push_back(0);
    if (bit) out.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
    ++count;
  };
  for (size_t i = 0; i < *flag; ++i) put(bitAt(i));
  put(0);
  for (size_t i = skipTo; i < end; ++i) put(bitAt(i));
  put(1);  // rbsp_stop_one_bit; the rest of the byte stays zero
  return out;
}

}  // namespace

bool removeSpsTiming(std::vector<uint8_t>& annexB) {
  // The start of every NAL unit (just after its start code).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= annexB.size(); ++i) {
    if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<uint8_t> out;
  out.reserve(annexB.size());
  size_t copied = 0;
  bool changed = false;
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t begin = starts[n];
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : annexB.size();
    // A four-byte start code leaves a zero behind the unit before it.
    while (end > begin && annexB[end - 1] == 0 && n + 1 < starts.size()) --end;
    if (begin >= end || (annexB[begin] & 0x1f) != 7) continue;
    const auto rbsp = withoutTiming(unescape(annexB.data() + begin + 1, end - begin - 1));
    if (!rbsp) return false;
    out.insert(out.end(), annexB.begin() + copied, annexB.begin() + begin + 1);
    const auto payload = escape(*rbsp);
    out.insert(out.end(), payload.begin(), payload.end());
    copied = end;
    changed = true;
  }
  if (!changed) return false;
  out.insert(out.end(), annexB.begin() + copied, annexB.end());
  annexB = std::move(out);
  return true;
}

}  // namespace tamsel::ffmpeg
