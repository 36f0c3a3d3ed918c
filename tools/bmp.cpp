// BMP options of the command-line program.
#include "Cli.h"

namespace {

using namespace cli;

// Save flags are per codec: this bit means RLE8 only to the BMP writer.
const Registrar kRle8(kSaveGroup, Option{"bmp-rle8", 0, "", "BMP output: write 8-bit bitmaps RLE8-compressed",
                                         nullptr, Option::Save,
                                         {Codec{KXF_BMP, [](int flags, const std::string &) { return flags | BMP_SAVE_RLE8; }}}});

}  // namespace
