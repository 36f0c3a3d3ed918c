// JPEG (ITU T.81, JFIF 1.02, Exif APP1, ICC APP2, Photoshop APP13) over libjpeg.
// Reads greyscale, YCbCr and CMYK/YCCK into 8-, 24- and 32-bit bitmaps with their
// metadata segments; writes 8-bit grey or palette and 24-bit bitmaps, refuses the rest.
#include "Kestrix.h"
#include "codecs/CodecGuard.h"
#include "core/Bitmap.h"
#include "core/Limits.h"
#include "metadata/MetadataStore.h"
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"
#include "io/Streams.h"
#include "metadata/Exif.h"
#include "metadata/IPTC.h"
#include "metadata/TagIds.h"
#include "metadata/XMP.h"

// Without the library the codec keeps its identity and no load or save.
#if KX_HAVE_JPEG
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int s_formatId = -1;

// libjpeg-turbo decodes Huffman data on its fast path only while the buffer
// holds 512 bytes per block of an MCU (3 KiB for 4:2:0, 5 KiB at most): with a
// few KiB it would take the slow path most of the time.
const size_t kBufferSize = 65536;
const size_t kXmpHeaderSize = 29;  // namespace, 28 characters, and a NUL
const char kIccSignature[] = "ICC_PROFILE";  // 11 characters and a NUL
const size_t kIccHeaderSize = 14;
const size_t kIccChunk = 65519;  // 65533 segment bytes less the 14-byte header
const size_t kSegmentPayloadMax = 65533;  // 65535 less the length field
const size_t kCommentChunk = 0xFFFD;
const char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
const unsigned kJfxxThumbnailMax = 0xFFF7;

// ---- Error bridge -------------------------------------------------------------

// The fatal handler keeps the text and jumps back to the plain frame that
// called setjmp; the codec throws it once it is back in its own frame. The
// first warning is held until the operation ends: a failure reports only its
// own cause, and a damaged scan would otherwise repeat it for every block.
struct ErrorBridge {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  char warning[JMSG_LENGTH_MAX];
  bool streamEnded;  // the source supplied a fake end marker
  // The entropy decoder reached that marker while it still needed data: the
  // stream was cut inside a scan, and the rest of it decodes as empty blocks.
  // (A marker hit before the end is damage, not a cut.)
  bool dataLost;
};

// Never returns: libjpeg's state after a fatal error is undefined. Markers
// that must stay readable are dealt with before libjpeg sees them (MarkerScan).
[[noreturn]] void bridgeErrorExit(j_common_ptr cinfo) {
  ErrorBridge *err = reinterpret_cast<ErrorBridge *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  longjmp(err->jump, 1);
}

void bridgeOutputMessage(j_common_ptr cinfo) {
  ErrorBridge *err = reinterpret_cast<ErrorBridge *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->warning);
}

// Trace messages (level 0 and up) are dropped.
void bridgeEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  ErrorBridge *err = reinterpret_cast<ErrorBridge *>(cinfo->err);
  if (err->pub.msg_code == JWRN_HIT_MARKER && err->streamEnded) err->dataLost = true;
  if (cinfo->err->num_warnings++ == 0) (*cinfo->err->output_message)(cinfo);
}

void setupErrorBridge(ErrorBridge &err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = bridgeErrorExit;
  err.pub.output_message = bridgeOutputMessage;
  err.pub.emit_message = bridgeEmitMessage;
  err.text[0] = '\0';
  err.warning[0] = '\0';
  err.streamEnded = false;
  err.dataLost = false;
}

void reportWarning(const ErrorBridge &err) {
  if (err.warning[0]) Kestrix_OutputMessageProc(s_formatId, "%s", err.warning);
}

// ---- Stream bridges -------------------------------------------------------------

// Follows the marker structure of the bytes as they arrive, so that a reserved
// marker (JPGn, DNL, RES...) is turned into an APP15 segment of the same length
// before libjpeg reads it: libjpeg treats those as fatal, while they carry a
// length field like every other segment and can be stepped over.
struct MarkerScan {
  enum State { Outside, OutsideFF, Length1, Length2, Body, Entropy, EntropyFF, Ended };
  State state;
  bool scanFollows;  // the segment being read is an SOS header
  unsigned length;   // first byte of a length field, then the body bytes left
  int unknown;       // first reserved marker met, or -1
};

bool hasNoLength(int code) {
  return code == 0x01 || (code >= JPEG_RST0 && code <= JPEG_RST0 + 7) || code == 0xD8 ||
         code == JPEG_EOI;
}

// Markers libjpeg's reader acts on or steps over by itself.
bool isKnownMarker(int code) {
  return hasNoLength(code) || (code >= 0xC0 && code <= 0xCF && code != 0xC8) ||
         code == 0xDA || code == 0xDB || code == 0xDD || (code >= JPEG_APP0 && code <= JPEG_APP0 + 15) ||
         code == JPEG_COM;
}

void scanMarkers(MarkerScan &scan, JOCTET *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    JOCTET &b = bytes[i];
    switch (scan.state) {
      case MarkerScan::Outside:
      case MarkerScan::Entropy: {
        const void *ff = std::memchr(bytes + i, 0xFF, n - i);
        if (!ff) return;
        i = static_cast<size_t>(static_cast<const JOCTET *>(ff) - bytes);
        scan.state = scan.state == MarkerScan::Outside ? MarkerScan::OutsideFF : MarkerScan::EntropyFF;
        break;
      }
      case MarkerScan::OutsideFF:
      case MarkerScan::EntropyFF: {
        if (b == 0xFF) break;  // fill byte
        const bool inScan = scan.state == MarkerScan::EntropyFF;
        // Stuffed zeros and restart markers belong to the scan; outside one a
        // zero is garbage that libjpeg skips.
        if (b == 0 || (inScan && b >= JPEG_RST0 && b <= JPEG_RST0 + 7)) {
          scan.state = inScan ? MarkerScan::Entropy : MarkerScan::Outside;
          break;
        }
        if (!isKnownMarker(b)) {
          if (scan.unknown < 0) scan.unknown = b;
          b = JPEG_APP0 + 15;
        }
        scan.scanFollows = b == 0xDA;
        // libjpeg reads nothing after the end marker; what trails it is not ours to judge.
        scan.state = b == JPEG_EOI       ? MarkerScan::Ended
                     : hasNoLength(b) ? MarkerScan::Outside
                                      : MarkerScan::Length1;
        break;
      }
      case MarkerScan::Length1:
        scan.length = b;
        scan.state = MarkerScan::Length2;
        break;
      case MarkerScan::Length2: {
        const unsigned length = scan.length << 8 | b;
        scan.length = length > 2 ? length - 2 : 0;
        scan.state = scan.length ? MarkerScan::Body
                                 : scan.scanFollows ? MarkerScan::Entropy : MarkerScan::Outside;
        break;
      }
      case MarkerScan::Body: {
        const size_t take = std::min<size_t>(scan.length, n - i);
        scan.length -= static_cast<unsigned>(take);
        i += take - 1;
        if (scan.length == 0)
          scan.state = scan.scanFollows ? MarkerScan::Entropy : MarkerScan::Outside;
        break;
      }
      case MarkerScan::Ended:
        return;
    }
  }
}

