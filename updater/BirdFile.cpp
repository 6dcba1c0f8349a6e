/*
 * Reads a BIRD file, checks its six-byte header, inflates the zlib body into an owned buffer and
 * scans the inflated bytes into block records that point into that buffer. Each record keeps a
 * type, flags and length, and loader and firmware blocks also keep a big-endian load address taken
 * from their first four data bytes. After a load, callers read the descriptor's build, version,
 * serial number and model. They can also write a serial number into firmware images at the offsets
 * block's addresses, decode firmware payloads with a fingerprint key and rewrite a vector-table
 * checksum. Because records point into the buffer, every path that resets the buffer clears the
 * blocks first, and a move hands both over together.
 */
#include "BirdFile.h"

#include "FileReplace.h"

#include "Log.h"
#include "aFile.h"

#include <zlib.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// Four big-endian signature bytes, then a big-endian format word.
constexpr size_t kHeaderSize = 6;          // signature and format word
// A 1000-byte body gets an 8000-byte buffer, and a body that inflates past that fails uncompress.
constexpr uint32_t kInflateFactor = 8;     // inflated buffer = this times the body size
// A type byte, then a big-endian length that counts only the data that follows.
constexpr size_t kBlockHeaderSize = 5;     // type byte and length word
constexpr size_t kCountSize = 4;           // reported block count
constexpr size_t kChecksumSize = 4;        // trailing checksum word
// Counted in the block's length, so a firmware block of length 4 holds no image bytes.
constexpr uint32_t kAddressSize = 4;       // load address leading loader and firmware data
constexpr uint32_t kOffsetsMinLength = 8;  // serial-number and descriptor offsets
constexpr uint32_t kStartAddressMinLength = 4;
constexpr size_t kDescriptorLength = 64;
constexpr size_t kDescriptorFieldLength = 16;
constexpr size_t kBuildField = 0;
constexpr size_t kVersionField = 16;
constexpr size_t kSerialField = 32;
constexpr size_t kSerialFieldLength = 8;
constexpr size_t kModelField = 48;
constexpr size_t kNumberChars = 15;          // characters of the build and version fields read
constexpr size_t kSerialTextLength = 8;      // "%08X"
constexpr size_t kDescriptorTextBytes = 16;  // 8 UTF-16LE code units
constexpr uint32_t kSerialWordSize = 4;
// Words 0 to 6 of an image at address 0 are summed except word 5, and word 7 receives the negated
// sum.
constexpr size_t kVectorWords = 8;  // vector-table words summed for the checksum
constexpr size_t kVectorChecksumWord = 7;
constexpr size_t kVectorSkippedWord = 5;
constexpr size_t kKeySize = 16;  // bytes of a fingerprint key
constexpr size_t kFingerprintWords = 4;
constexpr uint32_t kDumpLineBytes = 50;

