// USB transport: device lookup, chunked writes, the error tolerance, final failures, the
// shared context and the kernel-node path, against the simulated bus and a pty node.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "aDebug.h"
#include "aUSBStream.h"
#include "kvusb.h"
#include "sim_usb_bus.h"
#include "support.h"

namespace {

using kvsim::DeviceSpec;
using kvsim::SimDevice;

constexpr uint32_t kSerial = 0xABCD;
constexpr const char* kSerialText = "0000ABCD";
constexpr int kPtyReadTimeoutMs = 2000;   // ms to wait for bytes on the pty master
constexpr uint32_t kNodeWaitMs = 2000;    // ms the node stream may wait for input
constexpr uint32_t kIdleNodeWaitMs = 10;  // ms of a wait that is meant to find nothing

// Builds a device description with the given serial and IN/OUT max packet sizes. The defaults give
// a module that matches kSerial with 512-byte packets both ways.
DeviceSpec Module(const std::string& serial = kSerialText, uint16_t inMax = 512,
                  uint16_t outMax = 512) {
  DeviceSpec setup;
  setup.serial = serial;
  setup.config = DeviceSpec::VendorConfig(inMax, outMax);
  return setup;
}

// Makes bytes that do not repeat every 256, so a repeated or dropped span shows up in a
// comparison. For example, byte 1 is 7 and byte 256 is 7*256+1, which wraps to 1 rather than 0.
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  return bytes;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reaches the driver record behind a stream. This holds only for streams made by
// aStream_CreateUSB, whose procRef is a USBStream.
kvusb_device* Driver(aStream* stream) { return static_cast<USBStream*>(stream->procRef)->device; }

// A stream that is destroyed with the test's scope.
struct Stream {
  aStream* s = nullptr;
  // A test that destroys its stream early relies on aStream_Destroy leaving s null, so this does
  // not destroy it a second time.
  ~Stream() {
    if (s != nullptr) aStream_Destroy(&s);
  }
};

// A bus of its own for one case of a table, installed as the backend for the case's scope;
// declared before the case's streams so that they are gone when it checks for leaks.
class CaseBus {
 public:
  // The bus under test is replaced by this one until the destructor puts the given bus back.
  explicit CaseBus(kvsim::UsbBus& restore) : restore_(restore) { kvusb_SetBackend(&bus); }
  // The old backend is restored first, so the leak checks below read only this case's bus. Streams
  // declared after this object are already destroyed by then.
  ~CaseBus() {
    kvusb_SetBackend(&restore_);
    EXPECT_EQ(bus.openHandles(), 0);
    EXPECT_EQ(bus.openLists(), 0);
    EXPECT_EQ(bus.misuses(), 0);
  }
  // Copying is refused because the driver's backend points into this object's bus.
  CaseBus(const CaseBus&) = delete;
  CaseBus& operator=(const CaseBus&) = delete;

  kvsim::UsbBus bus;

 private:
  kvsim::UsbBus& restore_;
};

// The simulated bus installed as the driver's backend for the test, and a temp directory as
// the kernel node prefix so that no node exists unless a test makes one.
class UsbStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node prefix lies in a fresh temporary directory, so the driver finds a node only where a
    // test creates prefix_ plus a serial.
    prefix_ = nodes_.file("kolvantis.");
    kvusb_SetNodePrefix(prefix_.c_str());
    kvusb_SetBackend(&bus_);
  }
  // Every test must close all handles and device lists it opened and must not misuse the bus. The
  // debug globals are reset so no trace setting carries into the next test.
  void TearDown() override {
    EXPECT_EQ(bus_.openHandles(), 0);
    EXPECT_EQ(bus_.openLists(), 0);
    EXPECT_EQ(bus_.misuses(), 0);
    kvusb_SetBackend(nullptr);
    kvusb_SetNodePrefix(nullptr);
    aKolvantisDebuggingEnable = false;
    aKolvantisDebuggingLevel = 0;
  }

  // All devices added here share the fixture's peer_. Bytes written to any of them land in the
  // same received buffer.
  SimDevice& Add(const DeviceSpec& setup = Module()) { return bus_.addDevice(setup, peer_); }

  // Reads one byte through the stream; the stream's result.
  static aErr Get(aStream* stream, uint8_t* byte) { return aStream_Read(stream, byte, 1); }

  TempDir nodes_;
  std::string prefix_;
  kvsim::BytePeer peer_;
  kvsim::UsbBus bus_;
};

TEST_F(UsbStreamTest, RefusesSerialZeroAndNullOut) {
  // out is preset to a non-null value, so the check below shows that a refused create writes
  // nullptr back.
  aStream* out = reinterpret_cast<aStream*>(&bus_);
  EXPECT_EQ(aStream_CreateUSB(0, &out), aErrParam);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);
  // No bus call means both arguments are checked before any device lookup.
  EXPECT_EQ(bus_.calls(), 0);
}

