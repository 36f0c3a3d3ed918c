// The built-in codec table. Registration order fixes the format identifiers
// 0 to 34, so each row names the id it must receive and the build checks it.
// fuzz/CMakeLists.txt reads the `{KXF_...` rows to make one target per format.
#include "io/BuiltinCodecs.h"
#include "codecs/Codecs.h"
#include "io/Registry.h"

#include <cassert>
#include <cstddef>

namespace {

struct BuiltinCodec {
  KESTRIX_FORMAT id;
  PluginInitProc init;
  // Registration overrides; PNM serves six ids through one init.
  const char *format = nullptr, *description = nullptr, *extension = nullptr, *regexpr = nullptr;
};

// One row per id, in id order.
constexpr BuiltinCodec kBuiltins[] = {
    {KXF_BMP, PluginBMP_Init},
    {KXF_ICO, PluginICO_Init},
    {KXF_JPEG, PluginJPEG_Init},
    {KXF_JNG, PluginJNG_Init},
    {KXF_KOALA, PluginKOALA_Init},
    {KXF_IFF, PluginIFF_Init},
    {KXF_MNG, PluginMNG_Init},
    {KXF_PBM, PluginPNM_Init, "PBM", "Portable Bitmap (ASCII)", "pbm", "^P1"},
    {KXF_PBMRAW, PluginPNM_Init, "PBMRAW", "Portable Bitmap (RAW)", "pbm", "^P4"},
    {KXF_PCD, PluginPCD_Init},
    {KXF_PCX, PluginPCX_Init},
    {KXF_PGM, PluginPNM_Init, "PGM", "Portable Greymap (ASCII)", "pgm", "^P2"},
    {KXF_PGMRAW, PluginPNM_Init, "PGMRAW", "Portable Greymap (RAW)", "pgm", "^P5"},
    {KXF_PNG, PluginPNG_Init},
    {KXF_PPM, PluginPNM_Init, "PPM", "Portable Pixelmap (ASCII)", "ppm", "^P3"},
    {KXF_PPMRAW, PluginPNM_Init, "PPMRAW", "Portable Pixelmap (RAW)", "ppm", "^P6"},
    {KXF_RAS, PluginRAS_Init},
    {KXF_TARGA, PluginTARGA_Init},
    {KXF_TIFF, PluginTIFF_Init},
    {KXF_WBMP, PluginWBMP_Init},
    {KXF_PSD, PluginPSD_Init},
    {KXF_CUT, PluginCUT_Init},
    {KXF_XBM, PluginXBM_Init},
    {KXF_XPM, PluginXPM_Init},
    {KXF_DDS, PluginDDS_Init},
    {KXF_GIF, PluginGIF_Init},
    {KXF_HDR, PluginHDR_Init},
    {KXF_FAXG3, PluginG3_Init},
    {KXF_SGI, PluginSGI_Init},
    {KXF_EXR, PluginEXR_Init},
    {KXF_J2K, PluginJ2K_Init},
    {KXF_JP2, PluginJP2_Init},
    {KXF_PFM, PluginPFM_Init},
    {KXF_PICT, PluginPICT_Init},
    {KXF_RAW, PluginRAW_Init},
};

constexpr size_t kBuiltinCount = sizeof(kBuiltins) / sizeof(kBuiltins[0]);

constexpr bool rowsMatchTheirIds() {
  for (size_t i = 0; i < kBuiltinCount; ++i) {
    // Ids only: sanitizer builds do not fold a function address compared with null.
    if (kBuiltins[i].id != static_cast<int>(i)) return false;
  }
  return true;
}

static_assert(kBuiltinCount == KXF_RAW + 1, "one row per built-in format id");
static_assert(rowsMatchTheirIds(), "row n registers as id n: keep the rows in KXF_* order");

}  // namespace

void registerBuiltinCodecs(PluginRegistry &registry) {
  for (const BuiltinCodec &c : kBuiltins) {
    KESTRIX_FORMAT id =
        registerPlugin(registry, c.init, c.format, c.description, c.extension, c.regexpr);
    assert(id == c.id);
    (void)id;
  }
}