// Big-endian, used for the file's own structure: bytes 00 00 01 02 give 0x102.
uint32_t GetInt(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t GetShort(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Little-endian, used for words inside a firmware image.
uint32_t GetLittleInt(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void PutLittleInt(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Returns -1 for any other character, which ends the hex reads in GetSerialNumber.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte offset inside a loader or firmware block's data of image address `at` when the
// `count` bytes from there lie inside the block's image; -1 otherwise. 64-bit arithmetic
// keeps every sum clear of overflow.
int64_t ImageOffset(const BirdBlock& block, uint32_t at, uint32_t count) {
  // Needs a length of at least 4, which Scan enforces for loader and firmware blocks. For example,
  // address 0x1000 and length 0x104 give an image of 0x1000 to 0x1100: `at` 0x10FC with count 4
  // gives data offset 0x100 (the last four bytes), while 0x10FD gives -1.
  const uint64_t begin = block.address;
  const uint64_t end = begin + (uint64_t(block.length) - kAddressSize);
  if (at < begin || uint64_t(at) + count > end) return -1;
  return int64_t(kAddressSize) + int64_t(at - begin);
}

// Smallest data length a block of this type needs before anything may read it.
uint32_t MinimumLength(uint8_t type) {
  // Types not listed take any length, including zero.
  switch (type) {
    case BirdFile::BLOCK_LOADER:
    case BirdFile::BLOCK_FIRMWARE:
      return kAddressSize;
    case BirdFile::BLOCK_OFFSETS:
      return kOffsetsMinLength;
    case BirdFile::BLOCK_DESCRIPTOR:
      return kDescriptorLength;
    case BirdFile::BLOCK_START_ADDRESS:
      return kStartAddressMinLength;
    default:
      return 0;
  }
}

// Closes the file it holds when it goes, on every way out of a read.
struct FileCloser {
  // std::unique_ptr calls this only for a non-null pointer, so a failed open never reaches
  // aFile_Close.
  void operator()(aFile* file) const { aFile_Close(&file); }
};
using OpenedFile = std::unique_ptr<aFile, FileCloser>;

// The whole of an open file of the given path; null, with a line saying what failed, when its
// size cannot be had, is out of bounds, the memory cannot be had or the read comes short.
std::unique_ptr<uint8_t[]> ReadWhole(aFile* file, const std::string& path, size_t* size) {
  // Checks run in order: size lookup, upper bound, then the six-byte minimum, all before any
  // allocation.
  aErr err = aFile_GetSize(file, size);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err),
             path.c_str());
    return nullptr;
  }
  if (*size > BirdFile::MAX_FILE_SIZE) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Error - bird file %s is too large (%zu bytes, at most %zu)\n", path.c_str(),
             *size, size_t(BirdFile::MAX_FILE_SIZE));
    return nullptr;
  }
  if (*size < kHeaderSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file %s is too short (%zu bytes)\n",
             path.c_str(), *size);
    return nullptr;
  }

  // The nothrow form turns an allocation failure into a logged null result instead of an
  // exception.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[*size]);
  if (!bytes) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - out of memory reading %s (%zu bytes)\n",
             path.c_str(), *size);
    return nullptr;
  }
  size_t got = 0;
  err = aFile_Read(file, bytes.get(), *size, &got);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path.c_str());
    return nullptr;
  }
  // A short read is refused even when aFile_Read reported no error.
  if (got != *size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
             path.c_str(), got, *size);
    return nullptr;
  }
  return bytes;
}

// Why aFile_Exists refused the path: the system's error when it cannot be looked at, or that
// it is a directory; beside those it refuses only a path longer than it takes.
std::string MissingFileReason(const std::string& path) {
  struct stat info;
  // For example, a missing path gives the system's text for ENOENT.
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "is a directory";
  return std::strerror(ENAMETOOLONG);
}

}  // namespace

// Starts with no buffer and no blocks, the state every failed load returns to.
BirdFile::BirdFile()
    : signature(0),
      version(0),
      checksum(0),
      blockCount(0),
      personalisable(false),
      serialNumberOffset(0),
      descriptorOffset(0),
      bufferSize(0) {}

// Only Load's existence and open checks fill `failure`; a bad size, read or parse leaves it empty,
// so those throw the generic message.
BirdFile::BirdFile(const char* filePath) : BirdFile() {
  path = filePath ? filePath : "";
  std::string failure;
  if (!Load(failure))
    throw std::runtime_error(failure.empty() ? "Failed to load bird data" : failure);
}

BirdFile::~BirdFile() = default;

BirdFile::BirdFile(BirdFile&& other) noexcept : BirdFile() { *this = std::move(other); }

// The buffer and the records pointing into it move together, and the source is emptied so it never
// lists blocks without a buffer.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this == &other) return *this;
  path = std::move(other.path);
  signature = other.signature;
  version = other.version;
  checksum = other.checksum;
  blockCount = other.blockCount;
  blocks = std::move(other.blocks);
  personalisable = other.personalisable;
  serialNumberOffset = other.serialNumberOffset;
  descriptorOffset = other.descriptorOffset;
  buffer = std::move(other.buffer);
  bufferSize = other.bufferSize;

  // The source no longer owns a buffer, so it must not claim blocks either.
  other.path.clear();
  other.blocks.clear();
  other.blockCount = 0;
  other.bufferSize = 0;
  other.personalisable = false;
  other.serialNumberOffset = 0;
  other.descriptorOffset = 0;
  return *this;
}

// Reads only the header and inflates nothing. `count` starts at 0, so a read that delivers nothing
// fails, and both format bytes must be nonzero.
bool BirdFile::VerifyFile(const char* filePath) {
  const OpenedFile file(OpenRegularFile(filePath));
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
             filePath ? filePath : "");
    return false;
  }
  uint8_t header[kHeaderSize] = {};
  size_t count = 0;
  aFile_Read(file.get(), header, sizeof header, &count);
  return count == kHeaderSize &&
         std::memcmp(header, BIRD_FILE_SIGNATURE, sizeof BIRD_FILE_SIGNATURE) == 0 &&
         header[4] != 0 && header[5] != 0;
}