struct SerialCase {
  const char* label;
  const char* deviceSerial;
  aErr expected;
};

// kSerial 0xABCD must appear as "0000ABCD" to match. The lower-case and unpadded forms are not
// found.
TEST_F(UsbStreamTest, SerialIsLookedUpAsEightUpperCaseHexDigits) {
  const SerialCase cases[] = {
      {"exact text", "0000ABCD", aErrNone},
      {"lower-case digits", "0000abcd", aErrNotFound},
      {"without leading zeros", "ABCD", aErrNotFound},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.label);
    CaseBus local(bus_);
    kvsim::UsbBus& bus = local.bus;
    SimDevice& device = bus.addDevice(Module(c.deviceSerial), peer_);
    {
      Stream stream;
      EXPECT_EQ(aStream_CreateUSB(kSerial, &stream.s), c.expected);
      EXPECT_EQ(stream.s != nullptr, c.expected == aErrNone);
      // The device is opened to read its serial whether or not that serial matches, so it counts
      // one open in each case.
      EXPECT_EQ(device.opens(), 1);
    }
  }
}

TEST_F(UsbStreamTest, PicksTheDeviceWithTheSerialAmongOthers) {
  SimDevice& other = Add(Module("00001234"));
  SimDevice& wanted = Add(Module(kSerialText));
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  // The non-matching device was opened once to read its serial and then closed. Only one handle
  // stays open afterwards.
  EXPECT_EQ(other.opens(), 1);  // looked at, closed again
  EXPECT_EQ(wanted.opens(), 1);
  EXPECT_EQ(bus_.openHandles(), 1);
  EXPECT_STREQ(Driver(stream.s)->serial, kSerialText);
}

struct ForeignCase {
  uint16_t vendor;
  uint16_t product;
  bool family;
};

// Only vendor 0x24FF with a product from 0x0000 to 0x7FFF counts as family. Products 0x8000 and
// 0xFFFF under that vendor are refused, and so are other vendors.
TEST_F(UsbStreamTest, OnlyFamilyDevicesAreOpened) {
  const ForeignCase cases[] = {
      {0x1234, 0x0011, false}, {0x24FF, 0x8000, false}, {0x24FF, 0xFFFF, false},
      {0x24FE, 0x0011, false}, {0x24FF, 0x7FFF, true},  {0x24FF, 0x0000, true},
  };
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
    CaseBus local(bus_);
    kvsim::UsbBus& bus = local.bus;
    DeviceSpec setup = Module();
    setup.vendorId = c.vendor;
    setup.productId = c.product;
    SimDevice& device = bus.addDevice(setup, peer_);
    {
      Stream stream;
      EXPECT_EQ(aStream_CreateUSB(kSerial, &stream.s), c.family ? aErrNone : aErrNotFound);
      // Foreign devices are rejected without being opened, going by the counts here.
      EXPECT_EQ(device.opens(), c.family ? 1 : 0);
    }
  }
}

struct ChunkCase {
  uint16_t outMax;
  size_t length;
  std::vector<int> chunks;
};

// Each chunk is the OUT max packet size, except that a chunk of exactly 512 is cut to 511. With
// max 512, 1024 bytes go out as 511 + 511 + 2. With max 1024, 512 bytes go out as 511 + 1, while
// 1024 bytes go out in one piece.
TEST_F(UsbStreamTest, WritesGoOutInChunksOfTheMaxPacketButNever512) {
  const ChunkCase cases[] = {
      {512, 1024, {511, 511, 2}},
      {64, 1024, std::vector<int>(16, 64)},
      {1024, 1024, {1024}},
      {1024, 512, {511, 1}},
      {512, 2, {2}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.outMax << ", " << c.length << " bytes");
    // Each case gets its own peer, so receivedBytes holds only this case's data.
    kvsim::BytePeer peer;
    CaseBus local(bus_);
    kvsim::UsbBus& bus = local.bus;
    SimDevice& device = bus.addDevice(Module(kSerialText, 512, c.outMax), peer);
    {
      Stream stream;
      ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
      const std::string data = Pattern(c.length);
      EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrNone);
      std::vector<int> chunks;
      // Only the requested size of each OUT transfer is collected, giving the split the driver
      // chose.
      for (const kvsim::OutTransfer& t : device.outTransfers()) chunks.push_back(t.requested);
      EXPECT_EQ(chunks, c.chunks);
      EXPECT_EQ(peer.receivedBytes(), data);
    }
  }
}

