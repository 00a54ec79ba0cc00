#pragma once
// The control server's requests and records: log in, switch line, wait for a change, list
// cities, log out; and the addresses that keep their host routes outside the tunnel. Every
// operation builds fresh records, keeps no state and may be called from any task.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "base/error.h"
#include "platform/http.h"
#include "platform/resolver.h"

// One session's connection parameters as the control server sends them. Every member is
// optional on the wire; a missing one stays empty or 0.
struct TunnelConfig {
  std::string SessionID;
  std::string Account;
  std::string NodeID;
  std::string NodeName;
  long long LineNo = 0;
  std::string PublicIP;
  std::string Endpoint;       // host:port of the node, given to the tunnel unchanged
  std::string NodePublicKey;  // standard Base64 of 32 bytes
  std::string TunnelIP;       // IPv4, optionally with "/prefix"
  long long Port = 0;
  std::string City;
  std::string CityName;
  std::vector<std::string> DNS;
  long long Version = 0;

  bool operator==(const TunnelConfig&) const = default;
  static auto jsonFields() {
    using T = TunnelConfig;
    return std::tuple{jsonField("session_id", &T::SessionID),
                      jsonField("account", &T::Account),
                      jsonField("node_id", &T::NodeID),
                      jsonField("node_name", &T::NodeName),
                      jsonField("line_no", &T::LineNo),
                      jsonField("public_ip", &T::PublicIP),
                      jsonField("endpoint", &T::Endpoint),
                      jsonField("node_public_key", &T::NodePublicKey),
                      jsonField("tunnel_ip", &T::TunnelIP),
                      jsonField("port", &T::Port),
                      jsonField("city", &T::City),
                      jsonField("city_name", &T::CityName),
                      jsonField("dns", &T::DNS),
                      jsonField("version", &T::Version)};
  }
};

// The line's display name: CityName, else NodeName, else "线路".
std::string labelText(const TunnelConfig& config);

struct CityEntry {
  std::string Code;  // sent as "city" in login and switch
  std::string Name;
  std::string Province;
  std::string ProvinceName;
  long long Count = 0;

  static auto jsonFields() {
    using T = CityEntry;
    return std::tuple{jsonField("code", &T::Code), jsonField("name", &T::Name),
                      jsonField("province", &T::Province),
                      jsonField("province_name", &T::ProvinceName), jsonField("count", &T::Count)};
  }
};

struct ProvinceGroup {
  std::string Code;
  std::string Name;
  std::vector<CityEntry> Cities;  // in the server's order

  static auto jsonFields() {
    using T = ProvinceGroup;
    return std::tuple{jsonField("code", &T::Code), jsonField("name", &T::Name),
                      jsonField("cities", &T::Cities)};
  }
};

// Every request takes a stop signal: requested, it ends the exchange at once with the
// transport's error of kind Cancelled. A session's own logout is owed and goes without one.
//
// Logs in (POST /api/client/login). Fails with the transport's error, or with
// "中心返回的连接参数不完整" when Endpoint, NodePublicKey or TunnelIP is empty.
Result<TunnelConfig> apiLogin(const std::string& base, const std::string& account,
                              const std::string& password, const std::string& publicKey,
                              const std::string& city, std::stop_token stop = {});
// Moves the session to a new line (POST /api/client/switch); the same completeness test.
Result<TunnelConfig> apiSwitch(const std::string& base, const std::string& sessionID,
                               const std::string& city, std::stop_token stop = {});
// Long-poll (GET /api/client/wait through waitClient): blocks up to timeoutSeconds on the server
// side. An empty or null payload gives an all-empty record with Version 0 (no change).
Result<TunnelConfig> apiWait(const std::string& base, const std::string& sessionID,
                             long long version, int timeoutSeconds, std::stop_token stop = {});
// The city list (GET /api/client/cities); empty when the payload or its list is absent or null.
Result<std::vector<ProvinceGroup>> apiCities(const std::string& base, std::stop_token stop = {});
// Releases the session (POST /api/client/logout); the payload is not read.
Error apiLogout(const std::string& base, const std::string& sessionID, std::stop_token stop = {});

// Whether a refusal says the server no longer has the session ("会话已结束", "会话不存在"):
// ended there, expired or already logged out. The protocol gives these only as text.
bool sessionGone(std::string_view errorText);

// What the operations make of the server's reply, apart from the request.
// Login and switch: readPostReply's errors, then the completeness test.
Result<TunnelConfig> lineFromReply(const HttpReply& reply);
// Wait: readGetReply's errors; an empty or null payload gives the all-empty record.
Result<TunnelConfig> waitFromReply(const HttpReply& reply);
// Cities: readGetReply's errors; empty when the payload or its list is absent or null.
Result<std::vector<ProvinceGroup>> citiesFromReply(const HttpReply& reply);

// A URL query component: letters, digits and "-_.~" stay, space becomes "+", every other byte
// "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view text);

// The control server's own IPv4 addresses: the host of base as written when it is a literal
// IP, else its resolved IPv4 addresses in the resolver's order. Empty when base does not parse
// or the name does not resolve; never an error.
std::vector<std::string> centerIPs(const std::string& base, Resolver& resolver = systemResolver());

// The control server's addresses for a login, pinned for every request to it that follows
// (pinHostAddresses), so the requests go where the host routes and the block let them. While
// blocked, no name can be looked up outside the tunnel: the addresses pinned at the last login
// serve without asking the resolver. Empty as centerIPs.
std::vector<std::string> loginCenterIPs(const std::string& base, bool blocked,
                                        Resolver& resolver = systemResolver());

// The IPv4 addresses of the direct hosts (names or literals; blanks skipped, IPv6 dropped,
// unresolvable entries contribute nothing), each once, in the order first met.
std::vector<std::string> resolveHosts(const std::vector<std::string>& hosts,
                                      Resolver& resolver = systemResolver());
