#pragma once
// Every wire layout of the protocol, named once. All integers are little-endian; the first
// four bytes are the message type as one u32, so a message with non-zero reserved bytes has
// no known type and is dropped.
//
// The structs are the exact wire images (no padding, checked below) and are copied to and
// from packet buffers with readMessage/messageBytes; never cast a packet buffer to them.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace wg {

static_assert(std::endian::native == std::endian::little,
              "wire structs hold little-endian integers in place");

enum class MessageType : std::uint32_t {
  initiation = 1,
  response = 2,
  cookieReply = 3,
  transport = 4,
};

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kTagLength = 16;        // Poly1305
inline constexpr std::size_t kTimestampLength = 12;  // TAI64N
inline constexpr std::size_t kCookieLength = 16;
inline constexpr std::size_t kCookieNonceLength = 24;

// mac1 and mac2 close every handshake message.
struct MessageMacs {
  std::array<std::uint8_t, 16> mac1;
  std::array<std::uint8_t, 16> mac2;
};

struct MessageInitiation {
  std::uint32_t type;  // MessageType::initiation
  std::uint32_t senderIndex;
  std::array<std::uint8_t, kKeyLength> ephemeral;
  std::array<std::uint8_t, kKeyLength + kTagLength> encryptedStatic;
  std::array<std::uint8_t, kTimestampLength + kTagLength> encryptedTimestamp;
  MessageMacs macs;
};

struct MessageResponse {
  std::uint32_t type;  // MessageType::response
  std::uint32_t senderIndex;
  std::uint32_t receiverIndex;
  std::array<std::uint8_t, kKeyLength> ephemeral;
  std::array<std::uint8_t, kTagLength> encryptedNothing;
  MessageMacs macs;
};

struct MessageCookieReply {
  std::uint32_t type;  // MessageType::cookieReply
  std::uint32_t receiverIndex;
  std::array<std::uint8_t, kCookieNonceLength> nonce;
  std::array<std::uint8_t, kCookieLength + kTagLength> encryptedCookie;
};

// A transport message is this header, then the padded plaintext encrypted, then the tag.
struct MessageTransportHeader {
  std::uint32_t type;  // MessageType::transport
  std::uint32_t receiverIndex;
  std::uint64_t counter;
};

inline constexpr std::size_t kMessageInitiationSize = 148;
inline constexpr std::size_t kMessageResponseSize = 92;
inline constexpr std::size_t kMessageCookieReplySize = 64;
inline constexpr std::size_t kMessageTransportHeaderSize = 16;
inline constexpr std::size_t kMessageTransportMinSize = kMessageTransportHeaderSize + kTagLength;
// Macs are computed over everything before them.
inline constexpr std::size_t kMac1OffsetInitiation = 116;
inline constexpr std::size_t kMac1OffsetResponse = 60;

static_assert(sizeof(MessageInitiation) == kMessageInitiationSize);
static_assert(sizeof(MessageResponse) == kMessageResponseSize);
static_assert(sizeof(MessageCookieReply) == kMessageCookieReplySize);
static_assert(sizeof(MessageTransportHeader) == kMessageTransportHeaderSize);
static_assert(offsetof(MessageInitiation, macs) == kMac1OffsetInitiation);
static_assert(offsetof(MessageResponse, macs) == kMac1OffsetResponse);
static_assert(offsetof(MessageCookieReply, encryptedCookie) == 32);

// Transport payloads are zero-padded to a multiple of this (but never beyond the MTU).
inline constexpr std::size_t kPaddingMultiple = 16;

// The type of a packet whose size fits that type exactly (handshake messages) or at least
// (transport: header and tag); nullopt for anything else, reserved bytes set included.
inline std::optional<MessageType> classifyMessage(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4) return std::nullopt;
  std::uint32_t type;
  std::memcpy(&type, packet.data(), sizeof type);
  switch (static_cast<MessageType>(type)) {
    case MessageType::initiation:
      if (packet.size() == kMessageInitiationSize) return MessageType::initiation;
      break;
    case MessageType::response:
      if (packet.size() == kMessageResponseSize) return MessageType::response;
      break;
    case MessageType::cookieReply:
      if (packet.size() == kMessageCookieReplySize) return MessageType::cookieReply;
      break;
    case MessageType::transport:
      if (packet.size() >= kMessageTransportMinSize) return MessageType::transport;
      break;
  }
  return std::nullopt;
}

// Copies a handshake or cookie message out of a packet; nullopt unless the size and type fit.
template <class M>
std::optional<M> readMessage(std::span<const std::uint8_t> packet);

template <class M>
constexpr MessageType messageTypeOf();
template <>
constexpr MessageType messageTypeOf<MessageInitiation>() {
  return MessageType::initiation;
}
template <>
constexpr MessageType messageTypeOf<MessageResponse>() {
  return MessageType::response;
}
template <>
constexpr MessageType messageTypeOf<MessageCookieReply>() {
  return MessageType::cookieReply;
}

template <class M>
std::optional<M> readMessage(std::span<const std::uint8_t> packet) {
  if (classifyMessage(packet) != messageTypeOf<M>()) return std::nullopt;
  M message;
  std::memcpy(&message, packet.data(), sizeof message);
  return message;
}

// The wire bytes of a message struct.
template <class M>
std::span<const std::uint8_t, sizeof(M)> messageBytes(const M& message) {
  return std::span<const std::uint8_t, sizeof(M)>(reinterpret_cast<const std::uint8_t*>(&message),
                                                  sizeof(M));
}
template <class M>
std::span<std::uint8_t, sizeof(M)> messageBytes(M& message) {
  return std::span<std::uint8_t, sizeof(M)>(reinterpret_cast<std::uint8_t*>(&message), sizeof(M));
}

}  // namespace wg