TEST_F(UsbStreamTest, TimeOutAfterPartOfAChunkContinuesAfterTheSentBytes) {
  SimDevice& device = Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  // The first transfer times out after sending 100 bytes, and the second sends nothing.
  device.queueOutFault(LIBUSB_ERROR_TIMEOUT, 100);
  device.queueOutFault(LIBUSB_ERROR_TIMEOUT, 0);
  const std::string data = Pattern(1024);

  EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrNone);

  EXPECT_EQ(peer_.receivedBytes(), data);  // nothing repeated, nothing lost
  const std::vector<kvsim::OutTransfer> transfers = device.outTransfers();
  // Four transfers carry the 1024 bytes. The first moves bytes 0–99, then two 511-byte requests
  // start at byte 100 (the first of them sends nothing), and the rest is 1024 − 100 − 511 = 413.
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_EQ(transfers[0].requested, 511);
  EXPECT_EQ(transfers[0].transferred, 100);
  EXPECT_EQ(transfers[1].requested, 511);  // starts at byte 100
  EXPECT_EQ(transfers[1].transferred, 0);
  EXPECT_EQ(transfers[2].requested, 511);
  EXPECT_EQ(transfers[3].requested, 413);
}

TEST_F(UsbStreamTest, StalledWriteClearsTheHaltAndResends) {
  SimDevice& device = Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  device.queueOutFault(LIBUSB_ERROR_PIPE, 0);
  const std::string data = Pattern(20);
  EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrNone);
  // A stall on the OUT endpoint, address 0x01, clears only that endpoint's halt. The same 20 bytes
  // are then resent and arrive complete.
  EXPECT_EQ(device.clearedHalts(), std::vector<uint8_t>{0x01});
  EXPECT_EQ(peer_.receivedBytes(), data);
}

TEST_F(UsbStreamTest, StalledReadClearsTheInHaltAndReportsNotReady) {
  SimDevice& device = Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  device.queueInFault(LIBUSB_ERROR_PIPE, 0);
  uint8_t byte = 0;
  EXPECT_EQ(Get(stream.s, &byte), aErrNotReady);
  // A stall on the IN endpoint, address 0x81, is cleared and reported as not ready. It does not
  // fail the record.
  EXPECT_EQ(device.clearedHalts(), std::vector<uint8_t>{0x81});
  EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_OPEN);
}

TEST_F(UsbStreamTest, FourReadErrorsAreForgivenTheFifthFailsTheRecord) {
  SimDevice& device = Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  uint8_t byte = 0;

  // A success between errors restarts the count.
  for (int i = 0; i < 3; ++i) device.queueInFault(LIBUSB_ERROR_IO, 0);
  // The byte is queued behind the three faults. The fourth read, after three forgiven errors, gets
  // it and resets the count to zero.
  peer_.queueInput("a");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(stream.s, &byte), aErrNotReady);
  ASSERT_EQ(Get(stream.s, &byte), aErrNone);
  EXPECT_EQ(byte, 'a');

  // Five errors in a row: the first four each return aErrNotReady and leave the record open. The
  // fifth turns the record FAILED.
  for (int i = 0; i < 5; ++i) device.queueInFault(LIBUSB_ERROR_IO, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Get(stream.s, &byte), aErrNotReady);
    EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_OPEN);
  }
  EXPECT_EQ(Get(stream.s, &byte), aErrIO);
  EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_FAILED);

  // Failed is final: the module sending again changes nothing, however long it goes on.
  peer_.queueInput("b");
  const std::string data = Pattern(4);
  // After failing, neither reads nor writes issue any transfer. The IN count stays where it was,
  // and no OUT transfer is ever made.
  const int transfersBefore = device.inTransfers();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(Get(stream.s, &byte), aErrIO);
    ASSERT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrIO);
  }
  EXPECT_EQ(device.inTransfers(), transfersBefore);
  EXPECT_TRUE(device.outTransfers().empty());
}

TEST_F(UsbStreamTest, FailedWritesCountTowardTheToleranceAndReportTheLoss) {
  SimDevice& device = Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  const std::string data = Pattern(8);
  // Each write that gives up after ten failed transfers returns aErrWrite and counts as one error
  // toward the tolerance. The fifth such write fails the record.
  constexpr int kTransfersPerWrite = 10;  // failed transfers after which a write gives up

  for (int write = 0; write < 4; ++write) {
    for (int i = 0; i < kTransfersPerWrite; ++i) device.queueOutFault(LIBUSB_ERROR_IO, 0);
    EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrWrite);
    EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_OPEN);
  }
  for (int i = 0; i < kTransfersPerWrite; ++i) device.queueOutFault(LIBUSB_ERROR_IO, 0);
  EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrIO);
  EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_FAILED);
  // No failed write delivers any partial bytes to the peer.
  EXPECT_TRUE(peer_.receivedBytes().empty());
}

