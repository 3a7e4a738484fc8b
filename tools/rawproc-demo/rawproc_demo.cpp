// SPDX-License-Identifier: LGPL-2.1-or-later
// Synthesises a Bayer test chart, demosaics and bins it with librawproc, and
// writes each stage as a PPM/PGM file. Usage: rawproc-demo [OUTPUT_DIR]
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rawproc.h"

namespace {

// Both sizes divide evenly by 8, which makes each colour bar 80 pixels wide, and by the bin
// factors 2 and 4 used in main, so the binned widths and heights are whole numbers.
constexpr int picture_width = 640, picture_height = 480;

struct Rgb {
  double r, g, b;  // 0 to 1
};

// Colour bars on top, a grey ramp across the middle, a hue sweep with a
// vertical brightness fall-off below, and a fine stripe patch to show aliasing.
Rgb chart_colour(int x, int y) {
  static const Rgb colour_bars[8] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                     {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  // Dividing by the width less one makes u reach exactly 1 in the last column, so the grey ramp
  // ends in full white.
  const double u = double(x) / (picture_width - 1);
  if (y < picture_height * 3 / 8) {
    // The stripe patch covers x 480 to 639 and y 60 to 119, and has to be tested before the bars
    // it lies on.
    if (x >= picture_width * 3 / 4 && y >= picture_height / 8 && y < picture_height / 4) {
      // Stripes are two pixels wide: x 480 and 481 give 0, x 482 and 483 give 1.
      const double v = ((x / 2) % 2) ? 1.0 : 0.0;
      return {v, v, v};
    }
    // The largest index is 639 * 8 / 640 = 7, the last entry of the table.
    return colour_bars[x * 8 / picture_width];
  }
  if (y < picture_height / 2) return {u, u, u};
  // Falls from 1 at y = 240 to 1/240 at y = 479, so the bottom row is nearly black but not quite.
  const double fall = 1.0 - double(y - picture_height / 2) / (picture_height / 2);
  const double h = u * 6.0;
  // In the last column h is exactly 6; the remainder brings it back to sector 0 with f = 0, which
  // is red like the first column. Without it the default case would give magenta.
  const int sector = int(h) % 6;
  const double f = h - int(h);
  Rgb c{};
  switch (sector) {
    case 0:
      c = {1, f, 0};
      break;
    case 1:
      c = {1 - f, 1, 0};
      break;
    case 2:
      c = {0, 1, f};
      break;
    case 3:
      c = {0, 1 - f, 1};
      break;
    case 4:
      c = {f, 0, 1};
      break;
    default:
      c = {1, 0, 1 - f};
      break;
  }
  return {c.r * fall, c.g * fall, c.b * fall};
}

// RGGB mosaic: R G on even rows, G B on odd rows.
double site_value(const Rgb& c, int x, int y) {
  if (y % 2 == 0) return x % 2 == 0 ? c.r : c.g;
  return x % 2 == 0 ? c.g : c.b;
}

// Samples lie row by row without padding. maxv must fit Sample; adding 0.5 before the cast rounds
// to nearest, so 0.5 * 255 becomes 128, while full scale stays at maxv (4095.5 is cut to 4095).
template <typename Sample>
std::vector<Sample> mosaic(unsigned maxv) {
  std::vector<Sample> frame(size_t(picture_width) * picture_height);
  for (int y = 0; y < picture_height; ++y)
    for (int x = 0; x < picture_width; ++x)
      frame[size_t(y) * picture_width + x] =
          Sample(site_value(chart_colour(x, y), x, y) * maxv + 0.5);
  return frame;
}

// Succeeds only when header, data and close all went through; a failed write leaves the partial
// file in place.
bool write_file(const std::string& path, const std::string& header, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "rawproc-demo: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                  std::fwrite(data, 1, size, f) == size;
  // Closed even after a failed write, so the handle is released. Buffered bytes may reach the disk
  // only here, so a full disk can show up as a failed close.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) std::fprintf(stderr, "rawproc-demo: short write on %s\n", path.c_str());
  if (ok && closed) std::printf("  %s\n", path.c_str());
  return ok && closed;
}

// For example "P6", then "640 480", then "255", each ending in a newline; the samples follow
// directly after the last one.
std::string header(const char* magic, int width, int height, unsigned maxv) {
  return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
         std::to_string(maxv) + "\n";
}

bool write_ppm(const std::string& path, const uint8_t* rgb, int width, int height) {
  return write_file(path, header("P6", width, height, 255), rgb, size_t(width) * height * 3);
}

// 16-bit PNM samples are big-endian.
bool write_ppm16(const std::string& path, const uint16_t* rgb, int width, int height,
                 unsigned maxv) {
  std::vector<uint8_t> bytes(size_t(width) * height * 6);
  for (size_t i = 0; i < bytes.size() / 2; ++i) {
    // Shifting gives the high byte first whatever the host's byte order: 4095 becomes 0F FF.
    bytes[2 * i] = uint8_t(rgb[i] >> 8);
    bytes[2 * i + 1] = uint8_t(rgb[i]);
  }
  return write_file(path, header("P6", width, height, maxv), bytes.data(), bytes.size());
}

// Creates each parent in turn: "a/b" makes "a", then "a/b". The loop runs one step past the end so
// that the last component is made too. The empty prefix before a leading slash is skipped, and
// EEXIST lets existing folders and doubled slashes pass.
bool make_directory(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "rawproc-demo: cannot create %s: %s\n", partial.c_str(),
                     std::strerror(errno));
        return false;
      }
    }
    if (i < path.size()) partial += path[i];
  }
  return true;
}

