// One codec operation on a stream: the codec's open and close paired in one
// guard, with the page number passed through to load and save.
#pragma once

#include "Kestrix.h"

struct PluginEntry;

class CodecSession {
 public:
  // Opens the codec for reading or writing when it has an open slot.
  CodecSession(const Plugin &plugin, KestrixIO *io, void *handle, bool reading)
      : plugin_(plugin), io_(io), handle_(handle) {
    if (plugin_.open) context_ = plugin_.open(io_, handle_, reading ? TRUE : FALSE);
  }
  ~CodecSession() {
    if (plugin_.close) plugin_.close(io_, handle_, context_);
  }
  CodecSession(const CodecSession &) = delete;
  CodecSession &operator=(const CodecSession &) = delete;

  // False when the codec has an open slot and it refused the stream.
  bool opened() const { return !plugin_.open || context_ != nullptr; }
  void *context() const { return context_; }

  KXBITMAP *load(int page, int flags) const {
    return plugin_.load ? plugin_.load(io_, handle_, page, flags, context_) : nullptr;
  }
  BOOL save(KXBITMAP *dib, int page, int flags) const {
    return plugin_.save ? plugin_.save(io_, dib, handle_, page, flags, context_) : FALSE;
  }
  // A codec without a page count holds one page.
  int pageCount() const {
    return plugin_.pageCount ? plugin_.pageCount(io_, handle_, context_) : 1;
  }

 private:
  const Plugin &plugin_;
  KestrixIO *io_;
  void *handle_;
  void *context_ = nullptr;
};
