// The power button's disc pixels and state looks, and the pill button's looks.

#include "ui/looks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Alpha is the fourth byte of a pixel. Returning it as int makes a failed comparison print a plain
// number rather than a character.
int alpha(const RgbaImage& img, int x, int y) { return img.at(x, y)[3]; }

}  // namespace

TEST(Disc, PixelsOfTheIdleDisc) {
  const DiscColours idle = discColours(DiscKind::Idle);
  RgbaImage img = makeDiscPixels(kDiscBitmapSize, idle.top, idle.bottom);
  ASSERT_EQ(img.width, 168);
  ASSERT_EQ(img.height, 168);
  struct {
    int x, y, alpha;
  } cases[] = {
      {0, 84, 127},  // the edge fades over the last pixel
      {83, 83, 255}, {84, 84, 255},  {0, 0, 0},    {24, 24, 0},
      {25, 25, 255}, {167, 84, 127}, {84, 0, 127}, {84, 167, 127},
  };
  // The expected values fit a radius of 84 around (83.5, 83.5), with coverage 84 - d clamped to
  // 0..1, scaled by 255 and cut to a whole number. At (0, 84) d is about 83.50, so 0.4985 * 255 =
  // 127.1 gives 127. At (24, 24) d is about 84.15, outside the disc, so 0; at (25, 25) d is about
  // 82.73, so full 255.
  for (const auto& c : cases) EXPECT_EQ(alpha(img, c.x, c.y), c.alpha) << c.x << "," << c.y;

  // Opaque up to 83 pixels from the centre.
  const double centre = 83.5;
  for (int y = 0; y < 168; ++y)
    for (int x = 0; x < 168; ++x) {
      const double dx = x - centre, dy = y - centre;
      if (dx * dx + dy * dy <= 83.0 * 83.0) {
        // ASSERT ends the test at the first wrong pixel, where EXPECT could report thousands.
        ASSERT_EQ(alpha(img, x, y), 255) << x << "," << y;
      }
    }

  // Colour is a per-row gradient, stored at full strength whatever the alpha.
  int seen = 0;
  for (int x = 0; x < 168; ++x) {
    const std::uint8_t* p = img.at(x, 84);
    // The colour of a fully transparent pixel is not checked. The count below then proves that
    // none was skipped in this row, whose end pixels still have alpha 127.
    if (p[3] == 0) continue;
    ++seen;
    // Row 84 lies 84/167 = 0.503 of the way from top to bottom. Red is 91 - 44 * 0.503 = 68.87,
    // green 135.35 and blue 220.87, each rounded down.
    EXPECT_EQ((Rgb{p[0], p[1], p[2]}), (Rgb{68, 135, 220})) << x;
  }
  EXPECT_EQ(seen, 168);
  // Both pixels lie on the faded edge, yet they must match the end colours exactly: the gradient
  // reaches its ends on rows 0 and 167, and the colour is not multiplied by alpha.
  const std::uint8_t* top = img.at(84, 0);
  const std::uint8_t* bottom = img.at(84, 167);
  EXPECT_EQ((Rgb{top[0], top[1], top[2]}), idle.top);
  EXPECT_EQ((Rgb{bottom[0], bottom[1], bottom[2]}), idle.bottom);
}

TEST(Disc, DegenerateSizes) {
  EXPECT_TRUE(makeDiscPixels(0, {}, {}).pixels.empty());
  EXPECT_TRUE(makeDiscPixels(-3, {}, {}).pixels.empty());
  // A single row leaves the gradient no distance to run, so a divisor of height - 1 would be zero
  // here. The pixel must take the top colour.
  RgbaImage one = makeDiscPixels(1, {10, 20, 30}, {200, 200, 200});
  ASSERT_EQ(one.pixels.size(), 4u);
  EXPECT_EQ(one.pixels[3], 127);  // r = 0.5 at distance 0
  EXPECT_EQ(one.pixels[0], 10);
}

