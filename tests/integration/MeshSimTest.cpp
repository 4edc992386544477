// The mesh server simulator's own bounds, against a plain client on
// loopback: the echoes a client does not read are queued up to a limit,
// then its link is closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "LinkTestSupport.h"
#include "MeshSim.h"
#include "wire/P2SCodec.h"

namespace {

using asio::ip::tcp;
using linktest::runUntil;
using namespace std::chrono_literals;

constexpr std::size_t kLimit = 1u << 20;  // the simulator's queue limit in these tests

// Packets of 1 KiB each, back to back.
ByteVector packets(uint16_t type, std::size_t count) {
  const ByteVector body(1024 - kPkgHeaderSize, 0x5A);
  ByteVector out;
  for (std::size_t i = 0; i < count; ++i) {
    const ByteVector packet = buildPacket(type, body.data(), body.size());
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

class MeshSimQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0))); }
  void TearDown() override {
    std::error_code ignored;
    client.close(ignored);
    sim->stop();
    linktest::runFor(io, 20ms);
  }

  // receiveBuffer: the client socket's (0 for the system's).
  void connect(int receiveBuffer = 0) {
    client.open(tcp::v4());
    if (receiveBuffer != 0) client.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    client.connect(sim->endpoint());
  }

  // Sends out_ again and again, until a send fails or `until` bytes have gone.
  void sendRepeatedly(std::size_t until) {
    if (sent_ >= until) return;
    asio::async_write(client, asio::buffer(out_), [this, until](const std::error_code& ec, std::size_t n) {
      sent_ += n;
      if (ec) sendError_ = ec;
      else sendRepeatedly(until);
    });
  }

  std::vector<meshsim::Record> closes() const {
    std::vector<meshsim::Record> out;
    for (const auto& r : sim->records_)
      if (r.event == meshsim::Record::Event::Close) out.push_back(r);
    return out;
  }

  asio::io_context io;
  std::shared_ptr<meshsim::MeshSim> sim = std::make_shared<meshsim::MeshSim>(io, meshsim::Scenario{}, kLimit);
  tcp::socket client{io};
  // The client's buffers and results live as long as its handlers may run.
  ByteVector out_, in_;
  std::size_t sent_ = 0, received_ = 0;
  std::error_code sendError_, receiveError_;
};

}  // namespace

TEST_F(MeshSimQueue, AClientThatDoesNotReadIsClosedAtTheLimit) {
  // Raw packets without reading the echoes, until the link fails or 64 MiB
  // have gone (far beyond the limit and the sockets' buffers). A small
  // receive buffer, so that the echoes pile up in the simulator soon.
  connect(4096);
  out_ = packets(P2S_RAW, 64);
  const std::size_t most = 64u << 20;
  sendRepeatedly(most);
  runUntil(io, [&] { return !closes().empty() || sent_ >= most || sendError_; }, 30s);
  const std::vector<meshsim::Record> c = closes();
  ASSERT_EQ(c.size(), 1u) << sent_ << " bytes sent";
  EXPECT_EQ(c[0].link, 1u);
  EXPECT_EQ(c[0].detail, "send queue over 1048576 bytes");
  const std::string line = meshsim::formatRecord(c[0], 16);
  EXPECT_EQ(line.substr(line.find(' ')), " 1 close send queue over 1048576 bytes");
  EXPECT_TRUE(sim->links().empty());
  // The client learns it: its sending fails.
  EXPECT_TRUE(runUntil(io, [&] { return bool(sendError_); }, 10s)) << sent_ << " bytes sent";
}

TEST_F(MeshSimQueue, AClientThatReadsItsEchoesStaysOpen) {
  // Four times the limit in all, never more than half of it waiting.
  connect();
  out_ = packets(P2S_RAW, 512);
  const ByteVector expected = packets(S2P_RAW, 512);
  in_.resize(expected.size());
  for (int round = 1; round <= 8; ++round) {
    const std::size_t total = out_.size() * static_cast<std::size_t>(round);
    sendRepeatedly(total);
    asio::async_read(client, asio::buffer(in_), [this](const std::error_code& ec, std::size_t n) {
      received_ += n;
      if (ec) receiveError_ = ec;
    });
    ASSERT_TRUE(runUntil(io, [&] { return (sent_ == total && received_ == total) || sendError_ || receiveError_; }, 10s))
        << "round " << round;
    ASSERT_FALSE(sendError_ || receiveError_) << "round " << round;
    EXPECT_TRUE(in_ == expected) << "round " << round;
  }
  EXPECT_TRUE(closes().empty());
  EXPECT_EQ(sim->links(), std::vector<uint32_t>{1});
}