bool check(int32_t result, const char* what) {
  if (result != 0) std::fprintf(stderr, "rawproc-demo: %s returned %d\n", what, int(result));
  return result == 0;
}

const char usage_text[] =
    "usage: rawproc-demo [FOLDER]\n"
    "       rawproc-demo --help | --version\n"
    "  writes the test chart's mosaic and what each function makes of it into FOLDER\n"
    "  (default rawproc-demo-output)\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  // Tested before the option check below, which would otherwise reject both for their leading
  // dash.
  if (first == "--help" || first == "--version") {
    if (first == "--help")
      std::fputs(usage_text, stdout);
    else
      std::printf("rawproc-demo %s\n", VLRTSP_VERSION);
    return 0;
  }
  // A folder may not look like an option, nor come with more arguments.
  if (argc > 2 || (!first.empty() && first[0] == '-')) {
    std::fputs(usage_text, stderr);
    return 2;
  }
  const std::string dir = argc > 1 ? argv[1] : "rawproc-demo-output";
  if (!make_directory(dir)) return 1;
  std::printf("rawproc-demo: %dx%d RGGB test chart, files in %s:\n", picture_width, picture_height,
              dir.c_str());
  // Unlike &&, &= still evaluates its right side after a failure, so later stages run and report
  // too, and one failure is enough for exit status 1.
  bool ok = true;

  std::vector<uint8_t> raw8 = mosaic<uint8_t>(255);
  // Has to be written before the Bayer binning further down, which works in raw8 itself.
  ok &= write_file(dir + "/chart_mosaic.pgm", header("P5", picture_width, picture_height, 255),
                   raw8.data(), raw8.size());

  std::vector<uint8_t> rgb(size_t(picture_width) * picture_height * 3);
  ok &= check(RAWPROC_DeBayer(raw8.data(), rgb.data(), picture_width, picture_height,
                              RAWPROC_FOURCC_RGGB, 8, RAWPROC_OUT_RGB24, 0),
              "RAWPROC_DeBayer 8-bit");
  ok &= write_ppm(dir + "/chart_rgb24.ppm", rgb.data(), picture_width, picture_height);

  const std::vector<uint16_t> raw12 = mosaic<uint16_t>(4095);
  std::vector<uint16_t> rgb48(size_t(picture_width) * picture_height * 3);
  ok &= check(RAWPROC_DeBayer(raw12.data(), rgb48.data(), picture_width, picture_height,
                              RAWPROC_FOURCC_RGGB, 12, RAWPROC_OUT_RGB48, 0),
              "RAWPROC_DeBayer 12-bit");
  ok &= write_ppm16(dir + "/chart_12bit_rgb48.ppm", rgb48.data(), picture_width, picture_height,
                    4095);

  // Bin the mosaic itself (same-colour sites, mean), then demosaic the smaller mosaic.
  ok &= check(RAWPROC_Binning(raw8.data(), picture_width, picture_height, 2, RAWPROC_FORMAT_RAW8, 1,
                              RAWPROC_MODE_MEAN),
              "RAWPROC_Binning Bayer");
  // Binning by 2 leaves a 320 x 240 mosaic at the start of raw8, still in RGGB order, so the next
  // call reads the same buffer with halved sizes.
  std::vector<uint8_t> small_rgb(size_t(picture_width / 2) * (picture_height / 2) * 3);
  ok &= check(RAWPROC_DeBayer(raw8.data(), small_rgb.data(), picture_width / 2, picture_height / 2,
                              RAWPROC_FOURCC_RGGB, 8, RAWPROC_OUT_RGB24, 0),
              "RAWPROC_DeBayer binned");
  ok &= write_ppm(dir + "/chart_bayer_bin2_rgb24.ppm", small_rgb.data(), picture_width / 2,
                  picture_height / 2);

  // Bin the demosaiced picture 4 x 4, channel by channel.
  ok &= check(RAWPROC_Binning(rgb.data(), picture_width, picture_height, 4, RAWPROC_FORMAT_RGB24, 0,
                              RAWPROC_MODE_MEAN),
              "RAWPROC_Binning RGB24");
  // rgb now starts with the 160 x 120 result; the full-size picture had to be saved before this
  // binning.
  ok &= write_ppm(dir + "/chart_rgb24_bin4.ppm", rgb.data(), picture_width / 4, picture_height / 4);

  return ok ? 0 : 1;
}