// The checksum goes with the blocks because Scan reads both from the same data.
void BirdFile::ClearBlocks() {
  blocks.clear();
  blockCount = 0;
  checksum = 0;
}

bool BirdFile::Load() {
  std::string failure;
  return Load(failure);
}

// Order: reset, existence check, open, whole read, parse. The reason text is filled only for the
// first two failures.
bool BirdFile::Load(std::string& failure) {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  ResetContents();
  failure.clear();

  if (!aFile_Exists(path.c_str())) {
    failure = MissingFileReason(path);
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    return false;
  }
  // Held, and closed, until the load is over. A path that is not a regular file is refused
  // with EINVAL before it is opened, so a FIFO never holds the load.
  const OpenedFile file(OpenRegularFile(path.c_str()));
  if (!file) {
    // errno is taken before logging, which could change it.
    const int error = errno;
    failure = error == EINVAL ? "is not a regular file" : std::strerror(error);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }

  size_t size = 0;
  const std::unique_ptr<uint8_t[]> bytes = ReadWhole(file.get(), path, &size);
  // ParseContents runs only when the read succeeded.
  const bool result = bytes && ParseContents(bytes.get(), size);
  // Runs on failure too; a failed parse leaves no blocks, so the flag stays false.
  MarkPersonalisable();
  return result;
}

void BirdFile::ResetContents() {
  // A load starts from nothing, so no record can outlive the buffer it pointed into.
  ClearBlocks();
  signature = 0;
  version = 0;
  buffer.reset();
  bufferSize = 0;
  personalisable = false;
  serialNumberOffset = 0;
  descriptorOffset = 0;
}

// ReadWhole guarantees at least six bytes. Exactly six leaves the signature and version at 0, and
// the empty body then fails in DecompressData.
bool BirdFile::ParseContents(const uint8_t* bytes, size_t size) {
  if (size > kHeaderSize) {
    signature = GetInt(bytes);
    version = GetShort(bytes + 4);
  }
  if (!DecompressData(bytes + kHeaderSize, size - kHeaderSize)) return false;
  ScanOutcome scan = ScanOutcome::Refused;
  try {
    // A std::bad_alloc from growing the block list leaves `scan` as Refused.
    scan = Scan(bufferSize);
  } catch (const std::bad_alloc&) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - out of memory listing the blocks of %s\n",
             path.c_str());
    ClearBlocks();
  }
  // Only Refused fails the load; a block-count mismatch keeps its blocks and the load succeeds.
  if (scan == ScanOutcome::Refused) {
    buffer.reset();
    bufferSize = 0;
    return false;
  }
  FindSerialNumberOffsets();
  return true;
}

// Personalisable exactly when some block has the offsets type.
void BirdFile::MarkPersonalisable() {
  for (const BirdBlock& block : blocks) {
    if (block.type == BLOCK_OFFSETS) {
      personalisable = true;
      FindSerialNumberOffsets();
      break;
    }
  }
}

// For example, a 2000-byte body gets a 16000-byte buffer, and on success bufferSize shrinks to the
// inflated length. Any failure sets bufferSize to 0, and the caller then scans nothing.
bool BirdFile::DecompressData(const unsigned char* data, unsigned long length) {
  ClearBlocks();
  buffer.reset();
  bufferSize = static_cast<uint32_t>(uint64_t(length) * kInflateFactor);
  buffer.reset(new (std::nothrow) uint8_t[bufferSize]);
  if (!buffer) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - out of memory inflating bird file (%u bytes).\n",
             bufferSize);
    bufferSize = 0;
    return false;
  }
  // Passes the capacity in; uncompress writes back the length it produced.
  uLongf inflated = bufferSize;
  // zlib versions differ in the code they give for an empty input; it is always reported
  // as the buffer error, the code of an output buffer without room.
  const int rc = length == 0 ? Z_BUF_ERROR : uncompress(buffer.get(), &inflated, data, length);
  if (rc != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    bufferSize = 0;
    return false;
  }
  bufferSize = static_cast<uint32_t>(inflated);
  return true;
}