TEST(Disc, EveryKindHasItsColours) {
  struct {
    DiscKind kind;
    Rgb top, bottom;
  } cases[] = {
      {DiscKind::Idle, {91, 160, 242}, {47, 111, 200}},
      {DiscKind::IdleHover, {111, 175, 248}, {59, 128, 218}},
      {DiscKind::On, {62, 203, 135}, {30, 154, 97}},
      {DiscKind::OnHover, {82, 216, 155}, {36, 170, 108}},
      {DiscKind::Busy, {169, 182, 198}, {127, 143, 163}},
      {DiscKind::Blocked, {240, 140, 50}, {205, 90, 20}},
      {DiscKind::BlockedHover, {247, 158, 74}, {220, 105, 32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discColours(c.kind).top, c.top);
    EXPECT_EQ(discColours(c.kind).bottom, c.bottom);
  }
}

TEST(PowerButton, LookForEveryFlagCombination) {
  const Rgb ringIdle{232, 240, 251}, ringOn{227, 247, 236}, ringBusy{238, 241, 245};
  struct {
    bool connected, busy, hover, pressed;
    Rgb ring;
    DiscKind disc;
    std::string text, caption;
    bool clickable;
  } cases[] = {
      {false, false, false, false, ringIdle, DiscKind::Idle, "连接", "点击开始加速", true},
      {false, false, true, false, ringIdle, DiscKind::IdleHover, "连接", "点击开始加速", true},
      // pressed has no look of its own: the disc without the pointer
      {false, false, true, true, ringIdle, DiscKind::Idle, "连接", "点击开始加速", true},
      {false, false, false, true, ringIdle, DiscKind::Idle, "连接", "点击开始加速", true},
      {true, false, false, false, ringOn, DiscKind::On, "断开", "已连接，点击断开", true},
      {true, false, true, false, ringOn, DiscKind::OnHover, "断开", "已连接，点击断开", true},
      {true, false, true, true, ringOn, DiscKind::On, "断开", "已连接，点击断开", true},
      // busy, whatever connected, hover and pressed say
      {false, true, false, false, ringBusy, DiscKind::Busy, "…", "处理中", false},
      {true, true, true, false, ringBusy, DiscKind::Busy, "…", "处理中", false},
      {true, true, true, true, ringBusy, DiscKind::Busy, "…", "处理中", false},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the four flags identify a failing one.
    SCOPED_TRACE(testing::Message() << c.connected << c.busy << c.hover << c.pressed);
    PowerLook look = powerLook(c.connected, c.busy, c.hover, c.pressed);
    EXPECT_EQ(look.ring, c.ring);
    EXPECT_EQ(look.disc, c.disc);
    EXPECT_EQ(look.text, c.text);
    EXPECT_EQ(look.caption, c.caption);
    EXPECT_EQ(look.clickable, c.clickable);
  }
}

// While the block of a line that went down holds, the idle button offers to connect again; a
// connect under way and a session shown connected keep their own looks.
TEST(PowerButton, LookWhileBlocked) {
  const Rgb ringBlocked{253, 239, 226};
  struct {
    bool connected, busy, hover, pressed;
    DiscKind disc;
    std::string text;
    bool clickable;
  } cases[] = {
      {false, false, false, false, DiscKind::Blocked, "重连", true},
      {false, false, true, false, DiscKind::BlockedHover, "重连", true},
      {false, false, true, true, DiscKind::Blocked, "重连", true},
      {false, true, false, false, DiscKind::Busy, "…", false},
      {true, true, false, false, DiscKind::Busy, "…", false},
      {true, false, false, false, DiscKind::On, "断开", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.connected << c.busy << c.hover << c.pressed);
    PowerLook look = powerLook(c.connected, c.busy, c.hover, c.pressed, true);
    EXPECT_EQ(look.disc, c.disc);
    EXPECT_EQ(look.text, c.text);
    EXPECT_EQ(look.clickable, c.clickable);
    EXPECT_EQ(look.ring == ringBlocked,
              c.disc == DiscKind::Blocked || c.disc == DiscKind::BlockedHover);
  }
  EXPECT_EQ(std::string(powerLook(false, false, false, false, true).caption),
            "网络已阻断，点击重连");
}

TEST(PowerButton, GeometryAtTheFixedSize) {
  PowerGeometry g = powerGeometry(0, 0, 240, 240);
  EXPECT_EQ(g.cx, 120);
  EXPECT_EQ(g.cy, 120);
  EXPECT_EQ(g.ringRadius, 120);
  EXPECT_EQ(g.discRadius, 84);  // the disc at its natural 168 pixels
  EXPECT_EQ(g.captionTop, 212);
  // The caption has to end inside the 240-pixel area, here 4 pixels above its bottom edge.
  EXPECT_EQ(g.captionTop + kPowerCaptionHeight, 236);

  // At 150 % (360 pixels) and in a non-square area the smaller side decides.
  PowerGeometry big = powerGeometry(0, 0, 360, 360);
  // Scaling 84 by 1.5 would give 126, but the pinned radius is 125, so changing how the product is
  // computed or rounded can move this value.
  EXPECT_EQ(big.discRadius, 125);
  PowerGeometry wide = powerGeometry(10, 20, 301, 200);
  // The area's offset is added to half its size, rounded down: 10 + 301 / 2 = 160 and 20 + 200 / 2
  // = 120. The radii follow the smaller side, 200.
  EXPECT_EQ(wide.cx, 160);
  EXPECT_EQ(wide.cy, 120);
  EXPECT_EQ(wide.ringRadius, 100);
  EXPECT_EQ(wide.discRadius, 70);
}

TEST(PillButton, LookTable) {
  const Rgb white{255, 255, 255}, ghostText{58, 70, 90}, border{213, 221, 233},
      accent{44, 114, 196};
  struct {
    const char* what;
    int kind;
    bool enabled, hover, pressed;
    Rgb fill;
    std::optional<Rgb> border;
    Rgb text;
  } cases[] = {
      {"primary normal", pillPrimary, true, false, false, {44, 114, 196}, std::nullopt, white},
      {"primary hover", pillPrimary, true, true, false, {37, 101, 178}, std::nullopt, white},
      {"primary pressed", pillPrimary, true, false, true, {30, 88, 160}, std::nullopt, white},
      {"primary pressed under the pointer",
       pillPrimary,
       true,
       true,
       true,
       {30, 88, 160},
       std::nullopt,
       white},
      {"ghost normal", pillGhost, true, false, false, {255, 255, 255}, border, ghostText},
      {"ghost hover", pillGhost, true, true, false, {232, 241, 253}, accent, ghostText},
      {"ghost pressed", pillGhost, true, true, true, {219, 233, 251}, accent, ghostText},
      {"kind 5 is ghost", 5, true, true, false, {232, 241, 253}, accent, ghostText},
      {"kind -1 is ghost", -1, true, false, false, {255, 255, 255}, border, ghostText},
      {"disabled ghost: no border",
       pillGhost,
       false,
       true,
       true,
       {226, 231, 239},
       std::nullopt,
       {112, 122, 140}},
      {"disabled primary under the pointer",
       pillPrimary,
       false,
       true,
       false,
       {226, 231, 239},
       std::nullopt,
       {112, 122, 140}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PillLook look = pillLook(c.kind, c.enabled, c.hover, c.pressed);
    EXPECT_EQ(look.fill, c.fill);
    EXPECT_EQ(look.border, c.border);
    EXPECT_EQ(look.text, c.text);
  }
}

TEST(Looks, SmallTextKeepsItsContrast) {
  EXPECT_NEAR(contrastRatio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(kWindowBackground, kWindowBackground), 1.0, 1e-9);
  struct {
    const char* what;
    Rgb text, background;
  } cases[] = {
      {"captions on the window", kCaptionGrey, kWindowBackground},
      {"status line", kStatusBlue, kWindowBackground},
      {"warning", kWarningText, kWindowBackground},
      {"white on a primary pill", {255, 255, 255}, pillLook(pillPrimary, true, false, false).fill},
      {"white on a hovered primary pill",
       {255, 255, 255},
       pillLook(pillPrimary, true, true, false).fill},
      {"ghost text on a pressed pill", pillLook(pillGhost, true, false, true).text,
       pillLook(pillGhost, true, false, true).fill},
  };
  for (const auto& c : cases) EXPECT_GE(contrastRatio(c.text, c.background), 4.5) << c.what;
  // The power button's caption on each ring.
  for (bool connected : {false, true})
    for (bool busy : {false, true})
      for (bool blocked : {false, true})
        EXPECT_GE(
            contrastRatio(kCaptionGrey, powerLook(connected, busy, false, false, blocked).ring),
            4.5);
  // A hovered ghost pill is told from a normal one by its border, not by a fill of 1.08:1.
  EXPECT_GE(contrastRatio(*pillLook(pillGhost, true, true, false).border, {255, 255, 255}), 3.0);
  // The disabled "换 IP" stands out from the window (it was 1.07:1).
  EXPECT_GE(contrastRatio(pillLook(pillPrimary, false, false, false).text,
                          pillLook(pillPrimary, false, false, false).fill),
            3.0);
}

TEST(Looks, PillAndRingEdgesAreSmooth) {
  const Rgb fill{255, 255, 255}, border{213, 221, 233};
  const RgbaImage pill = makePillPixels(84, 32, fill, border);
  ASSERT_EQ(pill.width, 84);
  ASSERT_EQ(pill.height, 32);
  auto alpha = [](const RgbaImage& im, int x, int y) { return im.at(x, y)[3]; };
  auto rgb = [](const RgbaImage& im, int x, int y) {
    const std::uint8_t* p = im.at(x, y);
    return Rgb{p[0], p[1], p[2]};
  };
  EXPECT_EQ(alpha(pill, 0, 0), 0);  // corners outside the round ends
  EXPECT_EQ(alpha(pill, 83, 31), 0);
  EXPECT_EQ(rgb(pill, 42, 16), fill);  // inside
  EXPECT_EQ(alpha(pill, 42, 16), 255);
  EXPECT_EQ(rgb(pill, 42, 0), border);  // the outline along the straight edge
  // The round ends fade over their edge: neither a step nor a fringe.
  int partial = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x)
      if (alpha(pill, x, y) > 0 && alpha(pill, x, y) < 255) ++partial;
  EXPECT_GT(partial, 20);
  // Left and right ends are mirror images.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(alpha(pill, x, y), alpha(pill, 83 - x, y)) << x << "," << y;
  // Without an outline, the fill reaches the edge.
  EXPECT_EQ(rgb(makePillPixels(84, 32, fill, std::nullopt), 42, 0), fill);
  EXPECT_EQ(makePillPixels(0, 32, fill, border).width, 0);

  const RgbaImage ring = makeRingPixels(240, {44, 114, 196}, 2);
  EXPECT_EQ(alpha(ring, 120, 120), 0);  // the middle is left to what is under it
  EXPECT_EQ(alpha(ring, 120, 0), 127);  // the edge pixel, half covered as the disc's
  EXPECT_EQ(alpha(ring, 120, 1), 255);
  EXPECT_EQ(alpha(ring, 120, 3), 0);
  EXPECT_GT(alpha(ring, 35, 35), 0);  // the diagonal edge, partly covered
}
