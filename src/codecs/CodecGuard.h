// The one catch site of a codec's load or save: a failure raised inside
// becomes one message with the codec's id, and the slot answers failValue.
#pragma once

#include "Kestrix.h"

#include <exception>
#include <new>

template <typename Result, typename Body>
Result reportingFailures(int formatId, Result failValue, const char *allocationMessage, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    Kestrix_OutputMessageProc(formatId, "%s", allocationMessage);
  } catch (const std::exception &e) {
    Kestrix_OutputMessageProc(formatId, "%s", e.what());
  }
  return failValue;
}
