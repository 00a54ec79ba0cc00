#pragma once
// The logo embedded in the program (a 256 x 256 RGBA PNG resource), decoded on each call.

#include <optional>

#include "ui/toolkit_win.h"

namespace ui {

// The decoded logo with straight alpha; size > 0 scales it to size x size. None when the
// resource is missing or does not decode.
std::optional<RgbaImage> loadLogoMarkImage(int size = 0);
// The logo as a premultiplied 32-bit bitmap for 96 DPI; none when decoding or conversion fails.
Bitmap loadLogoMarkBitmap();

}  // namespace ui
