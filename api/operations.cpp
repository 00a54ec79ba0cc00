#include "api/operations.h"

#include <map>
#include <set>

#include "api/transport.h"
#include "base/strings.h"

namespace {

using Body = std::map<std::string, std::string>;  // members written in ascending key order

// The payload is an object with the list under "provinces", so this wrapper exists just for
// decoding; citiesFromReply moves the list out.
struct CityList {
  std::vector<ProvinceGroup> Provinces;
  static auto jsonFields() { return std::tuple{jsonField("provinces", &CityList::Provinces)}; }
};

Result<TunnelConfig> requestLine(const std::string& base, const std::string& path, const Body& body,
                                 std::stop_token stop) {
  HttpReply reply = TRY(postRequest(base, path, body, stop));
  return lineFromReply(reply);
}

}  // namespace

Result<TunnelConfig> lineFromReply(const HttpReply& reply) {
  TunnelConfig config;
  TRY(readPostReply(reply, &config));
  // readPostReply succeeds without touching config when the payload is absent or null, so this
  // test also catches a success reply that carries no line.
  if (config.Endpoint.empty() || config.NodePublicKey.empty() || config.TunnelIP.empty())
    return Error("中心返回的连接参数不完整");
  return config;
}

Result<TunnelConfig> waitFromReply(const HttpReply& reply) {
  TunnelConfig config;
  TRY(readGetReply(reply, &config));
  return config;
}

Result<std::vector<ProvinceGroup>> citiesFromReply(const HttpReply& reply) {
  CityList list;
  TRY(readGetReply(reply, &list));
  // The move is needed because a member of a local, unlike the local itself, would be copied on
  // return.
  return std::move(list.Provinces);
}

std::string labelText(const TunnelConfig& config) {
  if (!config.CityName.empty()) return config.CityName;
  if (!config.NodeName.empty()) return config.NodeName;
  return "线路";
}

Result<TunnelConfig> apiLogin(const std::string& base, const std::string& account,
                              const std::string& password, const std::string& publicKey,
                              const std::string& city, std::stop_token stop) {
  Body body{{"account", account}, {"password", password}, {"public_key", publicKey}};
  // An empty city leaves the key out of the JSON altogether instead of sending "".
  if (!city.empty()) body["city"] = city;
  return requestLine(base, "/api/client/login", body, stop);
}

Result<TunnelConfig> apiSwitch(const std::string& base, const std::string& sessionID,
                               const std::string& city, std::stop_token stop) {
  Body body{{"session_id", sessionID}};
  if (!city.empty()) body["city"] = city;
  return requestLine(base, "/api/client/switch", body, stop);
}

Result<TunnelConfig> apiWait(const std::string& base, const std::string& sessionID,
                             long long version, int timeoutSeconds, std::stop_token stop) {
  // Escaping keeps the session ID one parameter: "a&b" travels as "a%26b" and cannot start
  // another.
  std::string path = strformat("/api/client/wait?session_id=%s&version=%lld&timeout=%d",
                               queryEscape(sessionID).c_str(), version, timeoutSeconds);
  HttpReply reply = TRY(getRequest(waitClient(), base, path, stop));
  return waitFromReply(reply);
}

Result<std::vector<ProvinceGroup>> apiCities(const std::string& base, std::stop_token stop) {
  HttpReply reply = TRY(getRequest(httpClient(), base, "/api/client/cities", stop));
  return citiesFromReply(reply);
}

Error apiLogout(const std::string& base, const std::string& sessionID, std::stop_token stop) {
  return postAPI(base, "/api/client/logout", Body{{"session_id", sessionID}},
                 static_cast<RawJson*>(nullptr), stop);
}

bool sessionGone(std::string_view errorText) {
  return errorText.find("会话已结束") != std::string_view::npos ||
         errorText.find("会话不存在") != std::string_view::npos;
}

std::string queryEscape(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up could be negative as plain char, and c >> 4
  // would then index before hex.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> centerIPs(const std::string& base, Resolver& resolver) {
  auto url = parseHttpUrl(trimSpace(base));
  if (!url || url->host.empty()) return {};
  if (IpAddress::parse(url->host)) return {url->host};
  auto found = resolver.lookup(url->host);
  if (!found) return {};
  std::vector<std::string> out;
  for (const IpAddress& answer : *found)
    if (const IpAddress ip = answer.unmapped(); ip.isV4()) out.push_back(ip.text());
  return out;
}

std::vector<std::string> loginCenterIPs(const std::string& base, bool blocked, Resolver& resolver) {
  auto url = parseHttpUrl(trimSpace(base));
  if (!url || url->host.empty()) return {};
  if (blocked)
    if (std::vector<std::string> pinned = pinnedHostAddresses(url->host); !pinned.empty())
      return pinned;
  std::vector<std::string> ips = centerIPs(base, resolver);
  if (!ips.empty()) pinHostAddresses(url->host, ips);
  return ips;
}

std::vector<std::string> resolveHosts(const std::vector<std::string>& hosts, Resolver& resolver) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  auto offer = [&](const IpAddress& address) {
    const IpAddress ip = address.unmapped();
    if (!ip.isV4()) return;
    std::string text = ip.text();
    if (taken.insert(text).second) out.push_back(std::move(text));
  };
  for (const std::string& entry : hosts) {
    std::string host = trimSpace(entry);
    if (host.empty()) continue;
    if (auto literal = IpAddress::parse(host)) {
      offer(*literal);
      continue;
    }
    auto found = resolver.lookup(host);
    if (!found) continue;
    for (const IpAddress& ip : *found) offer(ip);
  }
  return out;
}
