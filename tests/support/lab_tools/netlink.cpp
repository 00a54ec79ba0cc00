/*
 * Reads and changes the links, IPv4 addresses and routes of a Linux network namespace over an
 * rtnetlink socket. Each operation builds a fixed struct followed by attributes, sends it through
 * Socket::exchange, and either decodes the collected replies into plain structs or returns the
 * kernel's verdict as an Error. IPv4 addresses are held in host byte order and swapped only where
 * they enter or leave a message. The functions at the end turn address, prefix and mask text or
 * numbers into those forms.
 */
#include "tests/support/lab_tools/netlink.h"

#include <cstring>

#include "base/strings.h"

namespace netlink {

namespace {

// The kernel's rtnetlink layouts (linux/netlink.h, linux/rtnetlink.h, linux/if_link.h,
// linux/if_addr.h), written out here: a Windows build has no Linux headers.
struct MessageHeader {
  // Counts the header itself plus everything after it, but not the padding before a following
  // message.
  uint32_t length;
  uint16_t type;
  uint16_t flags;
  uint32_t sequence;
  uint32_t port;
};
struct Attribute {
  // Counts these four header bytes too, so an attribute with a 4-byte value has length 8.
  uint16_t length;
  uint16_t type;
};
struct LinkMessage {
  uint8_t family, pad;
  uint16_t type;
  int32_t index;
  uint32_t flags, change;
};
struct AddressMessage {
  uint8_t family, prefix, flags, scope;
  uint32_t index;
};
struct RouteMessage {
  uint8_t family, destinationLength, sourceLength, tos, table, protocol, scope, type;
  uint32_t flags;
};
struct SocketAddress {
  uint16_t family, pad;
  uint32_t port, groups;
};

enum : uint16_t {
  kDone = 3,
  kErrorMessage = 2,
  kNewLink = 16,
  kGetLink = 18,
  kNewAddress = 20,
  kDeleteAddress = 21,
  kGetAddress = 22,
  kNewRoute = 24,
  kDeleteRoute = 25,
  kGetRoute = 26,
};
enum : uint16_t {
  kRequest = 0x1,
  kAcknowledge = 0x4,
  // Shares the bit 0x200 with kExclusive: the kernel reads it as part of a dump in get requests
  // and as "fail if it exists" in new requests.
  kDump = 0x300,
  kExclusive = 0x200,
  kCreate = 0x400,
};
enum : uint16_t { kIflaAddress = 1, kIflaName = 3, kIflaMtu = 4 };
enum : uint16_t { kIfaAddress = 1, kIfaLocal = 2 };
enum : uint16_t { kRtaDestination = 1, kRtaOutput = 4, kRtaGateway = 5, kRtaPriority = 6 };
enum : uint16_t { kRtaTable = 15 };
constexpr uint8_t kAfInet6 = 10;
constexpr uint8_t kTableMain = 254, kProtocolBoot = 3, kScopeUniverse = 0, kScopeLink = 253,
                  kScopeNowhere = 255, kUnicast = 1;
constexpr uint32_t kIffUp = 0x1;

// Rounds up to the 4-byte boundary netlink uses: 5 becomes 8, and 8 stays 8.
size_t align(size_t n) { return (n + 3) & ~size_t(3); }

// Swapping is its own inverse, so this also converts values received from the kernel back to host
// order.
uint32_t toNetwork(uint32_t hostOrder) { return __builtin_bswap32(hostOrder); }

template <class T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

void addAttribute(std::string& body, uint16_t type, const void* data, size_t size) {
  // Pads the end of the previous attribute instead of this one. The length field must hold the
  // unpadded size, so the padding belongs to neither.
  body.resize(align(body.size()), '\0');
  Attribute a{static_cast<uint16_t>(sizeof(Attribute) + size), type};
  body += bytesOf(a);
  body.append(static_cast<const char*>(data), size);
}
void addU32(std::string& body, uint16_t type, uint32_t value) {
  addAttribute(body, type, &value, sizeof value);
}
void addIPv4(std::string& body, uint16_t type, uint32_t hostOrder) {
  addU32(body, type, toNetwork(hostOrder));
}

// Calls f(type, data, size) for each attribute of a message after its fixed part.
template <class F>
void forEachAttribute(const std::string& message, size_t fixedSize, F f) {
  size_t at = align(sizeof(MessageHeader) + fixedSize);
  while (at + sizeof(Attribute) <= message.size()) {
    Attribute a;
    std::memcpy(&a, message.data() + at, sizeof a);
    // A length below the header size would stall the loop at zero, and one past the end would read
    // outside the message.
    if (a.length < sizeof a || at + a.length > message.size()) break;
    f(a.type, message.data() + at + sizeof a, a.length - sizeof a);
    at += align(a.length);
  }
}

uint32_t u32Of(const char* data, size_t size) {
  uint32_t v = 0;
  // Copied because the data may be unaligned for a direct read; a value that is too short reads as
  // 0.
  if (size >= sizeof v) std::memcpy(&v, data, sizeof v);
  return v;
}

// A message too short for the struct yields all zeros instead of a partial copy.
template <class T>
T fixedPart(const std::string& message) {
  T value{};
  if (message.size() >= sizeof(MessageHeader) + sizeof(T))
    std::memcpy(&value, message.data() + sizeof(MessageHeader), sizeof(T));
  return value;
}

// Builds the body for both adding and deleting. For a delete, protocol 0 and scope "nowhere" act
// as wildcards, so the route is matched whoever installed it and whatever its scope.
std::string routeBody(const Route& route, bool forDelete) {
  RouteMessage m{};
  m.family = linux_call::kAF_INET;
  m.destinationLength = static_cast<uint8_t>(route.prefix);
  m.table = kTableMain;
  m.protocol = forDelete ? 0 : kProtocolBoot;
  // A route without a gateway reaches its destination directly on the link, hence the narrower
  // scope.
  m.scope = forDelete ? kScopeNowhere : (route.gateway ? kScopeUniverse : kScopeLink);
  m.type = kUnicast;
  std::string body = bytesOf(m);
  // A default route has prefix 0 and carries no destination attribute.
  if (route.prefix > 0) addIPv4(body, kRtaDestination, route.destination);
  if (route.gateway) addIPv4(body, kRtaGateway, route.gateway);
  if (route.index) addU32(body, kRtaOutput, static_cast<uint32_t>(route.index));
  // When deleting, a metric of 0 is left out, and the kernel then matches a route of any metric.
  if (route.metric || !forDelete) addU32(body, kRtaPriority, route.metric);
  return body;
}

// The IPv6 counterpart of routeBody, without a gateway: the route is tied to its interface alone.
// The destination is already in network order, so its bytes go in unswapped.
std::string route6Body(const Route6& route, bool forDelete) {
  RouteMessage m{};
  m.family = kAfInet6;
  m.destinationLength = static_cast<uint8_t>(route.prefix);
  m.table = kTableMain;
  m.protocol = forDelete ? 0 : kProtocolBoot;
  m.scope = forDelete ? kScopeNowhere : kScopeUniverse;
  m.type = kUnicast;
  std::string body = bytesOf(m);
  if (route.prefix > 0)
    addAttribute(body, kRtaDestination, route.destination.data(), route.destination.size());
  if (route.index) addU32(body, kRtaOutput, static_cast<uint32_t>(route.index));
  if (route.metric || !forDelete) addU32(body, kRtaPriority, route.metric);
  return body;
}

std::string addressBody(const Address& address) {
  AddressMessage m{};
  m.family = linux_call::kAF_INET;
  m.prefix = static_cast<uint8_t>(address.prefix);
  m.index = static_cast<uint32_t>(address.index);
  std::string body = bytesOf(m);
  // Local and peer address are the same, which describes an ordinary interface and not a
  // point-to-point one.
  addIPv4(body, kIfaLocal, address.address);
  addIPv4(body, kIfaAddress, address.address);
  return body;
}

}  // namespace

Result<Socket> Socket::open() {
  // Protocol 0 is NETLINK_ROUTE, the family that handles links, addresses and routes.
  int64_t fd = linux_call::socket(linux_call::kAF_NETLINK, linux_call::kSOCK_RAW, 0);
  if (fd < 0) return linux_call::failure("netlink socket", fd);
  UniqueLinuxFd holder(static_cast<int>(fd));
  // Port 0 asks the kernel to assign this socket a unique address.
  SocketAddress local{linux_call::kAF_NETLINK, 0, 0, 0};
  if (int64_t r = linux_call::bind(holder.get(), &local, sizeof local); r < 0)
    return linux_call::failure("netlink bind", r);
  return Socket(std::move(holder));
}

// Sends one request and gathers its replies until the kernel marks the end. The flags must include
// kDump or kAcknowledge: a dump ends with kDone and a change with an error message, and without
// either the loop would keep waiting.
Result<std::vector<std::string>> Socket::exchange(uint16_t type, uint16_t flags,
                                                  const std::string& body) {
  const uint32_t sequence = ++sequence_;
  MessageHeader header{static_cast<uint32_t>(sizeof(MessageHeader) + body.size()), type,
                       static_cast<uint16_t>(kRequest | flags), sequence, 0};
  std::string request = bytesOf(header) + body;
  SocketAddress kernel{linux_call::kAF_NETLINK, 0, 0, 0};
  int64_t sent =
      linux_call::sendto(fd_.get(), request.data(), request.size(), &kernel, sizeof kernel);
  if (sent < 0) return linux_call::failure("netlink send", sent);

  std::vector<std::string> replies;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    int64_t n = linux_call::recv(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) return linux_call::failure("netlink receive", n);
    size_t at = 0;
    // One datagram can carry several messages, so each is cut out by its own length.
    while (at + sizeof(MessageHeader) <= static_cast<size_t>(n)) {
      MessageHeader h;
      std::memcpy(&h, buffer.data() + at, sizeof h);
      if (h.length < sizeof h || at + h.length > static_cast<size_t>(n)) break;
      std::string message = buffer.substr(at, h.length);
      // Advanced before the checks below, so that skipping a message still moves past it.
      at += align(h.length);
      // Drops leftovers of an earlier exchange, for example one that returned before reading all
      // its replies.
      if (h.sequence != sequence) continue;
      if (h.type == kDone) return replies;
      if (h.type == kErrorMessage) {
        // The kernel puts a negative errno here, or 0 for success.
        int32_t error = 0;
        if (message.size() >= sizeof h + sizeof error)
          std::memcpy(&error, message.data() + sizeof h, sizeof error);
        if (error != 0) return linux_call::failure("netlink", error);
        return replies;  // the acknowledgement of a change
      }
      replies.push_back(std::move(message));
    }
  }
}

