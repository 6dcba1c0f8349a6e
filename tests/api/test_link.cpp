// Link over TCP to the stand-in module program on loopback, and the checks a Link makes
// before it touches a core link.
#include "Link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkRecord.h"
#include "sim_module_process.h"
#include "support.h"

using Zentrova::Kolvantis::_fallbackHelper;
using Zentrova::Kolvantis::isVELNET;
using Zentrova::Kolvantis::Link;
using Zentrova::Kolvantis::VelnetConfig;

namespace {

constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint8_t kAddress = 0x02;
constexpr uint8_t kEchoCommand = 0x30;
constexpr int kNoLinkStatus = 8;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

linkSpec TcpSpec(uint16_t port) {
  linkSpec spec{};
  spec.type = 2;
  spec.serialNumber = kSerial;
  spec.address = kLoopback;
  spec.port = port;
  return spec;
}

VelnetConfig NoSharing() {
  VelnetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  return config;
}

TEST(VelnetConfigTest, DefaultsShareOnLoopback) {
  const VelnetConfig config;
  EXPECT_EQ(config.enabled, 1);
  EXPECT_EQ(config.fallback, 1);
  EXPECT_EQ(config.localOnly, 1);
  EXPECT_EQ(config.port, 0);
  uint8_t bytes[4];
  std::memcpy(bytes, &config.address, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x7F);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x01);
}

// Every call here runs on a Link that was never given a specifier or connected, and each result
// shows which check answers first: a null config is aErrParam, connect with no specifier is
// aErrConfiguration, packet calls are aErrConnection, and disconnect and reset succeed as no-ops.
TEST(LinkTest, UnlinkedLinkAnswersWithoutTouchingACoreLink) {
  Link link("Link");
  EXPECT_STREQ(link.getName(), "Link");
  EXPECT_EQ(link.getStatus(), kNoLinkStatus);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);
  linkSpec out{};
  EXPECT_EQ(link.getLinkSpecifier(&out), aErrNotFound);
  EXPECT_EQ(link.connect(), aErrConfiguration);
  uint8_t address = 0x55;
  // The output is set to 0 even on failure, so the 0x55 placed here beforehand must be
  // overwritten.
  EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  const uint8_t data[1] = {1};
  EXPECT_EQ(link.sendPacket(kAddress, 1, 1, data), aErrConnection);
  uint8_t length = 0;
  uint8_t buffer[28];
  EXPECT_EQ(link.receivePacket(kAddress, nullptr, &length, buffer), aErrConnection);
  EXPECT_EQ(link.enablePooledPackets(true), aErrParam);
  EXPECT_EQ(link.disconnect(), aErrNone);
  EXPECT_EQ(link.reset(), aErrNone);
  EXPECT_EQ(link.enablePacketLog("unused"), aErrConfiguration);
  EXPECT_EQ(link.disablePacketLog(), aErrConfiguration);
}

// A 2000-character name is stored as its first 1024 characters, and a null name stays null rather
// than becoming an empty string.
TEST(LinkTest, NameIsCutAt1024Characters) {
  const std::string longName(2000, 'n');
  Link link(longName.c_str());
  EXPECT_EQ(std::strlen(link.getName()), 1024u);
  Link unnamed(nullptr);
  EXPECT_EQ(unnamed.getName(), nullptr);
}

// The Link keeps its own copy at construction, so changing the caller's spec to port 1 afterwards
// leaves 1234 stored; setLinkSpecifier replaces it while unconnected.
TEST(LinkTest, StoredSpecifierIsACopy) {
  linkSpec spec = TcpSpec(1234);
  Link link(spec, "Link");
  spec.port = 1;
  linkSpec out{};
  ASSERT_EQ(link.getLinkSpecifier(&out), aErrNone);
  EXPECT_EQ(out.port, 1234u);
  EXPECT_EQ(link.setLinkSpecifier(TcpSpec(99)), aErrNone);
  ASSERT_EQ(link.getLinkSpecifier(&out), aErrNone);
  EXPECT_EQ(out.port, 99u);
}

