// Any control-server reply (first byte: status and whether reading the body failed; the rest:
// the body) through what every operation makes of it. Checked: a reply that fails the
// envelope fails every operation with the same text (a POST's excerpt or status aside); past
// the envelope only a payload that does not fit fails, with the decoder's error (wrapped for a
// POST); login and switch accept exactly the waits that carry a complete line; records write
// back to what they were read as.

#include <cstdio>
#include <cstdlib>

#include "api/operations.h"
#include "api/transport.h"

// Reports the broken invariant so the fuzzer keeps the input.
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace {

constexpr int kStatuses[] = {200, 200, 401, 500, 502, 503, 204, 0};

bool complete(const TunnelConfig& c) {
  return !c.Endpoint.empty() && !c.NodePublicKey.empty() && !c.TunnelIP.empty();
}

bool isDecodeError(const std::string& text) { return text.starts_with("json: cannot decode "); }

template <class T>
void checkWritesBack(const T& value) {
  std::string written = encodeJson(value).value();
  T back;
  CHECK(!decodeJson(written, back).failed());
  CHECK(encodeJson(back).value() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  HttpReply reply;
  reply.status = kStatuses[data[0] & 7];
  if (data[0] & 8) reply.readError = Error("unexpected EOF");
  reply.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const Error envelope = readGetReply(reply);
  const Error postEnvelope = readPostReply(reply);
  auto line = lineFromReply(reply);
  auto wait = waitFromReply(reply);
  auto cities = citiesFromReply(reply);

  for (const Error* e : {&envelope, &postEnvelope, &line.error(), &wait.error(), &cities.error()})
    CHECK(!e->failed() || !e->text().empty());
  if (reply.readError) {
    for (const Error* e : {&envelope, &postEnvelope, &line.error(), &wait.error(), &cities.error()})
      CHECK(e->text() == reply.readError.text());
  }

  if (envelope.failed()) {
    // The envelope's verdict is every operation's, a GET's as it stands.
    CHECK(wait.error().text() == envelope.text() && cities.error().text() == envelope.text());
    const std::string& get = envelope.text();
    const std::string& post = postEnvelope.text();
    CHECK(line.error().text() == post);
    if (post != get) {
      // Only a malformed body reads differently: a POST names what came back.
      CHECK(get == "中心返回格式错误");
      if (reply.status == 200)
        CHECK(post == "中心返回格式错误: " + truncate(reply.body, 120));
      else
        CHECK(post == strformat("中心返回 HTTP %d", reply.status));
    }
    return 0;
  }
  CHECK(!postEnvelope.failed());
  if (!wait) CHECK(isDecodeError(wait.error().text()));
  if (!cities) CHECK(isDecodeError(cities.error().text()));

  CHECK(line.ok() == (wait.ok() && complete(*wait)));
  if (line) {
    CHECK(*line == *wait);
  } else if (wait) {
    CHECK(line.error().text() == "中心返回的连接参数不完整");
  } else {
    CHECK(line.error().text() == "解析返回数据失败: " + wait.error().text());
  }
  if (wait) checkWritesBack(*wait);
  if (cities) checkWritesBack(*cities);
  return 0;
}
