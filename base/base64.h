#pragma once
// Standard Base64 (RFC 4648 alphabet, '=' padding). Decoding skips CR and LF anywhere, accepts
// non-zero trailing bits, and rejects everything else with
// "illegal base64 data at input byte N" (N counted in the input as given).

#include <string>
#include <string_view>

#include "base/error.h"

std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