// Two read errors plus two failed writes make four forgiven errors. The next read error is the
// fifth and fails the record.
TEST_F(UsbStreamTest, ReadsAndWritesShareTheErrorCount) {
  SimDevice& device = Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  const std::string data = Pattern(8);
  uint8_t byte = 0;
  for (int i = 0; i < 2; ++i) device.queueInFault(LIBUSB_ERROR_IO, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(stream.s, &byte), aErrNotReady);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) device.queueOutFault(LIBUSB_ERROR_IO, 0);
    EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrWrite);
  }
  device.queueInFault(LIBUSB_ERROR_IO, 0);
  EXPECT_EQ(Get(stream.s, &byte), aErrIO);
  EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_FAILED);
}

TEST_F(UsbStreamTest, InTimeOutWithSomeBytesHandsThemOutOnePerCall) {
  SimDevice& device = Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  peer_.queueInput("abcdef");
  // A timed-out IN transfer that still delivered 3 of the 6 queued bytes keeps them. The next
  // three gets each hand out one byte with no new transfer.
  device.queueInFault(LIBUSB_ERROR_TIMEOUT, 3);
  uint8_t byte = 0;
  for (char expected : std::string("abc")) {
    ASSERT_EQ(Get(stream.s, &byte), aErrNone);
    EXPECT_EQ(byte, expected);
    EXPECT_EQ(device.inTransfers(), 1);
  }
  device.queueInFault(LIBUSB_ERROR_TIMEOUT, 0);
  EXPECT_EQ(Get(stream.s, &byte), aErrNotReady);
  EXPECT_EQ(device.inTransfers(), 2);
  // After an empty time-out, the third transfer returns the remaining "def", and this get takes
  // its first byte.
  ASSERT_EQ(Get(stream.s, &byte), aErrNone);  // an ordinary transfer takes the rest
  EXPECT_EQ(byte, 'd');
  EXPECT_EQ(device.inTransfers(), 3);
}

// A module that sends back whatever it receives.
class EchoPeer : public kvsim::BytePeer {
 public:
  // Records the data as received, then queues the same bytes as input, so each write comes back on
  // the IN side.
  void received(const uint8_t* data, size_t length) override {
    BytePeer::received(data, length);
    queueInput(std::string(reinterpret_cast<const char*>(data), length));
  }
};

// The reader thread calls the driver get directly, while the main thread writes through the stream
// on the same record. The echoed 200 × 30 = 6000 bytes must return whole and in order.
TEST_F(UsbStreamTest, ReaderAndWriterThreadsShareOneRecord) {
  constexpr int kPackets = 200;
  constexpr size_t kPacketBytes = 30;
  constexpr int kIdleReadsAllowed = 1000;    // empty reads before the reader gives up
  // With 2 ms idle waits and at most 1000 empty reads, a reader that stops getting data gives up
  // after roughly 2 s instead of hanging.
  constexpr unsigned int kIdleInWaitMs = 2;  // ms an empty IN transfer waits
  EchoPeer echo;
  CaseBus local(bus_);
  local.bus.setIdleInWaitMs(kIdleInWaitMs);
  local.bus.addDevice(Module(kSerialText, 64, 64), echo);
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);

  const std::string packet = Pattern(kPacketBytes);
  std::string got;
  std::thread reader([&] {
    int idle = 0;
    // got is touched only by the reader until join, and the main thread reads it only after
    // joining.
    while (got.size() < kPackets * kPacketBytes && idle < kIdleReadsAllowed) {
      uint8_t byte = 0;
      const aErr result = kvusb_get_from_device(Driver(stream.s), &byte);
      if (result == aErrNone)
        got.push_back(static_cast<char>(byte));
      else
        ++idle;
    }
  });
  for (int i = 0; i < kPackets; ++i)
    EXPECT_EQ(aStream_Write(stream.s, Bytes(packet), packet.size()), aErrNone);
  reader.join();

  std::string expected;
  for (int i = 0; i < kPackets; ++i) expected += packet;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_OPEN);
}

enum class Op { Read, Write };

