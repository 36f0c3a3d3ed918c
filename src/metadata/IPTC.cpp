// IPTC/NAA record-2 datasets (0x1C, record, dataset, 16-bit big-endian length, data):
// reads them into KXMD_IPTC tags and writes those tags back; no extended lengths.
#include "metadata/IPTC.h"
#include "core/Bitmap.h"
#include "core/ByteFields.h"
#include "metadata/MetadataStore.h"
#include "metadata/TagIds.h"
#include "metadata/TagLib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const BYTE kTagMarker = 0x1C;
const BYTE kRecord = 2;
const DWORD kHeaderSize = 5;
const DWORD kMaxDataLength = 0xFFFF;

// Datasets the IIM marks repeatable: every occurrence is kept, joined with ";" in file
// order, and written back one dataset per piece in the same order.
const WORD kRepeatable[] = {
    0x0204,  // ObjectAttributeReference
    0x020C,  // SubjectReference
    tagid::kIptcSupplementalCategories,
    tagid::kIptcKeywords,
    0x021A,  // ContentLocationCode
    0x021B,  // ContentLocationName
    0x022D,  // ReferenceService
    0x022F,  // ReferenceDate
    0x0232,  // ReferenceNumber
    0x0250,  // By-line
    0x0255,  // By-lineTitle
    0x0276,  // Contact
    0x027A,  // Writer-Editor
};

bool isRepeatable(int id) {
  for (WORD r : kRepeatable)
    if (r == id) return true;
  return false;
}

BOOL storeTag(KXBITMAP *dib, WORD id, WORD type, DWORD count, DWORD length, const void *value) {
  char buffer[16];
  TagLibrary &lib = TagLibrary::shared();
  const char *key = lib.fieldNameOf(TABLE_IPTC, id, buffer);
  return storeMetadataTag(dib, KXMD_IPTC, key, id, type, count, length, value,
                          lib.descriptionOf(TABLE_IPTC, id))
             ? TRUE
             : FALSE;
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

void appendDataset(std::vector<BYTE> &out, BYTE dataset, DWORD dataLength, const void *data) {
  BYTE header[kHeaderSize] = {kTagMarker, kRecord, dataset, 0, 0};
  kxio::putBE16(header + 3, static_cast<uint16_t>(dataLength));
  out.insert(out.end(), header, header + kHeaderSize);
  const BYTE *bytes = static_cast<const BYTE *>(data);
  if (dataLength) out.insert(out.end(), bytes, bytes + dataLength);
}

}  // namespace

