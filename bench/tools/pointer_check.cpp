// tamsel_bench_pointer_check: whether each frame of a movie shows the pointer
// where tamsel_bench_pointer put it at that frame's time.
//
//   tamsel_bench_pointer_check MOVIE LOG [--list]
//   -> frames=<n> right=<n> fraction=<f> offset_s=<s>
//
// --list also writes each frame counted wrong to standard error: its time,
// the hotspot found, and the moves around that time with where each went
// and when it was sent and answered, on the movie's clock.
//
// LOG is tamsel_bench_pointer's --log: the box of the pointer's picture that
// stands out from the paper (from its hotspot), then each move's time and
// place. The pointer goes round a circle over a still page, so the page is
// each pixel's median over frames spread through the movie, and the pointer
// in a frame is what differs from it there: the box around the pixels that
// differ (by more than a coder's blur) near the strongest difference. Its
// hotspot is that box less the picture's box; the frame is right when that
// is within 1 pixel, in both directions, of where the pointer stood at the
// frame's time.
//
// A move's time is known only between the moment it was sent and the moment
// the server answered a request sent after it (the log holds both; a log
// with one time per move is read as if both were that one). A frame at time
// t may therefore show move i when move i was sent at or before t and move
// i + 1 was not yet answered at t: the place held from the first to the
// second as far as anyone can tell. Between two moves that are each known to
// the microsecond, that is the plain interval between them.
//
// A movie's times start at its first frame, whose moment on the pointer's
// clock is not written anywhere, so that one offset is fitted: the one at
// which the most frames are right (every offset a frame allows is the span
// of move i's place, from its sending to the next move's answer; the fitted
// one lies in the most of them). A recorder
// whose pointer lags by the same time in every frame is therefore not
// caught; one whose pointer is misplaced, or late by varying amounts, is.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

struct Move {
  double sent, answered;  // the server applied it between the two
  int x, y;
};

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Luma that differs from the page's by more than this is the pointer's.
constexpr int kThreshold = 48;
// Frames whose median is the page.
constexpr int kMedianFrames = 41;

