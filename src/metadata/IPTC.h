// IPTC/NAA record-2 datasets: reader into KXMD_IPTC tags, writer back to a block.
#pragma once

#include "Kestrix.h"

#include <cstddef>
#include <vector>

// Datasets from the first 0x1C 0x02 on, so a whole Photoshop image-resource block may be
// passed. FALSE for null data or length 0; TRUE otherwise, also when nothing was found.
BOOL readIptcBlock(KXBITMAP *dib, const BYTE *data, size_t length);

// The bitmap's KXMD_IPTC tags as a block beginning with the record version, then the
// datasets in key order (a list's pieces in their order). FALSE when
// the bitmap has none (or memory ran out); on TRUE the caller frees *block with free().
BOOL writeIptcBlock(KXBITMAP *dib, BYTE **block, DWORD *length);

// A new block: the dataset 2:datasetNumber, then the old block's *length bytes; the old
// block is freed and *length updated. Null, with the old block untouched, when memory
// runs out or dataLength does not fit the 16-bit length field.
BYTE *prependIptcDataset(BYTE *oldBlock, DWORD *length, BYTE datasetNumber, DWORD dataLength,
                         const void *data);

// Largest piece of an IPTC block that one Photoshop APP13 segment carries: 65533 segment
// bytes less the 26 of the signature and resource header, made even so no pad byte follows.
const DWORD kIptcSegmentPiece = 65506;

// APP13 payload for one piece: "Photoshop 3.0" NUL, an 8BIM resource 0x0404 with an
// empty name, the piece's 32-bit big-endian length, the piece, and a pad byte when odd.
std::vector<BYTE> photoshopIptcSegment(const BYTE *piece, DWORD length);

// The block cut into pieces of at most kIptcSegmentPiece bytes, each ending on a dataset
// boundary so every segment holds whole datasets; only a single dataset larger than a
// piece is cut inside. Answers the end offset of each piece.
std::vector<DWORD> iptcPieceEnds(const BYTE *block, DWORD length);

// The data of the IPTC resource (8BIM 0x0404) of one Photoshop APP13 payload ("Photoshop
// 3.0", its NUL when the writer kept it, then image resources). FALSE when the payload is not one or holds no such
// resource; the answer lies inside the payload.
bool photoshopIptcResource(const BYTE *payload, size_t length, const BYTE **data,
                           size_t *size);
