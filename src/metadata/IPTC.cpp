// IPTC/NAA record-2 datasets (0x1C, record, dataset, 16-bit big-endian length, data):
// reads them into KXMD_IPTC tags and writes those tags back; no extended lengths.
#include "metadata/IPTC.h"
#include "core/Bitmap.h"
#include "metadata/MetadataStore.h"
#include "metadata/TagLib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const BYTE kTagMarker = 0x1C;
const BYTE kRecord = 2;
const DWORD kHeaderSize = 5;
const WORD TAG_RECORD_VERSION = 0x0200;
const WORD TAG_URGENCY = 0x020A;
const WORD TAG_SUPPLEMENTAL_CATEGORIES = 0x0214;
const WORD TAG_KEYWORDS = 0x0219;
const DWORD kMaxDataLength = 0xFFFF;

BOOL storeTag(KXBITMAP *dib, WORD id, WORD type, DWORD count, DWORD length, const void *value) {
  char buffer[16];
  TagLibrary &lib = TagLibrary::shared();
  const char *key = lib.fieldNameOf(TABLE_IPTC, id, buffer);
  return storeMetadataTag(dib, KXMD_IPTC, key, id, type, count, length, value,
                          lib.descriptionOf(TABLE_IPTC, id))
             ? TRUE
             : FALSE;
}

void accumulate(std::string &list, const BYTE *text, DWORD length) {
  if (!list.empty()) list += ';';
  list.append(reinterpret_cast<const char *>(text), length);
}

// The store keys unknown datasets "Tag 0x%04X" and then gives them id 0xFFFF: the key
// keeps the real number.
int datasetIdOf(KXTAG *tag) {
  WORD id = Kestrix_GetTagID(tag);
  if (id != 0xFFFF) return id;
  const char *key = Kestrix_GetTagKey(tag);
  unsigned parsed = 0;
  char tail = 0;
  if (key && std::sscanf(key, "Tag 0x%4X%c", &parsed, &tail) == 1) return int(parsed);
  return -1;
}

struct BlockBuilder {
  BYTE *block = nullptr;
  DWORD length = 0;
  bool failed = false;

  ~BlockBuilder() { std::free(block); }
  void add(BYTE dataset, DWORD dataLength, const void *data) {
    if (failed) return;
    BYTE *grown = prependIptcDataset(block, &length, dataset, dataLength, data);
    if (grown) {
      block = grown;
    } else {
      failed = true;
    }
  }
};

}  // namespace

BOOL readIptcBlock(KXBITMAP *dib, const BYTE *data, size_t length) {
  if (!dib || !data || length == 0) return FALSE;
  try {
    size_t start = 0;
    while (start + 1 < length && !(data[start] == kTagMarker && data[start + 1] == kRecord)) {
      ++start;
    }
    if (start + 1 >= length) return TRUE;

    std::string keywords, categories;
    size_t pos = start + kHeaderSize;  // first data byte
    // Later datasets may end exactly at the end of the block; the first must not start there.
    for (bool more = pos < length; more;) {
      const BYTE *header = data + pos - kHeaderSize;
      const WORD id = static_cast<WORD>(header[1] << 8 | header[2]);
      const DWORD size = DWORD(header[3]) << 8 | header[4];
      if (size > length - pos) break;
      const BYTE *value = data + pos;
      if (id == TAG_RECORD_VERSION) {
        // A wrong length leaves the store to refuse the tag; never read past the data.
        short version = static_cast<short>(size >= 2 ? value[0] << 8 | value[1] : 0);
        storeTag(dib, id, KXDT_SSHORT, 1, size, &version);
      } else if (id == TAG_KEYWORDS) {
        accumulate(keywords, value, size);
      } else if (id == TAG_SUPPLEMENTAL_CATEGORIES) {
        accumulate(categories, value, size);
      } else {
        storeTag(dib, id, KXDT_ASCII, size, size, value);
      }
      pos += size;
      more = pos < length && data[pos] == kTagMarker && length - pos >= kHeaderSize;
      pos += kHeaderSize;
    }
    if (!keywords.empty()) {
      storeTag(dib, TAG_KEYWORDS, KXDT_ASCII, DWORD(keywords.size()), DWORD(keywords.size()),
               keywords.data());
    }
    if (!categories.empty()) {
      storeTag(dib, TAG_SUPPLEMENTAL_CATEGORIES, KXDT_ASCII, DWORD(categories.size()),
               DWORD(categories.size()), categories.data());
    }
    return TRUE;
  }
  KX_CATCH_ALL(TRUE)
}