// Calls `f(pts_seconds, frame)` for each decoded frame of the movie.
template <typename F>
bool decode(const char* path, F f) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path, nullptr, nullptr) < 0 || avformat_find_stream_info(format, nullptr) < 0) {
    return false;
  }
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return false;
  const AVStream* stream = format->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(dec, stream->codecpar);
  dec->pkt_timebase = stream->time_base;
  if (avcodec_open2(dec, decoder, nullptr) < 0) return false;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) {
      f(frame->best_effort_timestamp * av_q2d(stream->time_base), *frame);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) == 0) {
    if (packet->stream_index == index) avcodec_send_packet(dec, packet);
    av_packet_unref(packet);
    receive();
  }
  avcodec_send_packet(dec, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&format);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool list = argc == 4 && std::string(argv[3]) == "--list";
  if (argc != 3 && !list) {
    std::fprintf(stderr, "usage: tamsel_bench_pointer_check MOVIE LOG [--list]\n");
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  std::ifstream in(argv[2]);
  std::string word;
  Box picture;
  if (!(in >> word >> picture.x0 >> picture.y0 >> picture.x1 >> picture.y1) || word != "box") {
    std::fprintf(stderr, "tamsel_bench_pointer_check: %s holds no pointer box\n", argv[2]);
    return 1;
  }
  std::vector<Move> moves;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Move m;
    if (!(fields >> m.answered >> m.x >> m.y)) continue;
    if (!(fields >> m.sent) || m.sent > m.answered) m.sent = m.answered;
    moves.push_back(m);
  }
  if (moves.size() < 2) return 1;
  // Only the circle's surroundings are read.
  Box roi{moves[0].x, moves[0].y, moves[0].x, moves[0].y};
  for (const Move& m : moves) {
    roi.x0 = std::min(roi.x0, m.x), roi.y0 = std::min(roi.y0, m.y);
    roi.x1 = std::max(roi.x1, m.x), roi.y1 = std::max(roi.y1, m.y);
  }
  roi.x0 = std::max(0, roi.x0 + picture.x0 - 8), roi.y0 = std::max(0, roi.y0 + picture.y0 - 8);
  roi.x1 += picture.x1 + 8, roi.y1 += picture.y1 + 8;

  // First pass: how many frames, then the page from frames spread evenly.
  int total = 0;
  if (!decode(argv[1], [&](double, const AVFrame&) { ++total; })) return 1;
  if (total == 0) return 1;
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> samples;
  int n = 0;
  decode(argv[1], [&](double, const AVFrame& f) {
    const int i = n++;
    if (static_cast<long>(i) * kMedianFrames / total == static_cast<long>(i + 1) * kMedianFrames / total) return;
    width = std::min(f.width, roi.x1) - roi.x0, height = std::min(f.height, roi.y1) - roi.y0;
    std::vector<uint8_t> luma(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0));
    for (int y = 0; y < height; ++y) {
      std::copy_n(f.data[0] + static_cast<size_t>(y + roi.y0) * f.linesize[0] + roi.x0, width,
                  luma.data() + static_cast<size_t>(y) * width);
    }
    samples.push_back(std::move(luma));
  });
  if (samples.empty() || width <= 0 || height <= 0) return 1;
  std::vector<uint8_t> page(static_cast<size_t>(width) * height);
  std::vector<uint8_t> column(samples.size());
  for (size_t p = 0; p < page.size(); ++p) {
    for (size_t s = 0; s < samples.size(); ++s) column[s] = samples[s][p];
    std::nth_element(column.begin(), column.begin() + column.size() / 2, column.end());
    page[p] = column[column.size() / 2];
  }
  samples.clear();

  // Second pass: where each frame shows the pointer's hotspot, if anywhere.
  struct Seen {
    double pts;
    bool found;
    int x, y;
  };
  std::vector<Seen> seen;
  decode(argv[1], [&](double pts, const AVFrame& f) {
    int best = 0, bx = 0, by = 0;
    auto diff = [&](int x, int y) {
      return std::abs(f.data[0][static_cast<size_t>(y + roi.y0) * f.linesize[0] + x + roi.x0] -
                      page[static_cast<size_t>(y) * width + x]);
    };
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int d = diff(x, y);
        if (d > best) best = d, bx = x, by = y;
      }
    }
    if (best <= kThreshold) {
      seen.push_back({pts, false, 0, 0});
      return;
    }
    // The box around what differs near the strongest difference.
    const int reach = std::max(picture.x1 - picture.x0, picture.y1 - picture.y0);
    Box b{bx, by, bx, by};
    for (int y = std::max(0, by - reach); y < std::min(height, by + reach + 1); ++y) {
      for (int x = std::max(0, bx - reach); x < std::min(width, bx + reach + 1); ++x) {
        if (diff(x, y) <= kThreshold) continue;
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      }
    }
    // The hotspot from the box's middle: a coder's blur widens both sides alike.
    const double cx = (b.x0 + b.x1 + 1) / 2.0 - (picture.x0 + picture.x1) / 2.0 + roi.x0;
    const double cy = (b.y0 + b.y1 + 1) / 2.0 - (picture.y0 + picture.y1) / 2.0 + roi.y0;
    seen.push_back({pts, true, static_cast<int>(std::lround(cx)), static_cast<int>(std::lround(cy))});
  });

  // Each frame allows the offsets at which the pointer may have stood within
  // a pixel of where the frame shows it: from a move there being sent to the
  // move after it being answered.
  struct Edge {
    double at;
    int step;
  };
  std::vector<Edge> edges;
  for (const Seen& s : seen) {
    if (!s.found) continue;
    for (size_t i = 0; i + 1 < moves.size(); ++i) {
      if (std::abs(moves[i].x - s.x) > 1 || std::abs(moves[i].y - s.y) > 1) continue;
      edges.push_back({moves[i].sent - s.pts, +1});
      edges.push_back({moves[i + 1].answered - s.pts, -1});
    }
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return a.at != b.at ? a.at < b.at : a.step < b.step;
  });
  int inside = 0, most = 0;
  double offset = 0;
  for (const Edge& e : edges) {
    inside += e.step;
    if (inside > most) most = inside, offset = e.at;
  }
  // Frames right at that offset (a frame counts once, however many moves
  // put the pointer at the same place).
  auto near = [](const Move& m, const Seen& s) { return std::abs(m.x - s.x) <= 1 && std::abs(m.y - s.y) <= 1; };
  int right = 0;
  for (const Seen& s : seen) {
    if (!s.found) continue;
    const double t = s.pts + offset;
    // The moves that may have been the last one at t: sent by then, and the
    // one after them not answered by then.
    const auto sentAfter = std::upper_bound(moves.begin(), moves.end(), t,
                                            [](double v, const Move& m) { return v < m.sent; });
    bool found = false;
    for (auto m = sentAfter; m != moves.begin() && !found;) {
      --m;
      if (m + 1 != moves.end() && (m + 1)->answered <= t) break;
      found = near(*m, s);
    }
    if (found) {
      ++right;
    } else if (list) {
      std::fprintf(stderr, "wrong: frame at %.4f s shows %d,%d; moves (place, sent, answered):", s.pts, s.x, s.y);
      const auto from = sentAfter - std::min<long>(sentAfter - moves.begin(), 3);
      for (auto m = from; m != moves.end() && m != sentAfter + 2; ++m) {
        std::fprintf(stderr, " %d,%d %+.1f %+.1f ms%s", m->x, m->y, (m->sent - t) * 1e3, (m->answered - t) * 1e3,
                     near(*m, s) ? " (shown)" : "");
      }
      std::fprintf(stderr, "\n");
    }
  }
  std::printf("frames=%zu right=%d fraction=%.3f offset_s=%.3f\n", seen.size(), right,
              seen.empty() ? 0.0 : static_cast<double>(right) / seen.size(), offset);
  return 0;
}