// LIBUSB_ERROR_NO_DEVICE fails the record on the first error, with no tolerance. A write facing it
// makes a single transfer and does not retry.
TEST_F(UsbStreamTest, VanishedDeviceIsFinalOnTheFirstTransfer) {
  for (Op op : {Op::Read, Op::Write}) {
    SCOPED_TRACE(op == Op::Read ? "read" : "write");
    kvsim::BytePeer peer;
    CaseBus local(bus_);
    kvsim::UsbBus& bus = local.bus;
    SimDevice& device = bus.addDevice(Module(), peer);
    {
      Stream stream;
      ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
      const std::string data = Pattern(8);
      uint8_t byte = 0;
      if (op == Op::Read) {
        device.queueInFault(LIBUSB_ERROR_NO_DEVICE, 0);
        EXPECT_EQ(Get(stream.s, &byte), aErrIO);
      } else {
        device.queueOutFault(LIBUSB_ERROR_NO_DEVICE, 0);
        EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrIO);
        EXPECT_EQ(device.outTransfers().size(), 1u);  // no further tries
      }
      EXPECT_EQ(Driver(stream.s)->state.load(), KVUSB_STATE_FAILED);
      // Input from the module after the failure is never read, and later writes are refused too.
      peer.queueInput("x");
      EXPECT_EQ(Get(stream.s, &byte), aErrIO);
      EXPECT_EQ(aStream_Write(stream.s, Bytes(data), data.size()), aErrIO);
    }
  }
}

TEST_F(UsbStreamTest, DeviceThatVanishesAndComesBackIsReachedByANewStream) {
  SimDevice& device = Add();
  Stream first;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &first.s), aErrNone);
  device.vanish();
  uint8_t byte = 0;
  EXPECT_EQ(Get(first.s, &byte), aErrIO);
  EXPECT_EQ(Driver(first.s)->state.load(), KVUSB_STATE_FAILED);

  // While the device is gone, a new stream finds no device with the serial.
  Stream whileGone;
  EXPECT_EQ(aStream_CreateUSB(kSerial, &whileGone.s), aErrNotFound);

  device.comeBack();
  // A stream whose record has failed stays failed after the device returns. Only a newly created
  // stream reaches the device again.
  EXPECT_EQ(Get(first.s, &byte), aErrIO);  // the old record stays failed
  Stream second;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &second.s), aErrNone);
  peer_.queueInput("z");
  ASSERT_EQ(Get(second.s, &byte), aErrNone);
  EXPECT_EQ(byte, 'z');
  const std::string data = Pattern(3);
  EXPECT_EQ(aStream_Write(second.s, Bytes(data), data.size()), aErrNone);
  EXPECT_EQ(peer_.receivedBytes(), data);
}

struct ClaimCase {
  int libusbError;
  aErr expected;
};

// Each claim error maps to its own result: NO_DEVICE during the claim is reported as busy. In
// every case the opened handle is closed and no stream is returned.
TEST_F(UsbStreamTest, ClaimFailuresCloseTheDevice) {
  const ClaimCase cases[] = {
      {LIBUSB_ERROR_BUSY, aErrBusy},
      {LIBUSB_ERROR_NO_DEVICE, aErrBusy},
      {LIBUSB_ERROR_ACCESS, aErrPermission},
      {LIBUSB_ERROR_OTHER, aErrUnknown},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.libusbError);
    CaseBus local(bus_);
    kvsim::UsbBus& bus = local.bus;
    bus.addDevice(Module(), peer_).failClaim(c.libusbError);
    aStream* out = nullptr;
    EXPECT_EQ(aStream_CreateUSB(kSerial, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bus.openHandles(), 0);
  }
}

TEST_F(UsbStreamTest, SecondStreamOnAClaimedDeviceIsBusy) {
  Add();
  Stream first;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &first.s), aErrNone);
  aStream* second = nullptr;
  // The first stream holds the claim, so a second create on the same device is refused as busy and
  // returns nothing.
  EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrBusy);
  EXPECT_EQ(second, nullptr);
  aStream_Destroy(&first.s);
  Stream third;  // the released claim can be had again
  EXPECT_EQ(aStream_CreateUSB(kSerial, &third.s), aErrNone);
}

// An open refused for permission is skipped as if the device were absent, so the lookup reports
// not found rather than a permission error.
TEST_F(UsbStreamTest, DeviceTheUserMayNotOpenIsSkipped) {
  SimDevice& denied = Add();
  denied.failOpen(LIBUSB_ERROR_ACCESS);
  aStream* out = nullptr;
  EXPECT_EQ(aStream_CreateUSB(kSerial, &out), aErrNotFound);

  // A second device with the same serial is added after the denied one. The lookup moves past the
  // refusal and opens this one.
  SimDevice& allowed = Add();  // the same serial further down the list
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  EXPECT_EQ(allowed.opens(), 1);
}

struct ConfigCase {
  const char* label;
  uint16_t inMax;
  uint16_t outMax;
  bool unreadableConfig;
  bool noVendorInterface;
};