// The table pins the rule case by case: aErrNotFound on type 1 with fallback on gives true, but
// the same error with fallback off, or on types 0, 3 or 8, gives false, and aErrTimeout on type 1
// gives false.
TEST(LinkTest, FallbackRule) {
  struct Case {
    aErr err;
    linkType type;
    bool fallback;
    bool expected;
  };
  const Case cases[] = {
      {aErrNotFound, 1, true, true},   {aErrInitialization, 2, true, true},
      {aErrConnection, 5, true, true}, {aErrNotFound, 7, true, true},
      {aErrNotFound, 3, true, false},  {aErrConfiguration, 4, true, false},
      {aErrTimeout, 1, true, false},   {aErrNotFound, 1, false, false},
      {aErrNotFound, 0, true, false},  {aErrNotFound, 8, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_fallbackHelper(c.err, c.type, c.fallback), c.expected)
        << "err " << c.err << " type " << c.type << " fallback " << c.fallback;
  }
  EXPECT_FALSE(isVELNET(3));
  EXPECT_TRUE(isVELNET(4));
  EXPECT_TRUE(isVELNET(7));
  EXPECT_FALSE(isVELNET(8));
}

// Specs that can make no core link; none of them needs a module or a search.
TEST(LinkTest, BadSpecsMakeNoLink) {
  TempDir dir;
  linkSpec serial{};
  serial.type = 3;
  serial.serialNumber = kSerial;
  serial.address = 115200;
  // The path lies in a fresh temporary directory, so it cannot exist and opening it fails with
  // aErrConnection.
  ASSERT_EQ(aLinkSpec_SetSerialPath(&serial, dir.file("no-such-port").c_str()), aErrNone);
  linkSpec velnet{};
  velnet.type = 4;
  velnet.address = kLoopback;
  velnet.port = 1;
  linkSpec none{};
  none.type = 0;
  linkSpec beyond{};
  beyond.type = 8;

  struct Case {
    const char* what;
    linkSpec spec;
    aErr expected;
  };
  const Case cases[] = {
      {"TCP refused", TcpSpec(ClosedLoopbackPort()), aErrConnection},
      {"serial port absent", serial, aErrConnection},
      {"Velnet with sharing off", velnet, aErrConfiguration},
      {"type 0", none, aErrMode},
      {"type 8", beyond, aErrMode},
  };
  for (const Case& c : cases) {
    Link link(c.spec, "Link");
    // Sharing and fallback are off, so the type 4 case stops at aErrConfiguration instead of
    // looking for a broker, and the TCP case fails on the refused port alone.
    ASSERT_EQ(link.setConfig(NoSharing()), aErrNone);
    EXPECT_EQ(link.connect(), c.expected) << c.what;
    // A failed connect must leave no half-made core link behind: the status stays the no-link
    // value.
    EXPECT_EQ(link.getStatus(), kNoLinkStatus) << c.what;
    EXPECT_FALSE(link.isConnected()) << c.what;
  }
}

TEST(LinkTest, DiscoveryOfASerialPortFindsNothingAndDoesNotFallBack) {
  Link link("Link");
  // Discovery over type 3 finds no module and returns aErrNotFound instead of falling back to
  // another route.
  EXPECT_EQ(link.discoverAndConnect(3, kSerial, 0), aErrNotFound);
  EXPECT_EQ(link.getStatus(), kNoLinkStatus);
}

TEST(LinkTest, ConnectThroughRouterNeedsARouterLink) {
  Link router("Router");
  Link link(TcpSpec(1), "Link");
  // The router Link has never connected, so there is nothing to route through and the call stops
  // at aErrInitialization.
  EXPECT_EQ(link.connectThroughLinkModule(router), aErrInitialization);
  EXPECT_EQ(link.getStatus(), kNoLinkStatus);
}

