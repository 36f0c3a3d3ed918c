// Lossless JPEG rotation, flipping and cropping on the DCT coefficients, through
// the TurboJPEG transformer (the same coefficient-transform code as jpegtran).
// Every marker of the source is copied; source and destination may be one file.
#include "Kestrix.h"

#include "core/Bitmap.h"
#include "io/SaveTarget.h"

#if KX_HAVE_JPEG
#include <turbojpeg.h>
#endif

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Reads a whole JPEG into memory, lets TurboJPEG rearrange its coefficients, and writes the result
// through a save target. Rotation, flipping and cropping all go through one worker, and a crop
// reaches it as text that is parsed again there. The source is closed before the destination is
// opened, which allows both to be the same path. Owning pointers release files, handles and
// library buffers on early returns and exceptions; the exported functions catch what is thrown.
// Without JPEG support the worker only reports that and fails.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

#if KX_HAVE_JPEG
struct TjCloser {
  void operator()(void *h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjCloser>;

// The output buffer is allocated by TurboJPEG, so it has to go back through tjFree and not through
// free or delete.
struct TjBufferFree {
  void operator()(unsigned char *b) const { tjFree(b); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferFree>;

struct CropRegion {
  bool set = false;
  unsigned width = 0, height = 0, x = 0, y = 0;
};

// Needs at least one digit and accepts no sign or space. It leaves p on the first character after
// the number, where parseCrop checks the separator.
bool readDecimal(const char *&p, unsigned *out) {
  if (*p < '0' || *p > '9') return false;
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<unsigned>(*p++ - '0');
    if (v > 0xFFFFFFFFul) return false;
  }
  *out = static_cast<unsigned>(v);
  return true;
}

// "WxH+X+Y": the only form the crop entry writes.
bool parseCrop(const char *text, CropRegion *crop) {
  const char *p = text;
  // A negative offset is caught here: "10x10+-3+0" fails because a digit must follow the plus
  // sign. On failure some fields may be filled, but set stays false.
  if (!readDecimal(p, &crop->width) || (*p != 'x' && *p != 'X')) return false;
  ++p;
  if (!readDecimal(p, &crop->height) || *p++ != '+') return false;
  if (!readDecimal(p, &crop->x) || *p++ != '+') return false;
  if (!readDecimal(p, &crop->y) || *p != '\0') return false;
  crop->set = true;
  return true;
}

bool readWholeFile(const char *path, std::vector<unsigned char> *out) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return false;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f.get())) > 0) out->insert(out->end(), chunk, chunk + n);
  // A zero-length read means either end of file or an error, and only ferror tells them apart. An
  // empty file counts as read.
  return !std::ferror(f.get());
}

void reportLibraryError(void *handle) {
  std::string text = tjGetErrorStr2(handle);
  // Drop the transformer's function-name prefix; keep the library's text.
  const std::string prefix = "tjTransform(): ";
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  if (text.find("not perfect") != std::string::npos) text = "Transformation is not perfect";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  Kestrix_OutputMessageProc(KXF_JPEG, "%s", text.c_str());
}

