/*
 * Opens a Kolvantis USB device by its nonzero serial number and wraps it in an aStream. Access is
 * by kernel driver when one is installed for that serial, by libusb otherwise. The stream gets the
 * table with a wait only when the opened device can wait. Every operation checks its reference
 * through Record; delete closes and destroys the device and frees the record.
 */
#include "aUSBStream.h"

#include <cstdio>
#include <new>

#include "aDefs.h"

namespace {

// Null for a reference whose check is not aUSBSTREAMCHECK, so each operation answers aErrParam
// instead of calling the driver.
USBStream* Record(void* reference) {
  USBStream* stream = static_cast<USBStream*>(reference);
  return aVALIDUSBS(stream) ? stream : nullptr;
}

aErr sUSBStreamGet(uint8_t* byte, void* reference) {
  USBStream* stream = Record(reference);
  return stream != nullptr ? kvusb_get_from_device(stream->device, byte) : aErrParam;
}

aErr sUSBStreamWrite(const uint8_t* data, size_t length, void* reference) {
  USBStream* stream = Record(reference);
  return stream != nullptr ? kvusb_write_to_device(stream->device, data, length) : aErrParam;
}

// A put is a one-byte write.
aErr sUSBStreamPut(const uint8_t* byte, void* reference) {
  return sUSBStreamWrite(byte, 1, reference);
}

// Only for a mode with a wait of its own (the kernel node): a libusb get waits on its own IN
// transfer.
aErr sUSBStreamWait(uint32_t timeoutMs, void* reference) {
  USBStream* stream = Record(reference);
  return stream != nullptr ? kvusb_wait_for_device(stream->device, timeoutMs) : aErrParam;
}

// The close result is returned, but the device is destroyed and the record freed whatever it was.
aErr sUSBStreamDelete(void* reference) {
  USBStream* stream = Record(reference);
  if (stream == nullptr) return aErrParam;
  const aErr result = kvusb_close_kolvantis_device(stream->device);
  kvusb_destroy(&stream->device);
  stream->check = 0;
  delete stream;
  return result;
}

// The kernel node's table, with its wait, and libusb's, whose get is its own wait.
const aStreamOps kUSBWaitingOps = {
    sUSBStreamGet,     // get
    sUSBStreamPut,     // put
    sUSBStreamWrite,   // write
    sUSBStreamDelete,  // del
    sUSBStreamWait,    // wait
    nullptr,           // wake
    nullptr,           // readSome
    nullptr,           // newConnection
};
const aStreamOps kUSBOps = {
    sUSBStreamGet,     // get
    sUSBStreamPut,     // put
    sUSBStreamWrite,   // write
    sUSBStreamDelete,  // del
    nullptr,           // wait
    nullptr,           // wake
    nullptr,           // readSome
    nullptr,           // newConnection
};

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out) {
  if (out == nullptr) return aErrParam;
  *out = nullptr;
  // Zero is refused before anything is allocated.
  if (serialNumber == 0) return aErrParam;

  const uint32_t mode =
      kvusb_is_kernel_driver_installed(serialNumber) ? KVUSB_ACCESS_KERNEL : KVUSB_ACCESS_LIBUSB;
  USBStream* stream = new (std::nothrow) USBStream{serialNumber, nullptr, aUSBSTREAMCHECK};
  if (stream == nullptr) return aErrMemory;
  stream->device = kvusb_create_usb(mode);
  if (stream->device == nullptr) {
    delete stream;
    return aErrResource;
  }

  char serialText[16];
  // Eight uppercase hex digits, zero-padded: serial 0x1A2B gives "00001A2B". Sixteen bytes hold
  // any 32-bit value.
  snprintf(serialText, sizeof serialText, "%08X", static_cast<unsigned int>(serialNumber));
  const aErr opened = kvusb_open_kolvantis_device(stream->device, serialText);
  // The device was created but not opened, so it is only destroyed.
  if (opened != aErrNone) {
    kvusb_destroy(&stream->device);
    delete stream;
    return opened;
  }

  aStream* made = aStream_CreateWithOps(
      kvusb_device_can_wait(stream->device) ? &kUSBWaitingOps : &kUSBOps, stream);
  // Here the device is open, so it is closed before it is destroyed.
  if (made == nullptr) {
    kvusb_close_kolvantis_device(stream->device);
    kvusb_destroy(&stream->device);
    delete stream;
    return aErrMemory;
  }
  *out = made;
  return aErrNone;
}