Result<std::vector<Link>> Socket::links() {
  LinkMessage request{};
  std::vector<std::string> messages = TRY(exchange(kGetLink, kDump, bytesOf(request)));
  std::vector<Link> links;
  for (const std::string& message : messages) {
    auto m = fixedPart<LinkMessage>(message);
    Link link;
    link.index = m.index;
    link.type = m.type;
    link.up = (m.flags & kIffUp) != 0;
    forEachAttribute(message, sizeof m, [&](uint16_t type, const char* data, size_t size) {
      // The name arrives with its terminating null, which strnlen leaves out without reading past
      // the attribute.
      if (type == kIflaName) link.name.assign(data, strnlen(data, size));
      if (type == kIflaAddress) link.hardwareAddress.assign(data, data + size);
      if (type == kIflaMtu) link.mtu = u32Of(data, size);
    });
    links.push_back(std::move(link));
  }
  return links;
}

std::optional<Link> Socket::linkNamed(const std::string& name) {
  Result<std::vector<Link>> all = links();
  // A failed query looks the same to the caller as a link that does not exist.
  if (!all.ok()) return std::nullopt;
  for (const Link& link : *all)
    if (link.name == name) return link;
  return std::nullopt;
}

Result<std::vector<Address>> Socket::addresses() {
  AddressMessage request{};
  request.family = linux_call::kAF_INET;
  std::vector<std::string> messages = TRY(exchange(kGetAddress, kDump, bytesOf(request)));
  std::vector<Address> addresses;
  for (const std::string& message : messages) {
    auto m = fixedPart<AddressMessage>(message);
    if (m.family != linux_call::kAF_INET) continue;
    Address address;
    address.index = static_cast<int>(m.index);
    address.prefix = m.prefix;
    // On a point-to-point link kIfaAddress is the peer and kIfaLocal is our own address. This flag
    // makes the local one win in whichever order they arrive.
    bool local = false;
    forEachAttribute(message, sizeof m, [&](uint16_t type, const char* data, size_t size) {
      if (type == kIfaLocal || (type == kIfaAddress && !local))
        address.address = toNetwork(u32Of(data, size));
      if (type == kIfaLocal) local = true;
    });
    addresses.push_back(address);
  }
  return addresses;
}