struct SourceBridge {
  jpeg_source_mgr pub;
  KestrixIO *io;
  void *handle;
  bool startOfFile;
  bool hitEnd;  // the data ran out and a fake end marker was supplied
  size_t consumed;  // bytes read from the stream
  MarkerScan scan;
  JOCTET buffer[kBufferSize];
};

void sourceInit(j_decompress_ptr cinfo) {
  reinterpret_cast<SourceBridge *>(cinfo->src)->startOfFile = true;
}

boolean sourceFill(j_decompress_ptr cinfo) {
  SourceBridge *src = reinterpret_cast<SourceBridge *>(cinfo->src);
  size_t n = src->io->read(src->buffer, 1, kBufferSize, src->handle);
  src->consumed += n;
  if (n > 0) {
    const bool warned = src->scan.unknown >= 0;
    scanMarkers(src->scan, src->buffer, n);
    // Stepped over with a warning, as any other damage that leaves the picture.
    if (!warned && src->scan.unknown >= 0) WARNMS1(cinfo, JERR_UNKNOWN_MARKER, src->scan.unknown);
  }
  if (n == 0) {
    if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    // Only the end marker may be missing; whether pixels are lost shows once
    // the entropy decoder reaches the fake marker (ErrorBridge::dataLost).
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->hitEnd = true;
    reinterpret_cast<ErrorBridge *>(cinfo->err)->streamEnded = true;
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  src->startOfFile = false;
  return TRUE;
}

void sourceSkip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr *src = cinfo->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<size_t>(count);
}

void sourceTerm(j_decompress_ptr) {}

void setupSource(j_decompress_ptr cinfo, SourceBridge &src, KestrixIO *io, void *handle) {
  src.pub.init_source = sourceInit;
  src.pub.fill_input_buffer = sourceFill;
  src.pub.skip_input_data = sourceSkip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = sourceTerm;
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
  src.io = io;
  src.handle = handle;
  src.startOfFile = true;
  src.hitEnd = false;
  src.consumed = 0;
  src.scan = MarkerScan{MarkerScan::Outside, false, 0, -1};
  cinfo->src = &src.pub;
}

struct DestinationBridge {
  jpeg_destination_mgr pub;
  KestrixIO *io;
  void *handle;
  JOCTET buffer[kBufferSize];
};

void destinationInit(j_compress_ptr cinfo) {
  DestinationBridge *dest = reinterpret_cast<DestinationBridge *>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kBufferSize;
}

boolean destinationEmpty(j_compress_ptr cinfo) {
  DestinationBridge *dest = reinterpret_cast<DestinationBridge *>(cinfo->dest);
  if (dest->io->write(dest->buffer, 1, kBufferSize, dest->handle) != kBufferSize)
    ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kBufferSize;
  return TRUE;
}

