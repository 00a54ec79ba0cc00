#pragma once
// The exit check: a URL of the user's choice that answers with the address it sees the caller
// come from, as a bare IP address or as JSON with an "ip" member. Fetched through the tunnel,
// it tells which address the internet really sees.

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

// The address an answer names, in its usual text (dotted decimal, RFC 5952). Fails with
// "出口核验地址返回的不是 IP 地址: <first 64 bytes>" for anything else.
Result<std::string> exitAddressFromBody(std::string_view body);

// GETs url (15 s at most, stop ends it at once) and reads its answer. Fails with the request's
// error, "出口核验地址返回 HTTP %d" for a status other than 200, or exitAddressFromBody's.
Result<std::string> fetchExitAddress(const std::string& url, std::stop_token stop);