Result<std::vector<Route>> Socket::routes() {
  RouteMessage request{};
  request.family = linux_call::kAF_INET;
  std::vector<std::string> messages = TRY(exchange(kGetRoute, kDump, bytesOf(request)));
  std::vector<Route> routes;
  for (const std::string& message : messages) {
    auto m = fixedPart<RouteMessage>(message);
    // The header field has only 8 bits; a kRtaTable attribute carries the full table number and
    // replaces it below.
    uint32_t table = m.table;
    Route route;
    route.prefix = m.destinationLength;
    forEachAttribute(message, sizeof m, [&](uint16_t type, const char* data, size_t size) {
      if (type == kRtaDestination) route.destination = toNetwork(u32Of(data, size));
      if (type == kRtaGateway) route.gateway = toNetwork(u32Of(data, size));
      if (type == kRtaOutput) route.index = static_cast<int>(u32Of(data, size));
      if (type == kRtaPriority) route.metric = u32Of(data, size);
      if (type == kRtaTable) table = u32Of(data, size);
    });
    // Leaves out the local and broadcast routes the kernel keeps in other tables.
    if (m.family == linux_call::kAF_INET && table == kTableMain && m.type == kUnicast)
      routes.push_back(route);
  }
  return routes;
}

Error Socket::addRoute(const Route& route) {
  // kExclusive makes an existing route an error, EEXIST, instead of quietly replacing it.
  return exchange(kNewRoute, kAcknowledge | kCreate | kExclusive, routeBody(route, false)).error();
}