void destinationTerm(j_compress_ptr cinfo) {
  DestinationBridge *dest = reinterpret_cast<DestinationBridge *>(cinfo->dest);
  size_t n = kBufferSize - dest->pub.free_in_buffer;
  if (n > 0 && dest->io->write(dest->buffer, 1, static_cast<unsigned>(n), dest->handle) != n)
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

// ---- Decoding ---------------------------------------------------------------------

enum class PixelLayout { Grey, Bgr, CmykKept, CmykToRgb };

// Everything libjpeg touches between setjmp and longjmp: plain data only.
struct DecodeJob {
  jpeg_decompress_struct cinfo;
  ErrorBridge err;
  SourceBridge src;
  bool created;
  bool multiScan;
  bool refused;       // truncated, and the missing part too large to fill
  unsigned rowsRead;  // rows the decoder produced; the rest repeat the last one
  int flags;
  long memoryLimit;  // for libjpeg's memory manager; 0: none
  PixelLayout layout;
  KXBITMAP *dib;  // borrowed: the caller's guard owns it
};

// The setjmp frames: plain functions that own no C++ objects.
bool readHeaderPhase(DecodeJob *job, KestrixIO *io, void *handle) {
  j_decompress_ptr cinfo = &job->cinfo;
  cinfo->err = &job->err.pub;
  if (setjmp(job->err.jump)) return false;
  jpeg_create_decompress(cinfo);
  job->created = true;
  // libjpeg's own allocations (coefficient arrays, buffers) stay under the
  // memory limit: past it the memory manager fails instead of allocating.
  cinfo->mem->max_memory_to_use = job->memoryLimit;
  setupSource(cinfo, job->src, io, handle);
  jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(cinfo, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  job->multiScan = jpeg_has_multiple_scans(cinfo);
  return true;
}

bool prepareOutputPhase(DecodeJob *job, unsigned scaleDenom, bool pixels) {
  j_decompress_ptr cinfo = &job->cinfo;
  if (setjmp(job->err.jump)) return false;
  if (!(job->flags & JPEG_LOAD_ACCURATE_DCT)) {
    cinfo->dct_method = JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
  }
  cinfo->scale_num = 1;
  cinfo->scale_denom = scaleDenom;
  switch (job->layout) {
    case PixelLayout::Grey: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case PixelLayout::Bgr: cinfo->out_color_space = JCS_EXT_BGR; break;
    default: cinfo->out_color_space = JCS_CMYK; break;
  }
  if (pixels)
    jpeg_start_decompress(cinfo);
  else
    jpeg_calc_output_dimensions(cinfo);
  return true;
}

bool dataExhausted(const DecodeJob &job) { return job.err.dataLost; }

// A truncated file keeps the rows decoded from its data; rows the decoder can
// only invent from nothing are not worth gigabytes of memory for a file of a
// few bytes, so their size is bounded by the data actually read.
bool fillAffordable(const DecodeJob &job, uint64_t fillBytes) {
  const uint64_t floor = uint64_t(64) << 20;
  return fillBytes <= std::max<uint64_t>(floor, uint64_t(32) * job.src.consumed);
}

// Once the data is exhausted, decoding goes on only until the decoder's rows
// come wholly from missing blocks (all alike); the caller repeats the last row
// for the remainder instead of decoding it.
bool readPixelsPhase(DecodeJob *job) {
  j_decompress_ptr cinfo = &job->cinfo;
  if (setjmp(job->err.jump)) return false;
  KXBITMAP *dib = job->dib;
  const unsigned height = cinfo->output_height;
  const unsigned width = cinfo->output_width;
  const unsigned line = Kestrix_GetLine(dib), pitch = Kestrix_GetPitch(dib);
  for (unsigned y = 0; y < height && pitch > line; ++y)
    std::memset(Kestrix_GetScanLine(dib, static_cast<int>(y)) + line, 0, pitch - line);
#if JPEG_LIB_VERSION >= 70
  const unsigned band = static_cast<unsigned>(cinfo->max_v_samp_factor * cinfo->min_DCT_v_scaled_size);
#else
  const unsigned band = static_cast<unsigned>(cinfo->max_v_samp_factor * cinfo->min_DCT_scaled_size);
#endif
  // A multi-scan file is decoded whole by jpeg_start_decompress.
  bool bounded = job->multiScan;
  if (bounded && dataExhausted(*job) && !fillAffordable(*job, uint64_t(pitch) * height)) {
    job->refused = true;
    return true;
  }
  const bool direct = job->layout == PixelLayout::Grey || job->layout == PixelLayout::Bgr;
  JSAMPARRAY buffer = direct ? nullptr
                             : (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                           JPOOL_IMAGE, width * 4, 1);
  unsigned stopAt = height;
  while (cinfo->output_scanline < stopAt) {
    BYTE *dst = Kestrix_GetScanLine(dib, static_cast<int>(height - 1 - cinfo->output_scanline));
    if (direct) {
      JSAMPROW row = dst;
      jpeg_read_scanlines(cinfo, &row, 1);
    } else {
      jpeg_read_scanlines(cinfo, buffer, 1);
      // Adobe writes CMYK inverted; both paths undo that.
      const JSAMPLE *s = buffer[0];
      if (job->layout == PixelLayout::CmykKept) {
        for (unsigned i = 0; i < width * 4; ++i) dst[i] = static_cast<BYTE>(255 - s[i]);
      } else {
        for (unsigned x = 0; x < width; ++x, s += 4, dst += 3) {
          const unsigned k = s[3];
          dst[KX_RGBA_RED] = static_cast<BYTE>(s[0] * k / 255);
          dst[KX_RGBA_GREEN] = static_cast<BYTE>(s[1] * k / 255);
          dst[KX_RGBA_BLUE] = static_cast<BYTE>(s[2] * k / 255);
        }
      }
    }
    if (!bounded && dataExhausted(*job)) {
      bounded = true;
      // The band being output, the one whose decoding ran dry and the one
      // after it (upsampling context) may still hold data; past them every
      // block is empty.
      const uint64_t end = (uint64_t(cinfo->output_scanline) / band + 3) * band;
      stopAt = static_cast<unsigned>(std::min<uint64_t>(height, end));
      if (!fillAffordable(*job, uint64_t(pitch) * (height - stopAt))) {
        job->refused = true;
        return true;
      }
    }
  }
  job->rowsRead = cinfo->output_scanline;
  if (job->rowsRead == height) jpeg_finish_decompress(cinfo);
  return true;
}

struct DecodeJobDeleter {
  void operator()(DecodeJob *job) const {
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    delete job;
  }
};
using DecodeJobPtr = std::unique_ptr<DecodeJob, DecodeJobDeleter>;

DecodeJobPtr newDecodeJob(int flags) {
  DecodeJobPtr job(new DecodeJob);
  std::memset(&job->cinfo, 0, sizeof(job->cinfo));
  setupErrorBridge(job->err);
  job->created = false;
  job->multiScan = false;
  job->refused = false;
  job->rowsRead = 0;
  job->flags = flags;
  // A header-only load allocates no image: it is not limited.
  const uint64_t memory = (flags & LOAD_NOPIXELS) ? 0 : decodeLimit(KXLIMIT_MEMORY);
  job->memoryLimit = static_cast<long>(std::min<uint64_t>(memory, LONG_MAX));
  job->layout = PixelLayout::Bgr;
  job->dib = nullptr;
  return job;
}

[[noreturn]] void throwLibraryError(const ErrorBridge &err) {
  throw std::runtime_error(err.text[0] ? err.text : "JPEG library failure");
}

std::string truncationText(const DecodeJob &job) {
  return job.err.pub.jpeg_message_table[JWRN_JPEG_EOF];
}

// Whatever libjpeg makes of the fake end marker in a cut file (a marker table
// read as garbage, no image), the cause to report is the cut.
[[noreturn]] void throwDecodeError(const DecodeJob &job) {
  if (job.src.hitEnd) throw std::runtime_error(truncationText(job));
  throwLibraryError(job.err);
}

// ---- Metadata of the markers ------------------------------------------------------

void setTag(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, WORD id, WORD type,
            DWORD count, DWORD length, const void *value) {
  storeMetadataTagOrThrow(dib, model, key, id, type, count, length, value);
}

void setTextComment(KXBITMAP *dib, const char *key, const std::string &text) {
  const DWORD n = static_cast<DWORD>(text.size() + 1);
  setTag(dib, KXMD_COMMENTS, key, 0, KXDT_ASCII, n, n, text.c_str());
}

bool startsWith(const jpeg_saved_marker_ptr m, const char *prefix, size_t n) {
  return m->data_length >= n && std::memcmp(m->data, prefix, n) == 0;
}

// All segments must agree on the count and each sequence number 1..count occur
// exactly once; anything else leaves the bitmap without a profile.
void readIccProfile(KXBITMAP *dib, jpeg_saved_marker_ptr markers) {
  std::vector<jpeg_saved_marker_ptr> parts;
  int count = -1;
  for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 2 || m->data_length <= 13) continue;
    if (!startsWith(m, kIccSignature, 12)) continue;
    const int seq = m->data[12];
    const int total = m->data[13];
    if (count < 0) {
      count = total;
      parts.assign(static_cast<size_t>(count) + 1, nullptr);
    }
    if (total != count || seq < 1 || seq > count || parts[static_cast<size_t>(seq)]) return;
    parts[static_cast<size_t>(seq)] = m;
  }
  if (count <= 0) return;
  std::vector<BYTE> profile;
  for (int i = 1; i <= count; ++i) {
    jpeg_saved_marker_ptr m = parts[static_cast<size_t>(i)];
    if (!m) return;
    profile.insert(profile.end(), m->data + kIccHeaderSize, m->data + m->data_length);
  }
  if (!profile.empty()) Kestrix_CreateICCProfile(dib, profile.data(), static_cast<long>(profile.size()));
}

