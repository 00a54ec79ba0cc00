#pragma once
// What the two custom-painted controls look like in each state, and the anti-aliased disc
// image of the power button. Plain data, so the looks are checked without a window.

#include <cstdint>
#include <optional>
#include <vector>

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// An image with straight (not premultiplied) alpha: 4 bytes R, G, B, A per pixel, rows top
// to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  const std::uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<size_t>(y) * width + x) * 4];
  }
};

// An n x n disc with a vertical gradient from top to bottom, anti-aliased over its last
// pixel; outside the disc fully transparent. n <= 0 gives an empty image.
RgbaImage makeDiscPixels(int n, Rgb top, Rgb bottom);

// A w x h pill (half circles at both ends) filled with fill, with an outline of border
// (borderWidth pixels, inside the shape) when given; anti-aliased over its edge pixel like the
// disc, transparent outside. Empty when w or h <= 0.
RgbaImage makePillPixels(int w, int h, Rgb fill, std::optional<Rgb> border, double borderWidth = 1);
// An n x n ring of width pixels in colour, its outer edge the disc's; transparent elsewhere.
RgbaImage makeRingPixels(int n, Rgb colour, double width);

// The size the power button renders its discs at 96 DPI; at other DPIs it renders them again
// at the size they are shown.
inline constexpr int kDiscBitmapSize = 168;

// ---- power button ----

enum class DiscKind { Idle, IdleHover, On, OnHover, Busy, Blocked, BlockedHover };
inline constexpr DiscKind kAllDiscKinds[] = {
    DiscKind::Idle, DiscKind::IdleHover, DiscKind::On,          DiscKind::OnHover,
    DiscKind::Busy, DiscKind::Blocked,   DiscKind::BlockedHover};

struct DiscColours {
  Rgb top;
  Rgb bottom;
};
DiscColours discColours(DiscKind kind);

inline constexpr Rgb kWindowBackground{245, 247, 250};
// Small text on the window, the rings and the dialogs stays at 4.5:1 or more (WCAG AA).
inline constexpr Rgb kCaptionGrey{98, 108, 128};
inline constexpr Rgb kStatusBlue{44, 114, 196};
// The keyboard focus ring around a pill or the power button.
inline constexpr Rgb kFocusRing{44, 114, 196};
// Text that says traffic is held back (the kill switch's block): 4.6:1 on the window.
inline constexpr Rgb kWarningText{196, 72, 20};

// The contrast ratio of two colours as WCAG 2 defines it, from 1 (the same) to 21.
double contrastRatio(Rgb a, Rgb b);

struct PowerLook {
  Rgb ring;
  DiscKind disc;
  const char* text;     // on the disc
  const char* caption;  // under the disc
  bool clickable;       // a release runs the action
};
// Busy wins over connected, connected over blocked; the lighter disc only under the pointer and
// not while pressed. Blocked: no session, and the block of a line that went down still holds;
// a click connects again.
PowerLook powerLook(bool connected, bool busy, bool hover, bool pressed, bool blocked = false);

// Where the power button draws in a client area of w x h pixels at (x0, y0).
struct PowerGeometry {
  int cx = 0, cy = 0;
  int ringRadius = 0;  // R
  int discRadius = 0;  // r2 = R * 0.7, truncated
  int captionTop = 0;  // caption band: (x0, captionTop, w, 24)
};
PowerGeometry powerGeometry(int x0, int y0, int w, int h);
inline constexpr int kPowerCaptionHeight = 24;

// ---- pill button ----

inline constexpr int pillGhost = 0;
inline constexpr int pillPrimary = 1;

struct PillLook {
  Rgb fill;
  std::optional<Rgb> border;  // outline inset by one pixel; none for primary and disabled
  Rgb text;
};
// Disabled ignores kind, hover and pressed; pressed wins over hover; any kind but
// pillPrimary paints as pillGhost. A hovered or pressed ghost pill takes the accent colour for
// its border, so the hover shows against white.
PillLook pillLook(int kind, bool enabled, bool hover, bool pressed);
