// Converts stored file data between compression type 0 (as is) and type 1
// (zlib's compress format), with result codes the callers turn into log
// lines. Pure functions over the buffers they are given: safe on any thread
// as long as no other thread changes those buffers meanwhile. Nothing logs.
#ifndef TRELVAN_ENGINE_DATA_CODEC_H_
#define TRELVAN_ENGINE_DATA_CODEC_H_

#include <cstdint>
#include <memory>

#include "foundation/data_io.h"

namespace PatchClient {

enum CompressionType : int {
  kCompressionNone = 0,
  kCompressionZlib = 1,
};

enum CodecResult : int {
  kCodecOk = 0,
  kCodecNoMemory = 1,
  kCodecNoRoom = 2,  // output longer than expected, or no room to compress
  kCodecCorrupt = 3,
  kCodecUnsupported = 4,  // a compression type other than 0 and 1
  kCodecWrongLength = 5,  // decompressed to fewer bytes than expected
  kCodecOtherError = 6,
};

// Decompresses the bytes of `input` (type must be kCompressionZlib) into a
// new buffer of exactly `expectedLength` bytes. Returns the buffer, owned by
// the caller, with *result kCodecOk; on failure returns null with *result
// set, having allocated nothing that outlives the call.
std::unique_ptr<DataIO::iMemoryBuffer> DecompressBuffer(DataIO::iMemoryBuffer* input, int type,
                                                        uint64_t expectedLength, int* result);

// Compresses the bytes of `input` with `type` (must be kCompressionZlib)
// into a new buffer sized to the compressed length. The room is zlib's
// worst case for the input, so any input compresses. Returns the buffer,
// owned by the caller, with *result kCodecOk; null with *result set on
// failure.
std::unique_ptr<DataIO::iMemoryBuffer> CompressBuffer(DataIO::iMemoryBuffer* input, int type,
                                                      int* result);

// Brings `input`, stored with `inputType`, into `wantedType`; a type-1 input
// must decompress to `expectedLength` bytes. The result is either `input`
// itself (both types 0; *created is then reset) or a new buffer that
// *created owns and the result points at. The caller releases only through
// *created, never the returned pointer, so the input is never freed twice.
// The input is left as it was. On failure returns null with *created reset
// and *result set.
DataIO::iMemoryBuffer* RecodeBuffer(DataIO::iMemoryBuffer* input, int inputType, int wantedType,
                                    uint64_t expectedLength,
                                    std::unique_ptr<DataIO::iMemoryBuffer>* created, int* result);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_DATA_CODEC_H_