KXBITMAP *decodeImage(KestrixIO *io, void *handle, int flags);

void readJfxxThumbnail(KXBITMAP *dib, const jpeg_decompress_struct &cinfo,
                       jpeg_saved_marker_ptr m) {
  if (!cinfo.saw_JFIF_marker || cinfo.JFIF_minor_version < 2)
    Kestrix_OutputMessageProc(s_formatId, "Warning: non-standard JFXX segment");
  // Extension code 0x10: a JPEG-coded thumbnail. A thumbnail's own thumbnail
  // would be thrown away, so nesting stops at one level, whichever route
  // (JFXX or Exif) each level came by.
  if (m->data_length <= 5 || m->data[5] != 0x10 || ThumbnailLoadScope::active()) return;
  MemoryPtr mem(Kestrix_OpenMemory(m->data + 6, m->data_length - 6));
  if (!mem) return;
  KestrixIO memIO;
  setMemoryIO(&memIO);
  ThumbnailLoadScope scope;
  try {
    BitmapPtr thumb(decodeImage(&memIO, mem.get(), 0));
    Kestrix_SetThumbnail(dib, thumb.get());
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &e) {
    Kestrix_OutputMessageProc(s_formatId, "%s", e.what());
  }
}

// The Exif block's tags, the block itself, and the thumbnail it carries, which
// this codec decodes under the same limits as any image.
void readExifSegment(KXBITMAP *dib, const std::vector<BYTE> &block) {
  ExifExtras extras;
  readExifBlock(dib, block.data(), block.size(), &extras);
  const DWORD len = static_cast<DWORD>(block.size());
  setTag(dib, KXMD_EXIF_RAW, "ExifRaw", tagid::kJpegApp1Segment, KXDT_BYTE, len, len, block.data());
  if (!extras.warning.empty()) Kestrix_OutputMessageProc(s_formatId, "%s", extras.warning.c_str());
  if (!extras.thumbnailLength || ThumbnailLoadScope::active()) return;
  MemoryPtr mem(Kestrix_OpenMemory(const_cast<BYTE *>(block.data()) + extras.thumbnailOffset,
                                   static_cast<DWORD>(extras.thumbnailLength)));
  if (!mem) return;
  KestrixIO memIO;
  setMemoryIO(&memIO);
  ThumbnailLoadScope scope;
  try {
    BitmapPtr thumb(decodeImage(&memIO, mem.get(), 0));
    Kestrix_SetThumbnail(dib, thumb.get());
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &e) {
    Kestrix_OutputMessageProc(s_formatId, "%s", e.what());
  }
}

void readMarkers(KXBITMAP *dib, const jpeg_decompress_struct &cinfo) {
  // A large IPTC block comes as pieces in consecutive Photoshop segments, cut
  // anywhere by some writers: the pieces are joined and read as one block.
  std::vector<BYTE> iptc;
  bool inIptcRun = false;
  auto flushIptc = [&]() {
    if (!iptc.empty()) readIptcBlock(dib, iptc.data(), iptc.size());
    iptc.clear();
    inIptcRun = false;
  };
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    const BYTE *piece = nullptr;
    size_t pieceSize = 0;
    if (m->marker == JPEG_APP0 + 13 && photoshopIptcResource(m->data, m->data_length, &piece, &pieceSize)) {
      iptc.insert(iptc.end(), piece, piece + pieceSize);
      inIptcRun = true;
      continue;
    }
    if (inIptcRun) flushIptc();
    const DWORD len = m->data_length;
    if (m->marker == JPEG_APP0) {
      if (startsWith(m, "JFXX", 5)) readJfxxThumbnail(dib, cinfo, m);
    } else if (m->marker == JPEG_APP0 + 1 && startsWith(m, kExifHeader, sizeof kExifHeader)) {
      // A block too large for one segment continues in the APP1 segments right after it,
      // each repeating the Exif header.
      std::vector<BYTE> block(m->data, m->data + len);
      while (m->next && m->next->marker == JPEG_APP0 + 1 &&
             startsWith(m->next, kExifHeader, sizeof kExifHeader)) {
        m = m->next;
        block.insert(block.end(), m->data + sizeof kExifHeader, m->data + m->data_length);
      }
      readExifSegment(dib, block);
    } else if (m->marker == JPEG_APP0 + 1) {
      readExifBlock(dib, m->data, len);
      if (len > kXmpHeaderSize && startsWith(m, kXmpJpegNamespace, kXmpHeaderSize - 1) &&
          !storeXmpPacket(dib, reinterpret_cast<const char *>(m->data + kXmpHeaderSize),
                          len - kXmpHeaderSize, tagid::kJpegApp1Segment))
        throw std::bad_alloc();
    } else if (m->marker == JPEG_APP0 + 13) {
      readIptcBlock(dib, m->data, len);
    } else if (m->marker == JPEG_COM) {
      std::string text(reinterpret_cast<const char *>(m->data), len);
      setTag(dib, KXMD_COMMENTS, "Comment", tagid::kJpegComment, KXDT_ASCII, len + 1, len + 1,
             text.c_str());
    }
  }
  flushIptc();
  readIccProfile(dib, cinfo.marker_list);
}