// Takes either the owned buffer, which must fit within bufferSize, or outside data, which is
// copied in first. Unlike a load, only an Ok scan returns true, so a count mismatch gives false.
bool BirdFile::ScanBlocks(const unsigned char* data, unsigned int size) {
  if (data == nullptr) {
    ClearBlocks();
    return false;
  }
  // A larger size would let Scan read past the end of the buffer.
  if (data == buffer.get() && size > bufferSize) {
    ClearBlocks();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %u bytes asked of a %u byte buffer.\n", size,
             bufferSize);
    return false;
  }
  // Records point into the owned buffer, so data from elsewhere is copied into one first.
  if (data != buffer.get()) {
    ClearBlocks();
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
    if (!copy) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - out of memory copying %u bytes of block data.\n",
               size);
      return false;
    }
    std::memcpy(copy.get(), data, size);
    buffer = std::move(copy);
    bufferSize = size;
  }
  // Scan always reads buffer.get(), which is why the copy has to be in place first.
  return Scan(size) == ScanOutcome::Ok;
}

// Layout: a big-endian block count, then blocks of a five-byte header plus data, then a four-byte
// checksum. For example, 20 bytes holding a count, one block of length 7 (12 bytes) and a checksum
// leave `remaining` at 16, then 4, and the checksum is read at position 16.
BirdFile::ScanOutcome BirdFile::Scan(unsigned int size) {
  ClearBlocks();
  uint8_t* const data = buffer.get();
  if (size < kCountSize + kChecksumSize) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Error - inflated data of %u bytes holds no block count and checksum.\n",
             size);
    return ScanOutcome::Refused;
  }

  const uint32_t reported = GetInt(data);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
  size_t position = kCountSize;
  size_t remaining = size - kCountSize;
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  std::vector<BirdBlock> found;
  while (remaining > kChecksumSize) {
    // More than 4 bytes remain, so the 5 header bytes are there.
    const uint8_t typeByte = data[position];
    BirdBlock block;
    block.type = typeByte & BIRD_FILE_TYPE_MASK;
    // Keeps the bits under the flag mask, shifted down by five.
    block.flags = static_cast<uint8_t>((typeByte & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(data + position + 1);
    block.address = 0;
    block.data = data + position + kBlockHeaderSize;
    const size_t room = remaining - kBlockHeaderSize;
    // `remaining` is at least 5 here, so `room` cannot wrap. The check comes before anything reads
    // the block's data.
    if (block.length > room) {
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: Error - block %u (type %02X) of %u bytes runs past the end of the data "
               "(%zu bytes left).\n",
               unsigned(found.size()), block.type, block.length, room);
      return ScanOutcome::Refused;
    }
    if (block.length < MinimumLength(block.type)) {
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: Error - block %u (type %02X) is too short: %u bytes, at least %u.\n",
               unsigned(found.size()), block.type, block.length, MinimumLength(block.type));
      return ScanOutcome::Refused;
    }
    // Safe to read because MinimumLength gave these types at least four bytes.
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE)
      block.address = GetInt(block.data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             int(block.length));
    // The descriptor is at least 64 bytes, and %16.16s stops at 16 characters even without a
    // terminator.
    if (block.type == BLOCK_DESCRIPTOR) {
      for (size_t field = 0; field < kDescriptorLength; field += kDescriptorFieldLength)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(block.data + field));
    }
    position += kBlockHeaderSize + block.length;
    remaining -= kBlockHeaderSize + block.length;
    found.push_back(block);
  }

  // The loop stops with 4 or fewer bytes left, so exactly 4 means the checksum ends the data;
  // fewer is refused.
  if (remaining < kChecksumSize) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - the checksum word lies outside the data.\n");
    return ScanOutcome::Refused;
  }
  checksum = GetInt(data + position);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
  // Blocks are published only after the whole walk passed, so a refusal leaves none.
  blocks = std::move(found);
  blockCount = static_cast<uint32_t>(blocks.size());

  if (blockCount != reported) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             int(blockCount), int(reported));
    return ScanOutcome::CountMismatch;
  }
  return ScanOutcome::Ok;
}

