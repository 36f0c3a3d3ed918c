// BMP options of the command-line program.
#include "Cli.h"

namespace {

using cli::Job;
using cli::Registrar;

// Save flags are per codec: this bit means RLE8 only to the BMP writer.
const Registrar kRle8(cli::ConvertOption{
    "--bmp-rle8", nullptr, "BMP output: write 8-bit bitmaps RLE8-compressed",
    [](Job &job, const std::string &) {
      job.saveFlags |= BMP_SAVE_RLE8;
      return true;
    }});

}  // namespace
