/*
 * Computes the pixels and colours of the power button and the pill buttons without a window or a
 * drawing context. Each image function starts from a fully transparent buffer and writes only the
 * pixels its shape covers, taking the coverage from the distance between a pixel's centre and the
 * shape's edge. The look functions turn state flags into colours and texts by testing them in a
 * fixed order, where the first match wins. Nothing is kept between calls.
 */
#include "ui/looks.h"

#include <algorithm>
#include <cmath>

RgbaImage makeDiscPixels(int n, Rgb top, Rgb bottom) {
  RgbaImage image;
  if (n <= 0) return image;
  image.width = image.height = n;
  image.pixels.assign(static_cast<size_t>(n) * n * 4, 0);
  // Pixel centres sit on whole numbers, so the middle is (n - 1) / 2 while the radius stays n / 2.
  // With n = 4, c is 1.5 and r is 2: pixel (0, 0) lies 2.12 away and stays transparent, pixel (1,
  // 0) lies 1.58 away and gets coverage 0.42, alpha 106.
  const double c = (n - 1) / 2.0;
  const double r = n / 2.0;
  auto channel = [](std::uint8_t a, std::uint8_t b, double t) {
    return static_cast<std::uint8_t>(a + (static_cast<double>(b) - a) * t);
  };
  for (int y = 0; y < n; ++y) {
    // A one-pixel disc has no span to grade over; the test avoids dividing by zero and gives it
    // the top colour.
    const double t = n > 1 ? static_cast<double>(y) / (n - 1) : 0.0;
    const Rgb row{channel(top.r, bottom.r, t), channel(top.g, bottom.g, t),
                  channel(top.b, bottom.b, t)};
    for (int x = 0; x < n; ++x) {
      const double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c));
      double a = r - d;
      if (a <= 0) continue;
      a = std::min(a, 1.0);
      std::uint8_t* p = &image.pixels[(static_cast<size_t>(y) * n + x) * 4];
      p[0] = row.r;
      p[1] = row.g;
      p[2] = row.b;
      p[3] = static_cast<std::uint8_t>(255 * a);
    }
  }
  return image;
}

namespace {

// The caller keeps x and y inside the image, since nothing checks them here. Alpha is clamped
// because converting a double outside a byte's range is undefined.
void putPixel(RgbaImage& image, int x, int y, Rgb c, double alpha) {
  std::uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = static_cast<std::uint8_t>(255 * std::clamp(alpha, 0.0, 1.0));
}

// Rounds to nearest, so t = 0 gives a and t = 1 gives b exactly.
std::uint8_t mixChannel(std::uint8_t a, std::uint8_t b, double t) {
  return static_cast<std::uint8_t>(std::lround(a + (static_cast<double>(b) - a) * t));
}

}  // namespace

RgbaImage makePillPixels(int w, int h, Rgb fill, std::optional<Rgb> border, double borderWidth) {
  RgbaImage image;
  if (w <= 0 || h <= 0) return image;
  image.width = w;
  image.height = h;
  image.pixels.assign(static_cast<size_t>(w) * h * 4, 0);
  // Pixel centres at whole numbers, as in the disc: the ends' centres on the middle row,
  // a radius in from either side.
  const double r = std::min(w, h) / 2.0;
  const double cy = (h - 1) / 2.0;
  // Each pixel is measured from the nearest point of the segment x0..x1 on the middle row, which
  // covers round ends and straight sides with one formula. With w = 10 and h = 4, r is 2 and the
  // segment runs from 1.5 to 7.5. The max keeps x0 <= x1, which std::clamp requires.
  const double x0 = r - 0.5, x1 = std::max(x0, w - r - 0.5);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double nx = std::clamp<double>(x, x0, x1);
      const double d = std::hypot(x - nx, y - cy);
      const double outer = std::min(1.0, r - d);
      if (outer <= 0) continue;
      if (!border) {
        putPixel(image, x, y, fill, outer);
        continue;
      }
      // The fill inside the outline; the pixel between them mixes the two.
      const double inner = std::clamp(r - borderWidth - d, 0.0, 1.0);
      const Rgb c{mixChannel(border->r, fill.r, inner), mixChannel(border->g, fill.g, inner),
                  mixChannel(border->b, fill.b, inner)};
      putPixel(image, x, y, c, outer);
    }
  }
  return image;
}