// The pixels now stand upright: the tag and the raw block both say so, or a
// saved copy would be turned a second time by every viewer.
void markUpright(KXBITMAP *dib) {
  const WORD upright = 1;
  KXTAG *tag = nullptr;
  if (Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib, "Orientation", &tag) && tag) {
    const BYTE *value = static_cast<const BYTE *>(Kestrix_GetTagValue(tag));
    std::vector<BYTE> values(value, value + Kestrix_GetTagLength(tag));
    std::memcpy(values.data(), &upright, sizeof upright);
    if (!Kestrix_SetTagValue(tag, values.data())) throw std::bad_alloc();
  }
  KXTAG *raw = nullptr;
  if (Kestrix_GetMetadata(KXMD_EXIF_RAW, dib, "ExifRaw", &raw) && raw && Kestrix_GetTagValue(raw)) {
    const BYTE *value = static_cast<const BYTE *>(Kestrix_GetTagValue(raw));
    std::vector<BYTE> block(value, value + Kestrix_GetTagLength(raw));
    if (setExifOrientation(block.data(), block.size(), upright))
      setTag(dib, KXMD_EXIF_RAW, "ExifRaw", tagid::kJpegApp1Segment, KXDT_BYTE,
             static_cast<DWORD>(block.size()), static_cast<DWORD>(block.size()), block.data());
  }
}

// Answers the bitmap to keep: dib itself, or a rotated copy (dib then released
// by the caller).
KXBITMAP *applyExifOrientation(KXBITMAP *dib) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(KXMD_EXIF_MAIN, dib, "Orientation", &tag) || !tag) return dib;
  // Only a SHORT is an orientation; another type's first bytes mean nothing here.
  if (Kestrix_GetTagID(tag) != tagid::kOrientation || Kestrix_GetTagType(tag) != KXDT_SHORT ||
      Kestrix_GetTagCount(tag) < 1 || Kestrix_GetTagLength(tag) < 2 || !Kestrix_GetTagValue(tag))
    return dib;
  WORD v;
  std::memcpy(&v, Kestrix_GetTagValue(tag), sizeof(v));
  double angle = 0;  // degrees counter-clockwise
  bool flipH = false, flipV = false;
  switch (v) {
    case 2: flipH = true; break;
    case 3: angle = 180; break;
    case 4: flipV = true; break;
    case 5: angle = 90; flipV = true; break;
    case 6: angle = -90; break;
    case 7: angle = -90; flipV = true; break;
    case 8: angle = 90; break;
    default: return dib;
  }
  KXBITMAP *result = dib;
  if (angle != 0) {
    result = Kestrix_Rotate(dib, angle, nullptr);
    if (!result) throw std::runtime_error(KX_MSG_DIB_ALLOCATION);
    BitmapPtr guard(result);
    // The rotation keeps the metadata but not the thumbnail, and a quarter turn
    // swaps which axis each resolution belongs to.
    if (KXBITMAP *thumb = Kestrix_GetThumbnail(dib))
      if (!Kestrix_SetThumbnail(result, thumb)) throw std::bad_alloc();
    if (angle == 90 || angle == -90) {
      Kestrix_SetDotsPerMeterX(result, Kestrix_GetDotsPerMeterY(dib));
      Kestrix_SetDotsPerMeterY(result, Kestrix_GetDotsPerMeterX(dib));
    }
    guard.release();
  }
  if (flipH) Kestrix_FlipHorizontal(result);
  if (flipV) Kestrix_FlipVertical(result);
  markUpright(result);
  return result;
}

unsigned scaleDenominator(int flags, unsigned width, unsigned height) {
  const int hint = flags >> 16;
  if (hint <= 0) return 1;
  const double r = static_cast<double>(std::max(width, height)) / hint;
  if (r >= 8) return 8;
  if (r >= 4) return 4;
  if (r >= 2) return 2;
  return 1;
}

// Checked before jpeg_start_decompress, which for a multi-scan file allocates
// the coefficients of the whole frame before a row is decoded: the frame
// against the pixel limit, those coefficients against the memory limit.
void checkFrameLimits(const jpeg_decompress_struct &cinfo, bool multiScan) {
  checkDecodeLimits(cinfo.image_width, cinfo.image_height);
  if (!multiScan) return;
  uint64_t coefficients = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info &comp = cinfo.comp_info[c];
    coefficients += uint64_t(comp.width_in_blocks) * comp.height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
  }
  checkDecodeMemory(coefficients);
}

