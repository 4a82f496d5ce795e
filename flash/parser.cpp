// The flash worker's thread body and the records it carries.
#include "flash/parser.h"

#include <cstring>
#include <new>
#include <utility>

#include "drive/atapi_device.h"
#include "flash/mtk_driver.h"
#include "package/package.h"
#include "platform/machine.h"

// ---- MTKFLASH_PARAMETER ----

MTKFLASH_PARAMETER::MTKFLASH_PARAMETER(const MTKFLASH_PARAMETER& other)
    : image(other.image),
      imageSize(other.imageSize),
      write(other.write),
      preserve(other.preserve),
      preserveStart(other.preserveStart),
      preserveLength(other.preserveLength),
      onProgress(other.onProgress),
      onMessage(other.onMessage) {
  // The name is duplicated rather than pointer-copied because each record's destructor deletes its
  // own; the image pointer is merely shared.
  SetDumpFileName(other.dumpFileName);
}

MTKFLASH_PARAMETER& MTKFLASH_PARAMETER::operator=(const MTKFLASH_PARAMETER& other) {
  // Self-assignment has nothing to copy and leaves here before the name is reallocated.
  if (this == &other) return *this;
  image = other.image;
  SetDumpFileName(other.dumpFileName);
  imageSize = other.imageSize;
  write = other.write;
  preserve = other.preserve;
  preserveStart = other.preserveStart;
  preserveLength = other.preserveLength;
  onProgress = other.onProgress;
  onMessage = other.onMessage;
  return *this;
}

MTKFLASH_PARAMETER::~MTKFLASH_PARAMETER() {
  delete[] dumpFileName;
}

// Replaces the owned name with a private copy. Null and empty text both store null and count as
// success; false means the allocation failed, and the old name is gone then too.
bool MTKFLASH_PARAMETER::SetDumpFileName(const char* text) {
  char* copy = nullptr;
  if (text != nullptr && text[0] != '\0') {
    const std::size_t length = std::strlen(text);
    // The nothrow form yields null instead of throwing, which the return value below reports.
    copy = new (std::nothrow) char[length + 1];
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
  }
  // The old name is freed after the copy is made, so text may point into dumpFileName itself.
  delete[] dumpFileName;
  dumpFileName = copy;
  return copy != nullptr || text == nullptr || text[0] == '\0';
}

// ---- Parser ----

Parser::Parser(const STRUCT_THREAD_PARAMETER& parameter, ui::NotifyEvent onTerminate)
    : ui::Thread(true), parameter_(parameter) {
  if (parameter_.useMtkDriver != 0) {
    mtkDriver_ = parameter_.mtkDriver;
  } else {
    atapiDevice_ = parameter_.atapiDevice;
  }
  FreeOnTerminate = true;
  OnTerminate = std::move(onTerminate);
  // Start comes last because Execute may run at once and reads the engine pointers set above.
  Start();
}

void Parser::Execute() {
  const bool portIo = parameter_.useMtkDriver != 0;
  // Success is preset here and in the engine, so a result left from an earlier run cannot show
  // through.
  flashResult = kFlashSucceeded;
  if (portIo && mtkDriver_ != nullptr) mtkDriver_->flashResult = kFlashSucceeded;
  if (!portIo && atapiDevice_ != nullptr) atapiDevice_->flashResult = kFlashSucceeded;

  // Both engines read parameter_.image, so the unmasking has to precede either branch.
  UnmaskImage(parameter_.image, parameter_.imageSize, parameter_.maskTable, parameter_.maskByte);

  if (portIo) {
    if (mtkDriver_ == nullptr) {
      flashResult = kMtkFlashNotStarted;  // no engine: the flash never started
      return;
    }
    // The engine writes the unmasked copy; its sinks report steps and percent.
    MTKFLASH_PARAMETER parameter = parameter_.mtkParameter;
    // SetParameter keeps pointers into this image for each page, so the buffer must outlive
    // RunFlash.
    parameter.image = parameter_.image;
    mtkDriver_->SetParameter(parameter);
    mtkDriver_->RunFlash();
    flashResult = mtkDriver_->flashResult;
    return;
  }

  if (atapiDevice_ == nullptr) {
    flashResult = kAtapiFlashFailed;  // no drive to write to
    return;
  }

  AtapiDevice& device = *atapiDevice_;
  bool ok = false;
  // The image size alone picks the procedure; bootCode and handshake matter just for the
  // write-buffer one.
  if (FlashProcedureForSize(parameter_.imageSize) == FlashProcedure::kVendorWrite) {
    ok = device.FlashByVendorWrite(parameter_.image, parameter_.imageSize);
  } else {
    ok =
        device.FlashByWriteBuffer(parameter_.image, parameter_.imageSize, parameter_.bootCode != 0);
    if (ok) {
      platform::Current().clock().Sleep(1000);
      if (parameter_.handshake != 0) {
        // The handshake follows a good write. The package asks for it because the drive needs
        // it after the new firmware; a drive that refuses it is not reported as updated.
        device.WaitReady(60);
        ok = device.UnlockDrive();
      }
    }
  }
  // A false return overrides whatever the device recorded; after success its own flashResult
  // stands.
  if (!ok) device.flashResult = kAtapiFlashFailed;
  flashResult = device.flashResult;
}