// A module that stops reading and whose listener is gone: the writer's reset cannot connect
// again, the link ends, and the Link's requests then answer aErrConnection instead of waiting.
TEST(LinkTest, RequestsAfterAFailedReconnectAnswerConnection) {
  constexpr int kPeerReceiveBytes = 4096;  // a small window fills soon
  constexpr int kPacketsPerRound = 100;    // packets sent between two looks at the peer
  constexpr auto kCloseBound = std::chrono::seconds(30);  // the writer's stall time, and room
  constexpr auto kEndBound = std::chrono::seconds(5);     // ended within 1 s; room for sanitizers
  constexpr int kCloseWaitMs = 10000;  // ms the module waits for the ended link's end to be gone
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The small buffer is set on the listener before listen, so the accepted socket starts with it
  // and fills after a few sends.
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &kPeerReceiveBytes, sizeof kPeerReceiveBytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = kLoopback;
  socklen_t size = sizeof address;
  // sin_port is zero, so the kernel picks a free port; getsockname then reads that port back for
  // the spec.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  Link link(TcpSpec(ntohs(address.sin_port)), "Link");
  ASSERT_EQ(link.setConfig(NoSharing()), aErrNone);
  ASSERT_EQ(link.connect(), aErrNone);
  // The backlog of 1 holds the Link's pending connection until this accept takes it.
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  close(listener);  // from here on the module reads nothing and takes no new connection

  const uint8_t data[24] = {};
  // The module may never see the link's reset (SeesConnectionGone): the link's end ends the
  // sends as well.
  bool closed = false;
  const auto closeEnd = std::chrono::steady_clock::now() + kCloseBound;
  // Each round stops at the first of three ends: the peer sees the hangup, the Link reports itself
  // ended, or the 30 s bound passes.
  while (!closed && link.isConnected() && std::chrono::steady_clock::now() < closeEnd) {
    // Send results are ignored: once the peer's window fills, sends fail or stall, and that stall
    // is what drives the writer to reset.
    for (int i = 0; i < kPacketsPerRound && link.isConnected(); ++i)
      (void)link.sendPacket(kAddress, kEchoCommand, sizeof data, data);
    // POLLRDHUP reports that the other end shut its side; the 1 ms timeout keeps each look short
    // between bursts.
    pollfd entry{peer, POLLRDHUP, 0};
    closed = poll(&entry, 1, 1) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  const auto endBound = std::chrono::steady_clock::now() + kEndBound;
  // The Link may end shortly after the peer sees the hangup, so this polls every 5 ms up to
  // kEndBound.
  while (link.isConnected() && std::chrono::steady_clock::now() < endBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(link.isConnected());
  // After the failed reconnect the status is the read-error value, not the no-link value that
  // disconnect gives.
  EXPECT_EQ(link.getStatus(), static_cast<int>(aLINK_STATUS_READERROR));
  EXPECT_TRUE(SeesConnectionGone(peer, kCloseWaitMs)) << "the link's end of the connection stays";
  // Once the link has ended, the Link answers at once instead of blocking on the dead connection.
  EXPECT_EQ(link.sendPacket(kAddress, kEchoCommand, sizeof data, data), aErrConnection);
  uint8_t length = 0;
  uint8_t buffer[28];
  EXPECT_EQ(link.receivePacket(kAddress, nullptr, &length, buffer), aErrConnection);
  close(peer);
}

class LinkModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<kvsim::SimModuleProcess>(
        std::vector<std::string>{"--tcp", "0", "--serial", "ABCD", "--echo", "0x30"});
    // An ASSERT failure in SetUp skips the test body, so no test runs without a module.
    ASSERT_TRUE(sim_->ready()) << sim_->error();
  }

  linkSpec spec() const { return TcpSpec(static_cast<uint16_t>(sim_->port())); }

  // A Link to the module without sharing, connected.
  std::unique_ptr<Link> connected(const char* name = "Link") {
    // EXPECT is used because ASSERT cannot return from a function with a value; callers check
    // isConnected themselves.
    auto link = std::make_unique<Link>(spec(), name);
    EXPECT_EQ(link->setConfig(NoSharing()), aErrNone);
    EXPECT_EQ(link->connect(), aErrNone);
    return link;
  }

  std::unique_ptr<kvsim::SimModuleProcess> sim_;
};