BOOL readIptcBlock(KXBITMAP *dib, const BYTE *data, size_t length) {
  if (!dib || !data || length == 0) return FALSE;
  try {
    size_t start = 0;
    while (start + 1 < length && !(data[start] == kTagMarker && data[start + 1] == kRecord)) {
      ++start;
    }
    if (start + 1 >= length) return TRUE;

    // Repeatable datasets by id, in the order each first appears.
    std::vector<std::pair<WORD, std::string>> lists;
    size_t pos = start + kHeaderSize;  // first data byte
    // Later datasets may end exactly at the end of the block; the first must not start there.
    for (bool more = pos < length; more;) {
      const BYTE *header = data + pos - kHeaderSize;
      const WORD id = kxio::getBE16(header + 1);
      const DWORD size = kxio::getBE16(header + 3);
      if (size > length - pos) break;
      const BYTE *value = data + pos;
      if (id == tagid::kIptcRecordVersion) {
        // A wrong length leaves the store to refuse the tag; never read past the data.
        short version = static_cast<short>(size >= 2 ? kxio::getBE16(value) : 0);
        storeTag(dib, id, KXDT_SSHORT, 1, size, &version);
      } else if (isRepeatable(id)) {
        auto list = std::find_if(lists.begin(), lists.end(),
                                 [id](const std::pair<WORD, std::string> &l) { return l.first == id; });
        if (list == lists.end()) {
          lists.emplace_back(id, std::string());
          list = lists.end() - 1;
        } else {
          list->second += ';';
        }
        list->second.append(reinterpret_cast<const char *>(value), size);
      } else {
        storeTag(dib, id, KXDT_ASCII, size, size, value);
      }
      pos += size;
      more = pos < length && data[pos] == kTagMarker && length - pos >= kHeaderSize;
      pos += kHeaderSize;
    }
    for (const auto &list : lists) {
      const DWORD n = static_cast<DWORD>(list.second.size());
      storeTag(dib, list.first, KXDT_ASCII, n, n, list.second.data());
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
  std::vector<BYTE> out;
  bool failed = false;
  try {
    // The record version leads, regenerated whatever the tag held.
    static const BYTE kVersion[2] = {0x00, 0x02};
    appendDataset(out, 0x00, 2, kVersion);
    do {
      const int id = datasetIdOf(tag);
      // Only record 2 is written.
      if (id < 0 || (id >> 8) != kRecord || id == tagid::kIptcRecordVersion) continue;
      if (Kestrix_GetTagType(tag) != KXDT_ASCII) continue;
      const BYTE dataset = static_cast<BYTE>(id & 0xFF);
      const char *text = static_cast<const char *>(Kestrix_GetTagValue(tag));
      const DWORD size = text ? Kestrix_GetTagLength(tag) : 0;
      if (!text) text = "";
      if (id == tagid::kIptcUrgency) {
        // Its first character; an empty tag has none to give.
        appendDataset(out, dataset, size ? 1 : 0, text);
      } else if (isRepeatable(id)) {
        // One dataset per ";"-separated piece, empty pieces included.
        DWORD begin = 0;
        for (DWORD i = 0; i <= size; ++i) {
          if (i == size || text[i] == ';') {
            if (i - begin <= kMaxDataLength) appendDataset(out, dataset, i - begin, text + begin);
            begin = i + 1;
          }
        }
      } else if (size <= kMaxDataLength) {
        appendDataset(out, dataset, size, text);
      }
    } while (Kestrix_FindNextMetadata(search, &tag));
    if (out.size() > 0xFFFFFFFFu) failed = true;
  } catch (...) {
    failed = true;
  }
  Kestrix_FindCloseMetadata(search);
  if (failed) return FALSE;
  BYTE *copy = static_cast<BYTE *>(std::malloc(out.size()));
  if (!copy) return FALSE;
  std::memcpy(copy, out.data(), out.size());
  *block = copy;
  *length = static_cast<DWORD>(out.size());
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
  kxio::putBE16(block + 3, static_cast<uint16_t>(dataLength));
  if (dataLength) std::memcpy(block + kHeaderSize, data, dataLength);
  if (oldLength) std::memcpy(block + kHeaderSize + dataLength, oldBlock, oldLength);
  std::free(oldBlock);
  *length = static_cast<DWORD>(total);
  return block;
}

std::vector<BYTE> photoshopIptcSegment(const BYTE *piece, DWORD length) {
  static const char kSignature[] = "Photoshop 3.0";  // with its NUL: 14 bytes
  std::vector<BYTE> out(kSignature, kSignature + sizeof kSignature);
  BYTE resource[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0x00, 0x00, 0, 0, 0, 0};
  kxio::putBE32(resource + 8, length);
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
      const DWORD size = kxio::getBE16(block + at + 3);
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
  const size_t signature = sizeof kSignature - 1;
  if (!payload || length < signature || std::memcmp(payload, kSignature, signature) != 0)
    return false;
  // Some writers leave out the signature's NUL: the resources then follow at once.
  size_t at = signature;
  if (at < length && payload[at] == 0) ++at;
  // Each resource: "8BIM", a 16-bit id, a Pascal name padded to even, a 32-bit size and
  // the data padded to even.
  while (length - at >= 12 && std::memcmp(payload + at, "8BIM", 4) == 0) {
    const unsigned id = kxio::getBE16(payload + at + 4);
    const size_t nameField = (size_t(payload[at + 6]) + 2) & ~size_t(1);
    at += 6;
    if (length - at < nameField + 4) return false;
    at += nameField;
    const size_t dataSize = kxio::getBE32(payload + at);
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