// Either max packet size being 0, an unreadable configuration, or no matching interface makes the
// open fail with aErrConfiguration. The record stays CLOSED with no handle.
TEST_F(UsbStreamTest, UnusableConfigurationIsRefusedAndLeavesTheRecordClosed) {
  const ConfigCase cases[] = {
      {"OUT max packet 0", 512, 0, false, false},
      {"IN max packet 0", 0, 512, false, false},
      {"configuration unreadable", 512, 512, true, false},
      {"no vendor interface", 512, 512, false, true},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.label);
    CaseBus local(bus_);
    kvsim::UsbBus& bus = local.bus;
    DeviceSpec setup = Module(kSerialText, c.inMax, c.outMax);
    // Changing the first altsetting's subclass takes away the interface the driver looks for.
    if (c.noVendorInterface) setup.config.interfaces[0].altsettings[0].bInterfaceSubClass = 0x00;
    bus.addDevice(setup, peer_).failConfigDescriptor(c.unreadableConfig);

    kvusb_device* device = kvusb_create_usb(KVUSB_ACCESS_LIBUSB);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(kvusb_open_kolvantis_device(device, kSerialText), aErrConfiguration);
    EXPECT_EQ(device->state.load(), KVUSB_STATE_CLOSED);
    EXPECT_EQ(device->handle, nullptr);
    EXPECT_EQ(bus.openHandles(), 0);
    // kvusb_destroy nulls the caller's pointer on success, as the next check shows.
    EXPECT_EQ(kvusb_destroy(&device), aErrNone);
    EXPECT_EQ(device, nullptr);
  }
}

// A CREATED record answers not ready and a CLOSED record answers aErrConnection. Ten rounds of
// each leave the state unchanged, never FAILED.
TEST_F(UsbStreamTest, RecordNotOpenAnswersByStateAndNeverFails) {
  Add();
  kvusb_device* created = kvusb_create_usb(KVUSB_ACCESS_LIBUSB);
  ASSERT_NE(created, nullptr);
  const uint8_t data[2] = {1, 2};
  uint8_t byte = 0;
  EXPECT_EQ(kvusb_write_to_device(created, data, 2), aErrNotReady);
  EXPECT_EQ(kvusb_get_from_device(created, &byte), aErrNotReady);
  // Closing a record that was never opened is refused with aErrMode.
  EXPECT_EQ(kvusb_close_kolvantis_device(created), aErrMode);  // nothing to close

  kvusb_device* closed = kvusb_create_usb(KVUSB_ACCESS_LIBUSB);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(kvusb_open_kolvantis_device(closed, kSerialText), aErrNone);
  ASSERT_EQ(kvusb_close_kolvantis_device(closed), aErrNone);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(kvusb_write_to_device(closed, data, 2), aErrConnection);
    EXPECT_EQ(kvusb_get_from_device(closed, &byte), aErrConnection);
  }
  EXPECT_EQ(closed->state.load(), KVUSB_STATE_CLOSED);
  EXPECT_EQ(created->state.load(), KVUSB_STATE_CREATED);
  kvusb_destroy(&created);
  kvusb_destroy(&closed);
}

TEST_F(UsbStreamTest, ModeSpecificFunctionsRefuseTheOtherMode) {
  kvusb_device* usb = kvusb_create_usb(KVUSB_ACCESS_LIBUSB);
  kvusb_device* node = kvusb_create_usb(KVUSB_ACCESS_KERNEL);
  ASSERT_NE(usb, nullptr);
  ASSERT_NE(node, nullptr);
  const uint8_t data[2] = {1, 2};
  uint8_t byte = 0;
  // Each mode-specific entry point returns aErrMode on a record of the other access mode.
  EXPECT_EQ(kvusb_open_kolvantis_kernel_device(usb, kSerialText), aErrMode);
  EXPECT_EQ(kvusb_write_to_kernel_device(usb, data, 2), aErrMode);
  EXPECT_EQ(kvusb_get_from_kernel_device(usb, &byte), aErrMode);
  EXPECT_EQ(kvusb_open_kolvantis_USBlib_device(node, kSerialText), aErrMode);
  EXPECT_EQ(kvusb_write_to_USBlib_device(node, data, 2), aErrMode);
  EXPECT_EQ(kvusb_get_from_USBlib_device(node, &byte), aErrMode);
  // A node record without a descriptor.
  EXPECT_EQ(kvusb_write_to_kernel_device(node, data, 2), aErrMode);
  EXPECT_EQ(kvusb_get_from_kernel_device(node, &byte), aErrMode);
  // Closing a node record without a descriptor still succeeds.
  EXPECT_EQ(kvusb_close_kolvantis_kernel_device(node), aErrNone);
  // An access mode outside the two known ones gives no record.
  EXPECT_EQ(kvusb_create_usb(7), nullptr);
  EXPECT_EQ(kvusb_destroy(&usb), aErrNone);
  EXPECT_EQ(kvusb_destroy(&node), aErrNone);
  // The first destroy nulled node, so a second destroy on it is a parameter error.
  EXPECT_EQ(kvusb_destroy(&node), aErrParam);
}

