// kestrix convert: read, optionally convert the pixels, write in another format.
#include "Cli.h"

namespace {

using namespace cli;

Command convertCommand() {
  Command c;
  c.name = "convert";
  c.summary = "convert images to another format (and depth or pixel type)";
  c.description =
      "Reads each INPUT (format by content, else by name) and writes it in the format\n"
      "the output's name, --to or a FORMAT: prefix names. When that format cannot hold\n"
      "the picture as it is, it is changed to the nearest thing the format can hold\n"
      "(alpha flattened, 16-bit and float reduced to 8 bits per channel, CMYK to RGB)\n"
      "and one line says so; --strict refuses instead. A PNG written as PNG keeps its\n"
      "stored samples and its gamma. --bpp, --grey and --type apply in the order given.";
  c.examples = {"kestrix convert photo.png photo.jpg",
                "kestrix convert -q 90 --progressive *.png web/",
                "kestrix convert --to png -j 4 camera/ pngs/",
                "kestrix convert --background '#000' logo.png logo.jpg",
                "cat scan.bmp | kestrix convert - png:- > scan.png",
                "kestrix convert --bpp 8 --bmp-rle8 in.png out.bmp"};
  c.groups = {kLoadGroup, kSaveGroup, kOutputGroup, kBatchGroup, kConvertGroup};
  return c;
}

const Registrar kConvert(convertCommand());

}  // namespace