RgbaImage makeRingPixels(int n, Rgb colour, double width) {
  RgbaImage image;
  if (n <= 0) return image;
  image.width = image.height = n;
  image.pixels.assign(static_cast<size_t>(n) * n * 4, 0);
  const double c = (n - 1) / 2.0, r = n / 2.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double d = std::hypot(x - c, y - c);
      // Coverage of the outer disc less that of a disc width pixels smaller in radius, so both
      // edges are anti-aliased. For n = 10 and width 2, a distance of 4 gives 1 - 0 = 1, 2.5 gives
      // 1 - 0.5 = 0.5 and 1 gives 1 - 1 = 0.
      const double a = std::clamp(r - d, 0.0, 1.0) - std::clamp(r - width - d, 0.0, 1.0);
      if (a > 0) putPixel(image, x, y, colour, a);
    }
  }
  return image;
}

DiscColours discColours(DiscKind kind) {
  switch (kind) {
    case DiscKind::Idle:
      return {{91, 160, 242}, {47, 111, 200}};
    case DiscKind::IdleHover:
      return {{111, 175, 248}, {59, 128, 218}};
    case DiscKind::On:
      return {{62, 203, 135}, {30, 154, 97}};
    case DiscKind::OnHover:
      return {{82, 216, 155}, {36, 170, 108}};
    case DiscKind::Busy:
      return {{169, 182, 198}, {127, 143, 163}};
    case DiscKind::Blocked:
      return {{240, 140, 50}, {205, 90, 20}};
    case DiscKind::BlockedHover:
      return {{247, 158, 74}, {220, 105, 32}};
  }
  // Reached only for a value that is none of the enumerators; both colours are then black.
  return {};
}

PowerLook powerLook(bool connected, bool busy, bool hover, bool pressed, bool blocked) {
  const bool lighter = hover && !pressed;
  if (busy) return {{238, 241, 245}, DiscKind::Busy, "…", "处理中", false};
  if (connected)
    return {{227, 247, 236},
            lighter ? DiscKind::OnHover : DiscKind::On,
            "断开",
            "已连接，点击断开",
            true};
  if (blocked)
    return {{253, 239, 226},
            lighter ? DiscKind::BlockedHover : DiscKind::Blocked,
            "重连",
            "网络已阻断，点击重连",
            true};
  return {{232, 240, 251},
          lighter ? DiscKind::IdleHover : DiscKind::Idle,
          "连接",
          "点击开始加速",
          true};
}

PowerGeometry powerGeometry(int x0, int y0, int w, int h) {
  PowerGeometry g;
  g.cx = x0 + w / 2;
  g.cy = y0 + h / 2;
  g.ringRadius = std::min(w, h) / 2;
  // An area of 300 x 230 at (0, 0) gives the centre (150, 115), ring radius 115, disc radius 80
  // (80.5 truncated) and a caption band from 203 to 227.
  g.discRadius = static_cast<int>(g.ringRadius * 0.7);
  g.captionTop = g.cy + g.discRadius + 8;
  return g;
}

PillLook pillLook(int kind, bool enabled, bool hover, bool pressed) {
  // Disabled: set apart from the window (which the old fill hardly was), its text readable.
  if (!enabled) return {{226, 231, 239}, std::nullopt, {112, 122, 140}};
  if (kind == pillPrimary) {
    Rgb fill = pressed ? Rgb{30, 88, 160} : hover ? Rgb{37, 101, 178} : kStatusBlue;
    return {fill, std::nullopt, {255, 255, 255}};
  }
  if (pressed) return {{219, 233, 251}, kStatusBlue, {58, 70, 90}};
  if (hover) return {{232, 241, 253}, kStatusBlue, {58, 70, 90}};
  return {{255, 255, 255}, Rgb{213, 221, 233}, {58, 70, 90}};
}

double contrastRatio(Rgb a, Rgb b) {
  auto luminance = [](Rgb c) {
    auto channel = [](std::uint8_t v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  };
  const double la = luminance(a), lb = luminance(b);
  // The 0.05 keeps the divisor above zero for black: white on black gives 1.05 / 0.05 = 21. Taking
  // the lighter colour on top makes the order of the arguments irrelevant.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