TEST_F(UsbStreamTest, RecordOfNoKnownModeIsRefusedByEveryEntryPoint) {
  // A stack record with access mode 7 is used; no create function returns such a record.
  kvusb_device odd;
  odd.accessMode = 7;
  const uint8_t data[2] = {1, 2};
  uint8_t byte = 0;
  EXPECT_EQ(kvusb_open_kolvantis_device(&odd, kSerialText), aErrMode);
  // A null serial or null byte pointer gives aErrParam before the mode is checked.
  EXPECT_EQ(kvusb_open_kolvantis_device(&odd, nullptr), aErrParam);
  EXPECT_EQ(kvusb_write_to_device(&odd, data, 2), aErrMode);
  EXPECT_EQ(kvusb_get_from_device(&odd, &byte), aErrMode);
  EXPECT_EQ(kvusb_get_from_device(&odd, nullptr), aErrParam);
  EXPECT_FALSE(kvusb_device_can_wait(&odd));
  EXPECT_EQ(kvusb_wait_for_device(&odd, 0), aErrMode);
  EXPECT_EQ(kvusb_close_kolvantis_device(&odd), aErrMode);
  // No entry point touches the bus for a record of unknown mode.
  EXPECT_EQ(bus_.calls(), 0);
}

// A libusb get waits in its own IN transfer, so its stream has no wait to block in.
TEST_F(UsbStreamTest, LibusbStreamHasNoWaitOfItsOwn) {
  Add();
  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  ASSERT_EQ(Driver(stream.s)->accessMode, KVUSB_ACCESS_LIBUSB);
  EXPECT_FALSE(kvusb_device_can_wait(Driver(stream.s)));
  EXPECT_EQ(kvusb_wait_for_device(Driver(stream.s), 0), aErrMode);
  // The stream has no wait operation, so aStream_WaitForInput returns aErrNone at once instead of
  // blocking for kNodeWaitMs.
  EXPECT_EQ(stream.s->ops.wait, nullptr);
  EXPECT_EQ(aStream_WaitForInput(stream.s, kNodeWaitMs), aErrNone);
}

// The shared libusb context is made on first use and kept across streams. After an exit, the next
// create makes a new one.
TEST_F(UsbStreamTest, ExitThenCreateMakesANewContext) {
  Add();
  {
    Stream stream;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  }
  EXPECT_EQ(bus_.contextsMade(), 1);
  Kolvantis_libusb_exit();
  EXPECT_EQ(bus_.liveContexts(), 0);
  // A second exit with no context left must not release anything again.
  Kolvantis_libusb_exit();  // nothing left to release
  {
    Stream stream;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  }
  EXPECT_EQ(bus_.contextsMade(), 2);
  EXPECT_EQ(bus_.liveContexts(), 1);
  // With a context live, init returns that same context and makes no new one.
  EXPECT_EQ(Kolvantis_libusb_init(), Kolvantis_libusb_context());
  EXPECT_EQ(bus_.contextsMade(), 2);
}

TEST_F(UsbStreamTest, FailingInitLeavesNoContextAndOpenReportsIt) {
  Add();
  bus_.failInit(LIBUSB_ERROR_OTHER);
  EXPECT_EQ(Kolvantis_libusb_context(), nullptr);
  aStream* out = nullptr;
  // A failed context init is reported as aErrResource, with no stream and no context left behind.
  EXPECT_EQ(aStream_CreateUSB(kSerial, &out), aErrResource);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bus_.liveContexts(), 0);

  // Clearing the fault shows that a failed init is not cached: the next create retries and
  // succeeds.
  bus_.failInit(0);  // the next use tries again
  Stream stream;
  EXPECT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  EXPECT_EQ(bus_.liveContexts(), 1);
}