KXBITMAP *decodeImage(KestrixIO *io, void *handle, int flags) {
  DecodeJobPtr job = newDecodeJob(flags);
  const bool pixels = !(flags & LOAD_NOPIXELS);
  if (!readHeaderPhase(job.get(), io, handle)) throwDecodeError(*job);

  jpeg_decompress_struct &cinfo = job->cinfo;
  // Only 1, 3 and 4 (CMYK/YCCK) components map to a bitmap depth; more would
  // give depths of 40 bits and beyond and overflow the rows.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: job->layout = PixelLayout::Grey; break;
    case JCS_YCbCr:
    case JCS_RGB: job->layout = PixelLayout::Bgr; break;
    case JCS_CMYK:
    case JCS_YCCK:
      job->layout = (flags & JPEG_LOAD_KEEP_CMYK) ? PixelLayout::CmykKept : PixelLayout::CmykToRgb;
      break;
    default:
      throw std::runtime_error("Unsupported JPEG colour layout: " +
                               std::to_string(cinfo.num_components) + " components");
  }
  const unsigned denom = scaleDenominator(flags, cinfo.image_width, cinfo.image_height);
  if (pixels) checkFrameLimits(cinfo, job->multiScan);
  if (!prepareOutputPhase(job.get(), denom, pixels)) throwDecodeError(*job);

  const int bpp = job->layout == PixelLayout::Grey ? 8 : job->layout == PixelLayout::CmykKept ? 32 : 24;
  if (pixels) {
    checkDecodeMemory(((uint64_t(cinfo.output_width) * unsigned(bpp) / 8 + 3) & ~uint64_t(3)) *
                      cinfo.output_height);
  }
  // Every row is written by the decoder (padding by readPixelsPhase), so the
  // block is not zeroed first.
  BitmapPtr dib(allocateBitmap(!pixels, KXT_BITMAP, static_cast<int>(cinfo.output_width),
                               static_cast<int>(cinfo.output_height), bpp, 0xFF0000, 0x00FF00,
                               0x0000FF, false));
  if (!dib) throw std::runtime_error(KX_MSG_DIB_ALLOCATION);
  if (job->layout == PixelLayout::CmykKept)
    Kestrix_GetICCProfile(dib.get())->flags |= KXICC_COLOR_IS_CMYK;
  if (bpp == 8) {
    RGBQUAD *pal = Kestrix_GetPalette(dib.get());
    for (int i = 0; i < 256; ++i) {
      pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i);
      pal[i].rgbReserved = 0;
    }
  }
  if (denom != 1) {
    setTextComment(dib.get(), "OriginalJPEGWidth", std::to_string(cinfo.image_width));
    setTextComment(dib.get(), "OriginalJPEGHeight", std::to_string(cinfo.image_height));
  }
  // JFIF density: unit 1 dots per inch, 2 dots per centimetre.
  if (cinfo.density_unit == 1) {
    Kestrix_SetDotsPerMeterX(dib.get(), static_cast<unsigned>(cinfo.X_density / 0.0254 + 0.5));
    Kestrix_SetDotsPerMeterY(dib.get(), static_cast<unsigned>(cinfo.Y_density / 0.0254 + 0.5));
  } else if (cinfo.density_unit == 2) {
    Kestrix_SetDotsPerMeterX(dib.get(), cinfo.X_density * 100u);
    Kestrix_SetDotsPerMeterY(dib.get(), cinfo.Y_density * 100u);
  }
  readMarkers(dib.get(), cinfo);

  if (pixels) {
    job->dib = dib.get();
    if (!readPixelsPhase(job.get())) throwDecodeError(*job);
    if (job->refused) throw std::runtime_error(truncationText(*job));
    const unsigned height = Kestrix_GetHeight(dib.get());
    if (job->rowsRead < height) {
      const BYTE *last = Kestrix_GetScanLine(dib.get(), static_cast<int>(height - job->rowsRead));
      for (unsigned y = job->rowsRead; y < height; ++y)
        std::memcpy(Kestrix_GetScanLine(dib.get(), static_cast<int>(height - 1 - y)), last,
                    Kestrix_GetPitch(dib.get()));
    }
    if (flags & JPEG_LOAD_EXIF_ROTATE) {
      KXBITMAP *turned = applyExifOrientation(dib.get());
      if (turned != dib.get()) dib.reset(turned);
    }
  }
  // The cut, not its follow-ups in the scan data, is what the caller hears of.
  if (pixels && dataExhausted(*job))
    Kestrix_OutputMessageProc(s_formatId, "%s", truncationText(*job).c_str());
  else
    reportWarning(job->err);
  return dib.release();
}

// ---- Encoding -----------------------------------------------------------------------

struct Segment {
  int marker;
  std::vector<BYTE> data;
};

struct EncodeJob {
  jpeg_compress_struct cinfo;
  ErrorBridge err;
  DestinationBridge dest;
  bool created;
};

struct EncodeSettings {
  int components;
  int quality;
  int luma_h, luma_v;  // 0: library defaults
  bool progressive, optimize, bare, jfxx;
  UINT16 xDensity, yDensity;
};

