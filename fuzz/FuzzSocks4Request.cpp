// The SOCKS4 request the local proxy reads: nine bytes or nothing, and the
// granted reply names the destination the request gave, byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "wire/Socks4Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Socks4Request r;
  const bool ok = parseSocks4Request(data, size, r);
  FUZZ_CHECK(ok == (size >= kSocks4RequestSize));
  if (!ok) return 0;
  FUZZ_CHECK(r.version == data[0] && r.command == data[1]);
  const asio::ip::tcp::endpoint destination = socks4Destination(r);
  FUZZ_CHECK(destination.address().is_v4() && destination.port() == r.port &&
             destination.address().to_v4().to_uint() == r.address);
  // DSTPORT and DSTIP go back in the reply as they came, in network order.
  const std::array<uint8_t, kSocks4ReplySize> reply = makeSocks4Granted(destination);
  FUZZ_CHECK(reply[0] == 0x00 && reply[1] == 0x5A);
  FUZZ_CHECK(std::memcmp(reply.data() + 2, data + 2, 6) == 0);
  return 0;
}
