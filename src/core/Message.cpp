// Version and notice queries, and the message channel with its own small
// formatter (%d %i %o %x %s %%, no widths).
#include "core/Bitmap.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

// Atomic: a callback may be installed while other threads report.
std::atomic<KestrixMessageCallback> s_plainCallback{nullptr};
std::atomic<KestrixMessageCallbackStdCall> s_secondCallback{nullptr};

constexpr size_t kMessageSize = 512;

// Appends to a fixed buffer, silently cutting at its last byte.
struct MessageBuffer {
  char text[kMessageSize] = {};
  size_t length = 0;
  void put(char c) {
    if (length + 1 < kMessageSize) text[length++] = c;
  }
  void put(const char *s) {
    while (*s) put(*s++);
  }
  void number(int32_t value, unsigned base) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The magnitude is taken in 64 bits so INT_MIN prints correctly.
    int64_t v = value;
    if (v < 0) {
      put('-');
      v = -v;
    }
    char tmp[40];
    int n = 0;
    do {
      tmp[n++] = digits[v % base];
      v /= base;
    } while (v);
    while (n) put(tmp[--n]);
  }
};

}  // namespace

static_assert(KESTRIX_MAJOR_VERSION == KX_VERSION_MAJOR && KESTRIX_MINOR_VERSION == KX_VERSION_MINOR &&
                  KESTRIX_RELEASE_SERIAL == KX_VERSION_PATCH,
              "the version macros in Kestrix.h must match project() in CMakeLists.txt");

extern "C" {

const char *Kestrix_GetVersion(void) {
  // Per thread, so concurrent callers never see a half-written buffer.
  static thread_local char version[16];
  MessageBuffer b;
  b.number(KX_VERSION_MAJOR, 10);
  b.put('.');
  b.number(KX_VERSION_MINOR, 10);
  b.put('.');
  b.number(KX_VERSION_PATCH, 10);
  std::memcpy(version, b.text, sizeof(version) - 1);
  return version;
}

const char *Kestrix_GetCopyrightMessage(void) {
  return "This program uses Kestrix, an in-process raster image library "
         "(https://kestrix.dev). Kestrix is provided as is, without warranty of any kind.";
}

BOOL Kestrix_IsLittleEndian(void) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return FALSE;
#else
  return TRUE;
#endif
}

void Kestrix_SetOutputMessage(KestrixMessageCallback omf) { s_plainCallback.store(omf); }

void Kestrix_SetOutputMessageStdCall(KestrixMessageCallbackStdCall omf) {
  s_secondCallback.store(omf);
}

void Kestrix_OutputMessageProc(int fif, const char *fmt, ...) {
  const KestrixMessageCallback plain = s_plainCallback.load();
  const KestrixMessageCallbackStdCall second = s_secondCallback.load();
  if (!fmt || (!plain && !second)) return;
  MessageBuffer b;
  size_t n = strnlen(fmt, kMessageSize);
  va_list args;
  va_start(args, fmt);
  for (size_t i = 0; i < n; ++i) {
    char c = fmt[i];
    if (c != '%') {
      b.put(c);
      continue;
    }
    if (i + 1 >= n) {
      b.put('%');
      break;
    }
    char conv = fmt[++i];
    switch (conv | 0x20) {  // case-insensitive letters
      case 'd':
      case 'i': b.number(va_arg(args, int32_t), 10); break;
      case 'o': b.number(va_arg(args, int32_t), 8); break;
      case 'x': b.number(va_arg(args, int32_t), 16); break;
      case 's': {
        const char *s = va_arg(args, const char *);
        b.put(s ? s : "(null)");
        break;
      }
      default:
        // "%%" gives one percent sign; any other letter is copied without the percent.
        b.put(conv);
        break;
    }
  }
  va_end(args);
  if (plain) plain(fif, b.text);
  if (second) second(fif, b.text);
}

}  // extern "C"