TEST_F(LinkModuleTest, ConnectDisconnectReconnect) {
  auto link = connected();
  ASSERT_TRUE(link->isConnected());
  EXPECT_EQ(link->getStatus(), static_cast<int>(aLINK_STATUS_RUNNING));
  // A second connect while connected is refused with aErrConnection and leaves the running link in
  // place.
  EXPECT_EQ(link->connect(), aErrConnection);

  EXPECT_EQ(link->disconnect(), aErrNone);
  EXPECT_FALSE(link->isConnected());
  EXPECT_EQ(link->getStatus(), kNoLinkStatus);

  EXPECT_EQ(link->connect(), aErrNone);
  EXPECT_TRUE(link->isConnected());
  uint8_t address = 0;
  EXPECT_EQ(link->getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, kAddress);
}

TEST_F(LinkModuleTest, SettingsAreLockedWhileConnected) {
  auto link = connected();
  ASSERT_TRUE(link->isConnected());
  VelnetConfig changed = NoSharing();
  changed.port = 4242;
  // While connected the settings are locked: setConfig gives aErrMode and getConfig still shows
  // the earlier port 0 and sharing off.
  EXPECT_EQ(link->setConfig(changed), aErrMode);
  VelnetConfig now;
  ASSERT_EQ(link->getConfig(&now), aErrNone);
  EXPECT_EQ(now.port, 0);
  EXPECT_EQ(now.enabled, 0);
  // The specifier is locked as well, with aErrBusy, and the stored port stays the module's port.
  EXPECT_EQ(link->setLinkSpecifier(TcpSpec(1)), aErrBusy);
  linkSpec stored{};
  ASSERT_EQ(link->getLinkSpecifier(&stored), aErrNone);
  EXPECT_EQ(stored.port, static_cast<uint32_t>(sim_->port()));
}

TEST_F(LinkModuleTest, ConnectWhoseBrokerCannotBeMadeHoldsNoLink) {
  // Another Link uses the device link directly, so no broker may be put in front of it.
  auto direct = connected("Direct");
  ASSERT_TRUE(direct->isConnected());
  // Default settings have sharing on, so this connect tries to put a broker in front of the device
  // link the other Link already uses.
  Link shared(spec(), "Link");  // default settings: sharing on
  EXPECT_EQ(shared.connect(), aErrConnection);
  EXPECT_EQ(shared.getStatus(), kNoLinkStatus);

  // The use it took for a moment is given back: once the other Link is gone, the next Link
  // owns the only use.
  EXPECT_EQ(direct->disconnect(), aErrNone);
  EXPECT_EQ(direct->getStatus(), kNoLinkStatus);
  auto link = connected();
  ASSERT_TRUE(link->isConnected());
  EXPECT_EQ(link->disconnect(), aErrNone);
  EXPECT_EQ(link->getStatus(), kNoLinkStatus);
}

TEST_F(LinkModuleTest, TwoLinksShareOneCoreLink) {
  // Both Links connect without sharing to the same spec and share one core link between them.
  auto first = connected("First");
  auto second = connected("Second");
  ASSERT_TRUE(first->isConnected());
  ASSERT_TRUE(second->isConnected());

  // Each Link gives back only its own use.
  EXPECT_EQ(first->disconnect(), aErrNone);
  EXPECT_TRUE(second->isConnected());
  const uint8_t data[2] = {0x11, 0x22};
  ASSERT_EQ(second->sendPacket(kAddress, kEchoCommand, 2, data), aErrNone);
  // On entry length gives the pattern's size; on return it is the received length, here 3: the
  // echoed command and its two data bytes.
  uint8_t length = 1;
  uint8_t buffer[28] = {};
  const uint8_t pattern[1] = {kEchoCommand};
  ASSERT_EQ(second->receivePacket(kAddress, pattern, &length, buffer), aErrNone);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(buffer[1], 0x11);
  EXPECT_EQ(buffer[2], 0x22);
}