TEST_F(UsbStreamTest, UsbTracesAppearOnlyUnderTheirDebugBit) {
  Add(Module(kSerialText, 64, 64));
  for (uint32_t level : {aDEBUG_USB, aDEBUG_LINK}) {
    SCOPED_TRACE(level);
    // The create and write run in a child process, so its stdout can be captured through a pipe
    // and the debug globals it sets stay out of this process.
    const RunResult run = RunInChild(
        [&] {
          aKolvantisDebuggingEnable = true;
          aKolvantisDebuggingLevel = level;
          aStream* stream = nullptr;
          if (aStream_CreateUSB(kSerial, &stream) != aErrNone) throw 1;
          const uint8_t data[3] = {1, 2, 3};
          aStream_Write(stream, data, 3);
          aStream_Destroy(&stream);
        },
        Stdout::Pipe);
    ASSERT_TRUE(run.exitedWith(0)) << run.err;
    // Under aDEBUG_USB the two max packet sizes and the sent length are printed. Under aDEBUG_LINK
    // nothing at all is printed.
    if (level == aDEBUG_USB) {
      EXPECT_EQ(run.out,
                "In Endpoint Max packet: 64\nOut Endpoint Max packet: 64\n"
                "libusb lenSent: 3 - nSize: 3\n");
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

// The kernel node: a raw pty slave behind a symlink with the node's name.
class UsbNodeTest : public UsbStreamTest {
 protected:
  // The pty slave is put in raw mode so bytes pass unchanged. The symlink gives it the node name
  // the driver looks for under prefix_.
  void SetUp() override {
    UsbStreamTest::SetUp();
    ASSERT_TRUE(PtyPair::makeRaw(pty_.slave()));
    ASSERT_EQ(symlink(pty_.slaveName().c_str(), (prefix_ + kSerialText).c_str()), 0);
  }

  PtyPair pty_;
};

TEST_F(UsbNodeTest, NodeCarriesBytesBothWaysWithoutTouchingTheBus) {
  Add();  // the same module is on the bus too
  // The node exists only for kSerial. The next serial, 0000ABCE, has none.
  EXPECT_TRUE(kvusb_is_kernel_driver_installed(kSerial));
  EXPECT_FALSE(kvusb_is_kernel_driver_installed(kSerial + 1));

  Stream stream;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &stream.s), aErrNone);
  // The module is also on the bus, yet the stream uses the node, and the bus is never called.
  EXPECT_EQ(Driver(stream.s)->accessMode, KVUSB_ACCESS_KERNEL);

  const std::string out = Pattern(300);
  EXPECT_EQ(aStream_Write(stream.s, Bytes(out), out.size()), aErrNone);
  EXPECT_EQ(pty_.read(out.size(), kPtyReadTimeoutMs), out);

  // No input is waiting yet, so the short wait times out before the pty writes.
  EXPECT_EQ(aStream_WaitForInput(stream.s, kIdleNodeWaitMs), aErrTimeout);
  ASSERT_TRUE(pty_.write("xyz"));
  ASSERT_EQ(aStream_WaitForInput(stream.s, kNodeWaitMs), aErrNone);
  uint8_t in[3] = {};
  ASSERT_EQ(aStream_Read(stream.s, in, 3), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 3), "xyz");

  EXPECT_EQ(aStream_Destroy(&stream.s), aErrNone);
  EXPECT_EQ(bus_.calls(), 0);
}

// A directory at the node path does not count as a node. Creation falls back to the bus, which is
// queried and has no such module.
TEST_F(UsbNodeTest, DirectoryWithTheNodeNameIsNoNode) {
  const std::string dir = prefix_ + "00001234";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_FALSE(kvusb_is_kernel_driver_installed(0x1234));
  aStream* out = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x1234, &out), aErrNotFound);  // the bus has no such module
  EXPECT_GT(bus_.calls(), 0);
}

TEST_F(UsbNodeTest, DescriptorZeroIsAValidNode) {
  // Closing stdin frees descriptor 0, so the node's open receives it as the lowest free
  // descriptor.
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(close(STDIN_FILENO), 0);

  kvusb_device* device = kvusb_create_usb(KVUSB_ACCESS_KERNEL);
  // Results are stored rather than asserted here, so stdin is always restored before any check can
  // end the test.
  const aErr opened =
      device != nullptr ? kvusb_open_kolvantis_device(device, kSerialText) : aErrMemory;
  // -2 marks a missing record, distinct from any descriptor and from KVUSB_NO_FD.
  const int fd = device != nullptr ? device->fd : -2;
  const uint8_t data[2] = {'o', 'k'};
  const aErr wrote = opened == aErrNone ? kvusb_write_to_device(device, data, 2) : opened;
  const aErr closed = opened == aErrNone ? kvusb_close_kolvantis_device(device) : opened;
  const int fdAfter = device != nullptr ? device->fd : -2;
  kvusb_destroy(&device);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);

  EXPECT_EQ(opened, aErrNone);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(wrote, aErrNone);
  EXPECT_EQ(closed, aErrNone);
  // After closing, the record holds KVUSB_NO_FD instead of 0. This is what lets 0 count as a real
  // descriptor.
  EXPECT_EQ(fdAfter, KVUSB_NO_FD);
  EXPECT_EQ(pty_.read(2, kPtyReadTimeoutMs), "ok");
}

}  // namespace
