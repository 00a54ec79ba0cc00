#pragma once
// The timer dialog's field: what it shows and how its text is read.

#include <optional>
#include <string>
#include <string_view>

// A decimal integer: an optional sign and digits, nothing else, within the signed 64-bit
// range. No white space, base prefixes or digit separators.
std::optional<long long> parseDecimalInt(std::string_view text);

// The minutes typed into the field: trimmed (Unicode white space), decimal, not negative and
// at most INT32_MAX (the window keeps the period as a 32-bit count). None keeps the dialog open.
std::optional<int> parseTimerMinutes(std::string_view text);

// The field's initial text: the current minutes when above 0, else 30.
std::string timerFieldText(int currentMinutes);