bool startCompressPhase(EncodeJob *job, KestrixIO *io, void *handle, unsigned width,
                        unsigned height, const EncodeSettings *s) {
  j_compress_ptr cinfo = &job->cinfo;
  cinfo->err = &job->err.pub;
  if (setjmp(job->err.jump)) return false;
  jpeg_create_compress(cinfo);
  job->created = true;
  job->dest.pub.init_destination = destinationInit;
  job->dest.pub.empty_output_buffer = destinationEmpty;
  job->dest.pub.term_destination = destinationTerm;
  job->dest.io = io;
  job->dest.handle = handle;
  cinfo->dest = &job->dest.pub;
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = s->components;
  cinfo->in_color_space = s->components == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(cinfo);
  if (s->progressive) jpeg_simple_progression(cinfo);
  if (s->optimize) cinfo->optimize_coding = TRUE;
  cinfo->density_unit = 1;
  cinfo->X_density = s->xDensity;
  cinfo->Y_density = s->yDensity;
  if (s->jfxx) cinfo->JFIF_minor_version = 2;
  if (s->bare) {
    cinfo->write_JFIF_header = FALSE;
    cinfo->write_Adobe_marker = FALSE;
  }
  if (s->components == 3 && s->luma_h) {
    cinfo->comp_info[0].h_samp_factor = s->luma_h;
    cinfo->comp_info[0].v_samp_factor = s->luma_v;
    for (int c = 1; c < 3; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
  }
  jpeg_set_quality(cinfo, s->quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  return true;
}

bool writeMarkersPhase(EncodeJob *job, const Segment *segments, size_t count) {
  if (setjmp(job->err.jump)) return false;
  for (size_t i = 0; i < count; ++i)
    jpeg_write_marker(&job->cinfo, segments[i].marker, segments[i].data.data(),
                      static_cast<unsigned>(segments[i].data.size()));
  return true;
}

enum class RowSource { Bgr, Palette, MinIsBlack, MinIsWhite };

bool writeRowsPhase(EncodeJob *job, KXBITMAP *dib, RowSource source, BYTE *row) {
  j_compress_ptr cinfo = &job->cinfo;
  if (setjmp(job->err.jump)) return false;
  const unsigned width = cinfo->image_width;
  RGBQUAD *pal = Kestrix_GetPalette(dib);
  for (int y = static_cast<int>(cinfo->image_height) - 1; y >= 0; --y) {
    BYTE *line = Kestrix_GetScanLine(dib, y);
    JSAMPROW out = row;
    switch (source) {
      case RowSource::Bgr: out = line; break;  // libjpeg takes blue-green-red directly
      case RowSource::MinIsBlack: out = line; break;
      case RowSource::MinIsWhite:
        for (unsigned x = 0; x < width; ++x) row[x] = static_cast<BYTE>(255 - line[x]);
        break;
      case RowSource::Palette:
        Kestrix_ConvertLine8To24(row, line, static_cast<int>(width), pal);
        break;
    }
    jpeg_write_scanlines(cinfo, &out, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

struct EncodeJobDeleter {
  void operator()(EncodeJob *job) const {
    if (job->created) jpeg_destroy_compress(&job->cinfo);
    delete job;
  }
};
using EncodeJobPtr = std::unique_ptr<EncodeJob, EncodeJobDeleter>;

int qualityOf(int flags) {
  if (flags & JPEG_SAVE_QUALITY_10) return 10;
  if (flags & JPEG_SAVE_QUALITY_25) return 25;
  if (flags & JPEG_SAVE_QUALITY_50) return 50;
  if (flags & JPEG_SAVE_QUALITY_75) return 75;
  if (flags & JPEG_SAVE_QUALITY_100) return 100;
  const int q = flags & JPEG_SAVE_QUALITY_MASK;
  return q == 0 ? 75 : q;
}

UINT16 densityOf(unsigned dotsPerMetre) {
  const double dpi = dotsPerMetre * 0.0254 + 0.5;
  return static_cast<UINT16>(std::min(dpi, 65535.0));
}

const void *tagValue(KXBITMAP *dib, KESTRIX_MDMODEL model, const char *key, DWORD *length) {
  KXTAG *tag = nullptr;
  if (!Kestrix_GetMetadata(model, dib, key, &tag) || !tag) return nullptr;
  *length = Kestrix_GetTagLength(tag);
  return Kestrix_GetTagValue(tag);
}

void addSegment(std::vector<Segment> &out, int marker, const BYTE *head, size_t headLen,
                const BYTE *body, size_t bodyLen) {
  Segment s{marker, {}};
  s.data.reserve(headLen + bodyLen);
  s.data.insert(s.data.end(), head, head + headLen);
  s.data.insert(s.data.end(), body, body + bodyLen);
  out.push_back(std::move(s));
}

// Cuts a block into segments of at most chunk bytes, each after the same header.
void addChunked(std::vector<Segment> &out, int marker, const BYTE *head, size_t headLen,
                const BYTE *data, size_t size, size_t chunk) {
  for (size_t at = 0; at < size; at += chunk)
    addSegment(out, marker, head, headLen, data + at, std::min(chunk, size - at));
}

bool encodeImage(KestrixIO *io, void *handle, KXBITMAP *dib, int flags);

void addThumbnail(std::vector<Segment> &out, KXBITMAP *thumb) {
  const unsigned bpp = Kestrix_GetBPP(thumb);
  if (Kestrix_GetImageType(thumb) != KXT_BITMAP || (bpp != 8 && bpp != 24)) {
    Kestrix_OutputMessageProc(s_formatId,
                              "Warning: attached thumbnail cannot be written to output file "
                              "(invalid format) - Thumbnail saving aborted");
    return;
  }
  MemoryPtr mem(Kestrix_OpenMemory(nullptr, 0));
  if (!mem) throw std::bad_alloc();
  KestrixIO memIO;
  setMemoryIO(&memIO);
  if (!encodeImage(&memIO, mem.get(), thumb, JPEG_SAVE_BARE)) return;
  BYTE *data = nullptr;
  DWORD size = 0;
  Kestrix_AcquireMemory(mem.get(), &data, &size);
  if (size > kJfxxThumbnailMax) {
    Kestrix_OutputMessageProc(s_formatId,
                              "Warning: attached thumbnail is %d bytes larger than maximum "
                              "supported size - Thumbnail saving aborted",
                              static_cast<int>(size - kJfxxThumbnailMax));
    return;
  }
  static const BYTE head[6] = {'J', 'F', 'X', 'X', 0, 0x10};
  addSegment(out, JPEG_APP0, head, sizeof(head), data, size);
}

std::vector<Segment> metadataSegments(KXBITMAP *dib) {
  std::vector<Segment> out;
  if (KXBITMAP *thumb = Kestrix_GetThumbnail(dib)) addThumbnail(out, thumb);

  DWORD len = 0;
  if (const void *v = tagValue(dib, KXMD_COMMENTS, "Comment", &len)) {
    const char *text = static_cast<const char *>(v);
    // The text only: the NUL the tag carries is not part of the comment.
    const size_t n = strnlen(text, len);
    addChunked(out, JPEG_COM, nullptr, 0, reinterpret_cast<const BYTE *>(text), n, kCommentChunk);
  }

  KXICCPROFILE *icc = Kestrix_GetICCProfile(dib);
  if (icc->size && icc->data) {
    const size_t total = (icc->size + kIccChunk - 1) / kIccChunk;
    // The sequence number is one byte: a larger profile cannot be represented.
    if (total <= 255) {
      const BYTE *data = static_cast<const BYTE *>(icc->data);
      for (size_t i = 0; i < total; ++i) {
        BYTE head[kIccHeaderSize];
        std::memcpy(head, kIccSignature, 12);
        head[12] = static_cast<BYTE>(i + 1);
        head[13] = static_cast<BYTE>(total);
        const size_t at = i * kIccChunk;
        addSegment(out, JPEG_APP0 + 2, head, sizeof(head), data + at,
                   std::min<size_t>(kIccChunk, icc->size - at));
      }
    }
  }

  BYTE *iptc = nullptr;
  DWORD iptcLength = 0;
  if (writeIptcBlock(dib, &iptc, &iptcLength)) {
    std::unique_ptr<BYTE, decltype(&std::free)> owned(iptc, &std::free);
    DWORD at = 0;
    for (DWORD end : iptcPieceEnds(iptc, iptcLength)) {
      out.push_back({JPEG_APP0 + 13, photoshopIptcSegment(iptc + at, end - at)});
      at = end;
    }
  }

  // Most readers take an Exif block or an XMP packet from one segment only: a
  // piece of one would be junk, so a block too large is left out, with a warning.
  if (const void *v = tagValue(dib, KXMD_XMP, kXmpPacketKey, &len)) {
    const BYTE *xmp = static_cast<const BYTE *>(v);
    const size_t n = strnlen(reinterpret_cast<const char *>(xmp), len);
    if (kXmpHeaderSize + n <= kSegmentPayloadMax)
      addSegment(out, JPEG_APP0 + 1, reinterpret_cast<const BYTE *>(kXmpJpegNamespace),
                 kXmpHeaderSize, xmp, n);
    else
      Kestrix_OutputMessageProc(s_formatId, "Warning: XMP packet of %d bytes is too large for "
                                "one segment - XMP saving aborted", static_cast<int>(n));
  }

  if (const void *v = tagValue(dib, KXMD_EXIF_RAW, "ExifRaw", &len)) {
    const BYTE *raw = static_cast<const BYTE *>(v);
    if (len >= 6 && std::memcmp(raw, "Exif\0\0", 6) == 0) {
      if (len <= kSegmentPayloadMax)
        addSegment(out, JPEG_APP0 + 1, nullptr, 0, raw, len);
      else
        Kestrix_OutputMessageProc(s_formatId, "Warning: Exif block of %d bytes is too large for "
                                  "one segment - Exif saving aborted", static_cast<int>(len));
    }
  }
  return out;
}

bool encodeImage(KestrixIO *io, void *handle, KXBITMAP *dib, int flags) {
  const unsigned bpp = Kestrix_GetBPP(dib);
  const KESTRIX_COLOR_TYPE color = Kestrix_GetColorType(dib);
  RowSource source;
  if (Kestrix_GetImageType(dib) == KXT_BITMAP && bpp == 24) {
    source = RowSource::Bgr;
  } else if (Kestrix_GetImageType(dib) == KXT_BITMAP && bpp == 8 &&
             (color == KXC_MINISBLACK || color == KXC_MINISWHITE || color == KXC_PALETTE)) {
    source = color == KXC_PALETTE ? RowSource::Palette
             : color == KXC_MINISBLACK ? RowSource::MinIsBlack : RowSource::MinIsWhite;
  } else {
    throw std::runtime_error("only 24-bit highcolor or 8-bit greyscale/palette bitmaps can be saved as JPEG");
  }

  EncodeSettings s{};
  s.components = (source == RowSource::Bgr || source == RowSource::Palette) ? 3 : 1;
  s.quality = qualityOf(flags);
  if (flags & JPEG_SAVE_CHROMA_411) { s.luma_h = 4; s.luma_v = 1; }
  else if (flags & JPEG_SAVE_CHROMA_420) { s.luma_h = 2; s.luma_v = 2; }
  else if (flags & JPEG_SAVE_CHROMA_422) { s.luma_h = 2; s.luma_v = 1; }
  else if (flags & JPEG_SAVE_CHROMA_444) { s.luma_h = 1; s.luma_v = 1; }
  s.progressive = flags & JPEG_SAVE_PROGRESSIVE;
  s.optimize = flags & JPEG_SAVE_OPTIMIZE_HUFFMAN;
  s.bare = flags & JPEG_SAVE_BARE;
  s.jfxx = Kestrix_GetThumbnail(dib) != nullptr;
  s.xDensity = densityOf(Kestrix_GetDotsPerMeterX(dib));
  s.yDensity = densityOf(Kestrix_GetDotsPerMeterY(dib));

  const std::vector<Segment> segments = s.bare ? std::vector<Segment>() : metadataSegments(dib);
  std::vector<BYTE> row(static_cast<size_t>(Kestrix_GetWidth(dib)) * 3);

  EncodeJobPtr job(new EncodeJob);
  std::memset(&job->cinfo, 0, sizeof(job->cinfo));
  setupErrorBridge(job->err);
  job->created = false;
  if (!startCompressPhase(job.get(), io, handle, Kestrix_GetWidth(dib), Kestrix_GetHeight(dib), &s) ||
      !writeMarkersPhase(job.get(), segments.data(), segments.size()) ||
      !writeRowsPhase(job.get(), dib, source, row.data()))
    throwLibraryError(job->err);
  reportWarning(job->err);
  return true;
}

// ---- Slots ------------------------------------------------------------------------------

KXBITMAP *Load(KestrixIO *io, void *handle, int, int flags, void *) {
  if (!handle || !io) return nullptr;
  return reportingFailures(s_formatId, static_cast<KXBITMAP *>(nullptr), KX_MSG_DIB_ALLOCATION,
                           [&] { return decodeImage(io, handle, flags); });
}

BOOL Save(KestrixIO *io, KXBITMAP *dib, void *handle, int, int flags, void *) {
  if (!dib || !handle || !io) return FALSE;
  return reportingFailures(s_formatId, BOOL(FALSE), "Memory allocation failed",
                           [&] { return encodeImage(io, handle, dib, flags) ? TRUE : FALSE; });
}

BOOL Validate(KestrixIO *io, void *handle) {
  BYTE sig[2] = {0, 0};
  if (io->read(sig, 1, 2, handle) != 2) return FALSE;
  return sig[0] == 0xFF && sig[1] == 0xD8;
}

BOOL SupportsExportBPP(int bpp) { return bpp == 8 || bpp == 24; }
BOOL SupportsExportType(KESTRIX_TYPE type) { return type == KXT_BITMAP; }
BOOL SupportsICCProfiles() { return TRUE; }
BOOL SupportsNoPixels() { return TRUE; }

}  // namespace

#endif  // KX_HAVE_JPEG

namespace {
constexpr CodecIdentity kIdentity = {
    "JPEG", "JPEG - JFIF Compliant", "jpg,jif,jpeg,jpe", true, "^\xFF\xD8\xFF", "image/jpeg", true};
}  // namespace

void PluginJPEG_Init(Plugin *plugin, int format_id) {
  fillIdentity<kIdentity>(plugin);
#if KX_HAVE_JPEG
  s_formatId = format_id;
  plugin->load = Load;
  plugin->save = Save;
  plugin->validate = Validate;
  plugin->supportsExportBPP = SupportsExportBPP;
  plugin->supportsExportType = SupportsExportType;
  plugin->supportsICCProfiles = SupportsICCProfiles;
  plugin->supportsNoPixels = SupportsNoPixels;
#else
  (void)format_id;
#endif
}