// The first eight data bytes hold two big-endian image addresses: the serial-number word, then the
// descriptor text. On a false return the stored offsets are left unchanged.
bool BirdFile::FindSerialNumberOffsets() {
  if (blockCount == 0) return false;
  const BirdBlock* offsets = FirstBlock(BLOCK_OFFSETS);
  if (!offsets || !offsets->data || offsets->length < kOffsetsMinLength) return false;
  serialNumberOffset = GetInt(offsets->data);
  descriptorOffset = GetInt(offsets->data + 4);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           int(serialNumberOffset), int(descriptorOffset));
  return true;
}

// The pointer lives in `blocks` and stays valid only until the list is cleared or replaced.
const BirdBlock* BirdFile::FirstBlock(BLOCK_TYPE type) const {
  for (const BirdBlock& block : blocks)
    if (block.type == type) return &block;
  return nullptr;
}

// The copies still point into the buffer, so they lapse with it.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks)
    if (block.type == type) found.push_back(block);
  return found;
}

// True only when at least one firmware block exists and every one holds just its load address. No
// firmware blocks gives false.
bool BirdFile::HoldsNoFirmwareImage() const {
  bool firmware = false;
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    if (block.length > kAddressSize) return false;
    firmware = true;
  }
  return firmware;
}

// An offset of 0 counts as not given. Serial 0x1234ABCD writes bytes CD AB 34 12 at the serial
// word, and "1234ABCD" goes into the low bytes of eight 16-bit units, leaving the high bytes
// alone. The result is true once a firmware block exists with a nonzero serial offset, even if
// that offset lies outside every image. The descriptor only counts when it is written.
bool BirdFile::ReplaceSerialNumber(unsigned int serial) {
  char text[kSerialTextLength + 1];
  std::snprintf(text, sizeof text, "%08X", serial);

  bool result = false;
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    if (serialNumberOffset != 0) {
      result = true;
      const int64_t at = ImageOffset(block, serialNumberOffset, kSerialWordSize);
      if (at >= 0) {
        uint8_t* word = block.data + at;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                 GetLittleInt(word), serial);
        PutLittleInt(word, serial);
      }
    }
    if (descriptorOffset != 0) {
      const int64_t at = ImageOffset(block, descriptorOffset, kDescriptorTextBytes);
      if (at >= 0) {
        uint8_t* units = block.data + at;
        for (size_t i = 0; i < kSerialTextLength; ++i) units[2 * i] = static_cast<uint8_t>(text[i]);
        result = true;
      }
    }
  }
  return result;
}

// `fingerprint` must hold four words, each split big-endian into the 16-byte key. Each payload
// byte after the address is XORed with the cycling key byte and with the previous plain byte,
// starting from 0. For example, cipher 10, 22 with key 01, 02 gives 11, then 22^02^11 = 31. The
// work is done in place in the buffer.
bool BirdFile::DecodeFirmwareBlocks(const unsigned int* fingerprint) {
  if (!fingerprint) return false;
  uint8_t key[kKeySize];
  for (size_t w = 0; w < kFingerprintWords; ++w) {
    const uint32_t word = fingerprint[w];
    key[4 * w] = static_cast<uint8_t>(word >> 24);
    key[4 * w + 1] = static_cast<uint8_t>(word >> 16);
    key[4 * w + 2] = static_cast<uint8_t>(word >> 8);
    key[4 * w + 3] = static_cast<uint8_t>(word);
  }
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t previous = 0;
    size_t k = 0;
    uint8_t* payload = block.data + kAddressSize;
    // Relies on Scan's minimum length of 4 so the subtraction cannot wrap.
    for (uint32_t i = 0; i < block.length - kAddressSize; ++i) {
      const uint8_t plain = static_cast<uint8_t>(payload[i] ^ key[k] ^ previous);
      payload[i] = plain;
      previous = plain;
      k = (k + 1) % kKeySize;
    }
  }
  return true;
}

// Only firmware blocks loaded at address 0 are touched. For example, a sum of 0x100 writes
// 0xFFFFFF00 into word 7, so words 0 to 4, 6 and 7 add to 0 modulo 2^32.
bool BirdFile::ReplaceVectorChecksum() {
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE || GetInt(block.data) != 0) continue;
    uint8_t* payload = block.data + kAddressSize;
    if (block.length - kAddressSize < kVectorWords * 4) {
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: image of %u bytes at address 0 holds no vector table; left alone\n",
               block.length - kAddressSize);
      continue;
    }
    uint32_t sum = 0;
    for (size_t w = 0; w < kVectorChecksumWord; ++w)
      if (w != kVectorSkippedWord) sum += GetLittleInt(payload + 4 * w);
    const uint32_t updated = 0u - sum;
    uint8_t* word = payload + 4 * kVectorChecksumWord;
    Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
             GetLittleInt(word), updated);
    PutLittleInt(word, updated);
  }
  return true;
}