Error Socket::deleteRoute(const Route& route) {
  return exchange(kDeleteRoute, kAcknowledge, routeBody(route, true)).error();
}

Error Socket::addRoute6(const Route6& route) {
  return exchange(kNewRoute, kAcknowledge | kCreate | kExclusive, route6Body(route, false)).error();
}

Error Socket::deleteRoute6(const Route6& route) {
  return exchange(kDeleteRoute, kAcknowledge, route6Body(route, true)).error();
}

Error Socket::addAddress(const Address& address) {
  return exchange(kNewAddress, kAcknowledge | kCreate | kExclusive, addressBody(address)).error();
}

Error Socket::deleteAddress(const Address& address) {
  return exchange(kDeleteAddress, kAcknowledge, addressBody(address)).error();
}

Error Socket::setMtu(int index, uint32_t mtu) {
  // Flags and change mask stay zero, so the link's up or down state is not touched. Without
  // kCreate, the request changes the link with this index and never makes a new one.
  LinkMessage m{};
  m.index = index;
  std::string body = bytesOf(m);
  addU32(body, kIflaMtu, mtu);
  return exchange(kNewLink, kAcknowledge, body).error();
}

// Parses text such as "fe80::1/64": head is {fe80}, tail is {1}, and six zero groups fill the gap
// to make eight. Malformed text gives nothing.
std::optional<Route6> parsePrefix6(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 ||
      prefix.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  Route6 route;
  // Cannot throw, as the text is known to be one to three digits.
  route.prefix = std::stoi(prefix);
  if (route.prefix > 128) return std::nullopt;
  // Groups before and after "::"; the gap between them is zeros.
  std::string address = text.substr(0, slash);
  size_t gap = address.find("::");
  std::vector<std::string> head = split(address.substr(0, gap), ":");
  std::vector<std::string> tail;
  if (gap != std::string::npos) tail = split(address.substr(gap + 2), ":");
  // A side with no text, such as the head of "::1", counts as no groups instead of one empty
  // group.
  if (head.size() == 1 && head[0].empty()) head.clear();
  if (tail.size() == 1 && tail[0].empty()) tail.clear();
  // A "::" has to stand for at least one group, so at most seven may be written beside it.
  if (head.size() + tail.size() > (gap == std::string::npos ? 8u : 7u)) return std::nullopt;
  if (gap == std::string::npos && head.size() != 8) return std::nullopt;
  std::vector<std::string> groups = head;
  // The added strings are empty and are read as "0" in the loop below.
  groups.resize(8 - tail.size());
  groups.insert(groups.end(), tail.begin(), tail.end());
  for (size_t i = 0; i < 8; ++i) {
    const std::string& g = groups[i].empty() ? std::string("0") : groups[i];
    if (g.size() > 4 || g.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    unsigned value = static_cast<unsigned>(std::stoul(g, nullptr, 16));
    // High byte first, as on the wire: fe80 is stored as 0xfe, 0x80.
    route.destination[2 * i] = static_cast<uint8_t>(value >> 8);
    route.destination[2 * i + 1] = static_cast<uint8_t>(value & 0xff);
  }
  return route;
}

std::optional<uint32_t> parseAddress(const std::string& text) {
  std::vector<std::string> parts = split(text, ".");
  if (parts.size() != 4) return std::nullopt;
  uint32_t address = 0;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  return address;
}

std::string formatAddress(uint32_t a) {
  return strformat("%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

uint32_t maskOfPrefix(int prefix) {
  // The ends are handled apart because shifting a 32-bit value by 32 is undefined. For 24, 1 << 8
  // is 256, less one is 255, and inverted that is 0xFFFFFF00.
  return prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
}

std::optional<int> prefixOfMask(uint32_t mask) {
  for (int prefix = 0; prefix <= 32; ++prefix)
    if (maskOfPrefix(prefix) == mask) return prefix;
  return std::nullopt;
}

}  // namespace netlink
