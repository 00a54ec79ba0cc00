/*
 * Seals and opens the transport messages of one session. Sending reserves a counter from an atomic
 * and then seals under it; receiving opens first and only then shows the counter to the replay
 * window, so a forged message cannot move the window. encrypt() and decrypt() run these steps on
 * the keypair's own cipher contexts, each behind its mutex, while parallel workers call the steps
 * directly with contexts of their own.
 */
#include "wg/keypair.h"

#include <algorithm>
#include <cstring>

namespace wg {

std::size_t paddedLength(std::size_t payloadLength, std::size_t mtu) {
  auto roundUp = [](std::size_t n) {
    return (n + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  };
  if (mtu == 0) return roundUp(payloadLength);
  // A payload longer than the MTU is a batch of MTU-sized units: only its last unit pads.
  const std::size_t last = payloadLength > mtu ? payloadLength % mtu : payloadLength;
  // With mtu 1420, a payload of 1415 would round up to 1424 and is capped at 1420; one of 2900
  // leaves a last unit of 60, giving 2840 + 64 = 2904. An exact multiple of the MTU leaves 0 and
  // gains no padding.
  return payloadLength - last + std::min(mtu, roundUp(last));
}

Keypair::Keypair(const Key& sendingKey, const Key& receivingKey, AeadCipher sending,
                 AeadCipher receiving, std::uint32_t localIndex, std::uint32_t remoteIndex,
                 bool isInitiator, Clock::TimePoint created)
    : localIndex_(localIndex),
      remoteIndex_(remoteIndex),
      isInitiator_(isInitiator),
      created_(created),
      sendingKey_(sendingKey),
      receivingKey_(receivingKey),
      sending_(std::move(sending)),
      receiving_(std::move(receiving)) {}

Result<std::shared_ptr<Keypair>> Keypair::create(const Key& sendingKey, const Key& receivingKey,
                                                 std::uint32_t localIndex,
                                                 std::uint32_t remoteIndex, bool isInitiator,
                                                 Clock::TimePoint created) {
  AeadCipher sending = TRY(AeadCipher::create(sendingKey));
  AeadCipher receiving = TRY(AeadCipher::create(receivingKey));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Keypair>(new Keypair(sendingKey, receivingKey, std::move(sending),
                                              std::move(receiving), localIndex, remoteIndex,
                                              isInitiator, created));
}

bool Keypair::sendingExpired(Clock::TimePoint now) const {
  return sendCounter() >= kRejectAfterMessages || now - created_ >= kRejectAfterTime;
}

// A reserveCounters() racing with this store fails its exchange, reloads the limit and returns an
// empty range.
void Keypair::markExhausted() { sendCounter_.store(kRejectAfterMessages); }

Keypair::CounterRange Keypair::reserveCounters(std::size_t n) {
  std::uint64_t counter = sendCounter_.load(std::memory_order_relaxed);
  std::uint64_t take;
  // A failed exchange reloads counter, so the limit and the take are worked out again. Unlike a
  // plain fetch-and-add, this never moves the counter past the limit: with 3 left and n = 10, it
  // takes 3.
  do {
    if (counter >= kRejectAfterMessages) return {};
    take = std::min<std::uint64_t>(n, kRejectAfterMessages - counter);
  } while (!sendCounter_.compare_exchange_weak(counter, counter + take, std::memory_order_relaxed));
  return {counter, static_cast<std::size_t>(take)};
}

Result<std::size_t> Keypair::encrypt(ByteView payload, std::size_t padded,
                                     std::span<std::uint8_t> out) {
  if (padded < payload.size()) return Error("padded length shorter than the payload");
  if (out.size() < transportMessageSize(padded)) return Error("transport buffer too small");
  // Reserved only after the size checks, so a call they refuse uses up no counter.
  CounterRange counter = reserveCounters(1);
  if (counter.count == 0) return Error("keypair exhausted");
  MutexLock lock(sendMu_);
  return sealReserved(sending_, counter.first, payload, padded, out);
}

Result<std::size_t> Keypair::sealReserved(AeadCipher& cipher, std::uint64_t counter,
                                          ByteView payload, std::size_t padded,
                                          std::span<std::uint8_t> out) const {
  if (padded < payload.size()) return Error("padded length shorter than the payload");
  const std::size_t size = transportMessageSize(padded);
  if (out.size() < size) return Error("transport buffer too small");

  MessageTransportHeader header{static_cast<std::uint32_t>(MessageType::transport), remoteIndex_,
                                counter};
  std::uint8_t* body = out.data() + kMessageTransportHeaderSize;
  // payload may already sit where the body goes (encryption in place).
  if (!payload.empty() && payload.data() != body)
    std::memmove(body, payload.data(), payload.size());
  std::memset(body + payload.size(), 0, padded - payload.size());
  // Written after the payload has moved: the payload may overlap the start of out, and an earlier
  // header would overwrite bytes not yet copied.
  std::memcpy(out.data(), &header, sizeof header);
  TRY(cipher.seal(std::span<std::uint8_t>(body, padded + kTagLength), counter,
                  ByteView(body, padded), {}));
  return size;
}

OpenResult Keypair::decrypt(ByteView message, std::span<std::uint8_t> out) {
  OpenResult result;
  {
    MutexLock lock(receiveMu_);
    result = openUnchecked(receiving_, message, out);
  }
  // Two threads may both open copies of one message; the window, under its own lock, accepts the
  // counter once and the other copy becomes replayed.
  if (result.status == OpenStatus::ok && !acceptCounter(result.counter))
    result = {OpenStatus::replayed, 0, 0};
  return result;
}

OpenResult Keypair::openUnchecked(AeadCipher& cipher, ByteView message,
                                  std::span<std::uint8_t> out) const {
  // Starts as malformed, which the early returns below report, also when out is too small.
  OpenResult result;
  if (message.size() < kMessageTransportMinSize) return result;
  MessageTransportHeader header;
  std::memcpy(&header, message.data(), sizeof header);
  if (header.type != static_cast<std::uint32_t>(MessageType::transport) ||
      header.receiverIndex != localIndex_)
    return result;
  // Cannot underflow after the size check above; an 80-byte message carries 48 bytes, a 32-byte
  // one is a keepalive.
  const std::size_t length = message.size() - kMessageTransportMinSize;
  if (out.size() < length) return result;
  if (!cipher.open(out.first(length), header.counter, message.subspan(kMessageTransportHeaderSize),
                   {})) {
    result.status = OpenStatus::authFailed;
    return result;
  }
  result.status = OpenStatus::ok;
  result.counter = header.counter;
  result.length = length;
  return result;
}

bool Keypair::acceptCounter(std::uint64_t counter) {
  MutexLock lock(replayMu_);
  return replay_.accept(counter);
}

}  // namespace wg