// Searches from the start of each firmware block's data, including its four address bytes. It logs
// every match offset and keeps looking after the first. A pattern as long as the block is compared
// once, at 0.
bool BirdFile::ValidateData(unsigned char* pattern, unsigned int length) {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  if (pattern && length > 0) {
    for (const BirdBlock& block : blocks) {
      if (block.type != BLOCK_FIRMWARE || length > block.length) continue;
      for (uint32_t i = 0; i <= block.length - length; ++i) {
        if (std::memcmp(block.data + i, pattern, length) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", int(i));
          found = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return found;
}

// Skips leading whitespace, then reads decimal digits within the first 15 characters. For example,
// "  1234 " gives 1234, and no digits gives 0.
unsigned int BirdFile::GetBuild() const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR);
  if (!descriptor) return 0;
  const char* text = reinterpret_cast<const char*>(descriptor->data + kBuildField);
  size_t i = 0;
  while (i < kNumberChars && IsSpace(text[i])) ++i;
  uint64_t value = 0;
  for (; i < kNumberChars && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + uint64_t(text[i] - '0');
  return static_cast<unsigned int>(value);
}

// Takes characters up to the first space or NUL, at most 15, so "2.10 build" gives "2.10".
std::string BirdFile::GetVersion() const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR);
  if (!descriptor) return "";
  const char* text = reinterpret_cast<const char*>(descriptor->data + kVersionField);
  size_t n = 0;
  while (n < kNumberChars && text[n] != ' ' && text[n] != '\0') ++n;
  return std::string(text, n);
}

// Within the eight-character field, skips leading whitespace, takes an optional 0x prefix and then
// reads hex digits. "1234ABCD" gives 0x1234ABCD, and "0x12AB  " gives 0x12AB.
unsigned int BirdFile::GetSerialNumber() const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR);
  if (!descriptor) return 0;
  const char* text = reinterpret_cast<const char*>(descriptor->data + kSerialField);
  size_t i = 0;
  while (i < kSerialFieldLength && IsSpace(text[i])) ++i;
  // The prefix is skipped only when a hex digit follows inside the field; a lone "0x" reads as 0.
  if (i + 2 < kSerialFieldLength && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      HexValue(text[i + 2]) >= 0)
    i += 2;
  uint32_t value = 0;
  for (; i < kSerialFieldLength && HexValue(text[i]) >= 0; ++i)
    value = (value << 4) | uint32_t(HexValue(text[i]));
  return value;
}

bool BirdFile::ValidateSerialNumber(unsigned int serial) const {
  // Without a descriptor there is nothing to match, not even a serial number of 0.
  return FirstBlock(BLOCK_DESCRIPTOR) != nullptr && serial == GetSerialNumber();
}

// Trims trailing spaces from the 16-character field and compares only strlen(model) characters. A
// field that begins with `model` passes, so "Alder" matches a field "Alder Pro", and an empty
// model matches any descriptor.
bool BirdFile::ValidateModel(const char* model) const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR);
  if (!descriptor || !model) return false;
  char field[kDescriptorFieldLength + 1] = {};
  std::memcpy(field, descriptor->data + kModelField, kDescriptorFieldLength);
  size_t n = kDescriptorFieldLength;
  while (n > 0 && field[n - 1] == ' ') field[--n] = '\0';
  if (std::strncmp(field, model, std::strlen(model)) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model);
  return true;
}

// Prints to standard output, not the log, 50 bytes per line in hex. Each line's printable text is
// printed at the start of the next line, or after the last byte.
bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  std::string text;
  for (const BirdBlock& block : blocks) {
    if (block.type != type) continue;
    for (uint32_t i = 0; i < block.length; ++i) {
      if (i % kDumpLineBytes == 0) {
        std::printf(" %s\r\n%06d: ", text.c_str(), int(i));
        text.clear();
      }
      const uint8_t byte = block.data[i];
      text += std::isprint(byte) ? char(byte) : ' ';
      std::printf("%02X ", byte);
    }
    std::printf(" %s\n", text.c_str());
    text.clear();
  }
  std::printf("\n");
  return true;
}