BOOL writeIptcBlock(KXBITMAP *dib, BYTE **block, DWORD *length) {
  if (!dib || !block || !length) return FALSE;
  KXTAG *tag = nullptr;
  KXMETADATAFIND *search = Kestrix_FindFirstMetadata(KXMD_IPTC, dib, &tag);
  if (!search) return FALSE;
  BlockBuilder out;
  try {
    do {
      const int id = datasetIdOf(tag);
      // Only record 2 is written; the version dataset is regenerated at the end.
      if (id < 0 || (id >> 8) != kRecord || id == TAG_RECORD_VERSION) continue;
      if (Kestrix_GetTagType(tag) != KXDT_ASCII) continue;
      const BYTE dataset = static_cast<BYTE>(id & 0xFF);
      const char *text = static_cast<const char *>(Kestrix_GetTagValue(tag));
      const DWORD size = text ? Kestrix_GetTagLength(tag) : 0;
      if (!text) text = "";
      if (id == TAG_URGENCY) {
        // Its first character; an empty tag has none to give.
        out.add(dataset, size ? 1 : 0, text);
      } else if (id == TAG_KEYWORDS || id == TAG_SUPPLEMENTAL_CATEGORIES) {
        // One dataset per ";"-separated piece, empty pieces included.
        DWORD begin = 0;
        for (DWORD i = 0; i <= size; ++i) {
          if (i == size || text[i] == ';') {
            if (i - begin <= kMaxDataLength) out.add(dataset, i - begin, text + begin);
            begin = i + 1;
          }
        }
      } else if (size <= kMaxDataLength) {
        out.add(dataset, size, text);
      }
    } while (!out.failed && Kestrix_FindNextMetadata(search, &tag));
    static const BYTE kVersion[2] = {0x00, 0x02};
    out.add(0x00, 2, kVersion);
  } catch (...) {
    out.failed = true;
  }
  Kestrix_FindCloseMetadata(search);
  if (out.failed) return FALSE;
  *block = out.block;
  *length = out.length;
  out.block = nullptr;
  return TRUE;
}

BYTE *prependIptcDataset(BYTE *oldBlock, DWORD *length, BYTE datasetNumber, DWORD dataLength,
                         const void *data) {
  if (!length || dataLength > kMaxDataLength || (dataLength && !data)) return nullptr;
  const DWORD oldLength = oldBlock ? *length : 0;
  const size_t total = size_t(oldLength) + dataLength + kHeaderSize;
  if (total > 0xFFFFFFFFu) return nullptr;
  BYTE *block = static_cast<BYTE *>(std::malloc(total));
  if (!block) return nullptr;
  block[0] = kTagMarker;
  block[1] = kRecord;
  block[2] = datasetNumber;
  block[3] = static_cast<BYTE>(dataLength >> 8);
  block[4] = static_cast<BYTE>(dataLength & 0xFF);
  if (dataLength) std::memcpy(block + kHeaderSize, data, dataLength);
  if (oldLength) std::memcpy(block + kHeaderSize + dataLength, oldBlock, oldLength);
  std::free(oldBlock);
  *length = static_cast<DWORD>(total);
  return block;
}

std::vector<BYTE> photoshopIptcSegment(const BYTE *piece, DWORD length) {
  static const char kSignature[] = "Photoshop 3.0";  // with its NUL: 14 bytes
  std::vector<BYTE> out(kSignature, kSignature + sizeof kSignature);
  const BYTE resource[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0x00, 0x00,
                           BYTE(length >> 24), BYTE(length >> 16), BYTE(length >> 8),
                           BYTE(length)};
  out.insert(out.end(), resource, resource + sizeof resource);
  if (piece && length) out.insert(out.end(), piece, piece + length);
  if (length & 1) out.push_back(0);
  return out;
}

std::vector<DWORD> iptcPieceEnds(const BYTE *block, DWORD length) {
  std::vector<DWORD> ends;
  DWORD start = 0, at = 0;
  while (at < length) {
    // Where the dataset at `at` ends; bytes that are not a dataset run to the end.
    DWORD next = length;
    if (length - at >= kHeaderSize && block[at] == kTagMarker) {
      const DWORD size = DWORD(block[at + 3]) << 8 | block[at + 4];
      if (size <= length - at - kHeaderSize) next = at + kHeaderSize + size;
    }
    if (next - start > kIptcSegmentPiece && at > start) {
      ends.push_back(at);  // close the piece before this dataset
      start = at;
    }
    while (next - start > kIptcSegmentPiece) {
      start += kIptcSegmentPiece;
      ends.push_back(start);
    }
    at = next;
  }
  if (start < length) ends.push_back(length);
  return ends;
}

bool photoshopIptcResource(const BYTE *payload, size_t length, const BYTE **data,
                           size_t *size) {
  static const char kSignature[] = "Photoshop 3.0";
  const size_t signature = sizeof kSignature;  // with its NUL
  if (!payload || length < signature || std::memcmp(payload, kSignature, signature) != 0)
    return false;
  size_t at = signature;
  // Each resource: "8BIM", a 16-bit id, a Pascal name padded to even, a 32-bit size and
  // the data padded to even.
  while (length - at >= 12 && std::memcmp(payload + at, "8BIM", 4) == 0) {
    const unsigned id = unsigned(payload[at + 4]) << 8 | payload[at + 5];
    const size_t nameField = (size_t(payload[at + 6]) + 2) & ~size_t(1);
    at += 6;
    if (length - at < nameField + 4) return false;
    at += nameField;
    const size_t dataSize = size_t(payload[at]) << 24 | size_t(payload[at + 1]) << 16 |
                            size_t(payload[at + 2]) << 8 | payload[at + 3];
    at += 4;
    if (dataSize > length - at) return false;
    if (id == 0x0404) {
      *data = payload + at;
      *size = dataSize;
      return true;
    }
    at += dataSize;
    if ((dataSize & 1) && at < length) ++at;
  }
  return false;
}