BOOL transformFile(const char *src, const char *dst, int operation, bool perfect,
                   const char *cropText) {
  if (!src || !dst) return FALSE;
  if (Kestrix_GetFileType(src, 0) != KXF_JPEG) {
    Kestrix_OutputMessageProc(KXF_JPEG, "Invalid magic number");
    return FALSE;
  }
  CropRegion crop;
  if (cropText && !parseCrop(cropText, &crop)) {
    Kestrix_OutputMessageProc(KXF_JPEG, "Bogus crop argument %s", cropText);
    return FALSE;
  }
  std::vector<unsigned char> input;
  if (!readWholeFile(src, &input)) {
    Kestrix_OutputMessageProc(KXF_JPEG, "Cannot open %s for reading", src);
    return FALSE;
  }
  TjPtr tj(tjInitTransform());
  if (!tj) throw std::bad_alloc();

  tjtransform xform;
  std::memset(&xform, 0, sizeof(xform));
  // The number is handed to TurboJPEG untranslated, so the KXJT values must match its TJXOP
  // values. Anything out of range turns into no operation.
  xform.op = (operation >= KXJT_NONE && operation <= KXJT_ROTATE_270) ? operation : KXJT_NONE;
  // Trimming drops partial blocks at an edge that cannot be moved losslessly. With the perfect
  // option such an image makes the transform fail instead.
  xform.options = TJXOPT_TRIM | (perfect ? TJXOPT_PERFECT : 0);
  if (crop.set) {
    // A zero-sized crop means "whole image" to the transformer: refuse it as
    // the coefficient cropper does.
    if (crop.width == 0 || crop.height == 0) {
      Kestrix_OutputMessageProc(KXF_JPEG, "Invalid crop request");
      return FALSE;
    }
    // The transformer wants the offsets on an MCU boundary; the coefficient
    // cropper moves them down to one and widens the region to keep its far edge.
    int width, height, subsamp, colorspace;
    if (tjDecompressHeader3(tj.get(), input.data(), static_cast<unsigned long>(input.size()),
                            &width, &height, &subsamp, &colorspace) != 0) {
      reportLibraryError(tj.get());
      return FALSE;
    }
    // Must come before the table lookups below, which use subsamp as an index.
    if (subsamp < 0 || subsamp >= TJ_NUMSAMP) {
      Kestrix_OutputMessageProc(KXF_JPEG, "Cannot crop a JPEG with this chroma sampling");
      return FALSE;
    }
    const unsigned mcuW = static_cast<unsigned>(tjMCUWidth[subsamp]);
    const unsigned mcuH = static_cast<unsigned>(tjMCUHeight[subsamp]);
    // The order matters: once x is known to be below the width, width - x cannot wrap. For width
    // 100, x = 90 and a crop width of 20, 20 > 10 is refused.
    if (crop.x >= static_cast<unsigned>(width) || crop.y >= static_cast<unsigned>(height) ||
        crop.width > static_cast<unsigned>(width) - crop.x ||
        crop.height > static_cast<unsigned>(height) - crop.y) {
      Kestrix_OutputMessageProc(KXF_JPEG, "Invalid crop request");
      return FALSE;
    }
    // With 16-pixel MCUs, x = 20 and width 30 become x = 16 and width 34, so the right edge stays
    // at 50.
    xform.r.x = static_cast<int>(crop.x - crop.x % mcuW);
    xform.r.y = static_cast<int>(crop.y - crop.y % mcuH);
    xform.r.w = static_cast<int>(crop.width + crop.x % mcuW);
    xform.r.h = static_cast<int>(crop.height + crop.y % mcuH);
    xform.options |= TJXOPT_CROP;
  }

  unsigned char *out = nullptr;
  unsigned long outSize = 0;
  if (tjTransform(tj.get(), input.data(), static_cast<unsigned long>(input.size()), 1, &out,
                  &outSize, &xform, 0) != 0) {
    // A failed transform may still have allocated output, so the buffer is given an owner here
    // too.
    TjBuffer guard(out);
    reportLibraryError(tj.get());
    return FALSE;
  }
  TjBuffer result(out);
  // The source is read and closed by now. The result goes to a temporary file
  // that replaces the destination only once written whole: a full disk while
  // writing over the source must not destroy it.
  SaveTarget target = openSaveTarget(dst);
  if (!target.file) {
    Kestrix_OutputMessageProc(KXF_JPEG, "Cannot open %s for writing", dst);
    return FALSE;
  }
  const bool written = std::fwrite(result.get(), 1, outSize, target.file) == outSize;
  // Called after a short write as well, with written telling it whether the file is complete.
  switch (finishSaveTarget(target, written)) {
    case SaveOutcome::Saved: break;
    case SaveOutcome::ReplaceFailed:
      Kestrix_OutputMessageProc(KXF_JPEG, "Cannot open %s for writing", dst);
      return FALSE;
    case SaveOutcome::WriteFailed:
    case SaveOutcome::Abandoned:
      Kestrix_OutputMessageProc(KXF_JPEG, "Cannot write %s", dst);
      return FALSE;
  }
  return TRUE;
}

#else

// Same signature as the real worker, so the exported functions compile unchanged without the
// library.
BOOL transformFile(const char *, const char *, int, bool, const char *) {
  Kestrix_OutputMessageProc(KXF_JPEG, "JPEG support is not built");
  return FALSE;
}

#endif  // KX_HAVE_JPEG

}  // namespace

extern "C" {

BOOL Kestrix_JPEGTransform(const char *src_file, const char *dst_file,
                           KESTRIX_JPEG_OPERATION operation, BOOL perfect) {
  try {
    // Only the value 1 asks for a perfect transform; other non-zero values do not.
    return transformFile(src_file, dst_file, operation, perfect == 1, nullptr);
  }
  KX_CATCH_ALL(FALSE)
}

BOOL Kestrix_JPEGCrop(const char *src_file, const char *dst_file, int left, int top, int right,
                      int bottom) {
  try {
    // The corners may come in either order: left 50, right 20, top 0 and bottom 40 give
    // "30x40+20+0".
    const long x = std::min(left, right), y = std::min(top, bottom);
    const long w = static_cast<long>(std::max(left, right)) - x;
    const long h = static_cast<long>(std::max(top, bottom)) - y;
    // Four 64-bit values of up to 20 characters, three separators and the terminator take 84 bytes
    // at most.
    char text[96];
    std::snprintf(text, sizeof(text), "%ldx%ld+%ld+%ld", w, h, x, y);
    return transformFile(src_file, dst_file, KXJT_NONE, false, text);
  }
  KX_CATCH_ALL(FALSE)
}

BOOL Kestrix_JPEGTransformU(const wchar_t *, const wchar_t *, KESTRIX_JPEG_OPERATION, BOOL) {
  return FALSE;
}

BOOL Kestrix_JPEGCropU(const wchar_t *, const wchar_t *, int, int, int, int) { return FALSE; }

}  // extern "C"