TEST_F(LinkModuleTest, RouterLinkIsSharedWithAnotherUse) {
  auto router = connected("Router");
  ASSERT_TRUE(router->isConnected());
  Link behind(spec(), "Link");
  ASSERT_EQ(behind.setConfig(NoSharing()), aErrNone);
  ASSERT_EQ(behind.connectThroughLinkModule(*router), aErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(router->disconnect(), aErrNone);
  EXPECT_TRUE(behind.isConnected());
}

TEST_F(LinkModuleTest, RawPacketChecks) {
  auto link = connected();
  ASSERT_TRUE(link->isConnected());
  uint8_t data[28] = {};
  struct Case {
    uint8_t module;
    uint8_t length;
    aErr expected;
  };
  // The cases show the order of checks: length 28 is aErrParam even for module 0, so length is
  // checked first; 27 is the largest length accepted; modules 0 and 3 give aErrPacket.
  const Case cases[] = {
      {kAddress, 28, aErrParam}, {0, 27, aErrPacket},      {3, 1, aErrPacket},
      {0, 28, aErrParam},        {kAddress, 27, aErrNone}, {kAddress, 0, aErrNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link->sendPacket(c.module, kEchoCommand, c.length, data), c.expected)
        << "module " << int(c.module) << " length " << int(c.length);
  }
  // The zero-length send reaches the module as the address, a length of 1 covering the command
  // byte alone, and the command.
  ASSERT_TRUE(sim_->awaitRecord(kvsim::Direction::In, {kAddress, 0x01, kEchoCommand}));
  uint8_t length = 0;
  // Receiving for module 0 or 5 is refused with aErrPacket before any wait.
  EXPECT_EQ(link->receivePacket(0, nullptr, &length, data), aErrPacket);
  EXPECT_EQ(link->receivePacket(5, nullptr, &length, data), aErrPacket);
}

TEST_F(LinkModuleTest, ReceiveTakesTheMatchingReplyAndLeavesTheRest) {
  auto link = connected();
  ASSERT_TRUE(link->isConnected());
  // Two packets are queued in order 0x41 then 0x42, so the pattern match below must skip the
  // first.
  ASSERT_TRUE(sim_->command("SEND 02 02 41 01"));
  ASSERT_TRUE(sim_->command("SEND 04 02 42 02"));  // another sender's address

  uint8_t buffer[28] = {};
  const uint8_t second[1] = {0x42};
  uint8_t length = 1;
  ASSERT_EQ(link->receivePacket(kAddress, second, &length, buffer), aErrNone);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(buffer[1], 0x02);

  // A length of 0 means no pattern, so the next queued packet is taken: the 0x41 one that the
  // match left behind.
  length = 0;  // any packet: the one left queued
  ASSERT_EQ(link->receivePacket(kAddress, nullptr, &length, buffer), aErrNone);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(buffer[0], 0x41);

  const uint8_t absent[1] = {0x77};
  length = 1;
  // No queued packet starts with 0x77, so the wait ends in aErrTimeout.
  EXPECT_EQ(link->receivePacket(kAddress, absent, &length, buffer), aErrTimeout);
}

TEST_F(LinkModuleTest, ModuleAddressWithoutAnswerIsNotReady) {
  auto link = connected();
  ASSERT_TRUE(link->isConnected());
  // The module stops answering, so the address request gets no reply, returns aErrNotReady and
  // zeroes the output.
  ASSERT_TRUE(sim_->command("SILENT on"));
  uint8_t address = 0x55;
  EXPECT_EQ(link->getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
}

}  // namespace
