// Identity rows of the codecs whose decoders are not built yet. Each init fills
// the identity only and leaves load and save empty; a codec's own file takes
// its row and its init from here when it is written.
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"

namespace {

constexpr char kRawExtensions[] =
    "3fr,arw,bay,bmq,cap,cine,cr2,crw,cs1,dc2,dcr,drf,dsc,dng,erf,fff,ia,iiq,k25,kc2,kdc,mdc,mef,"
    "mos,mrw,nef,nrw,orf,pef,ptx,pxn,qtk,raf,raw,rdc,rw2,rwl,rwz,sr2,srf,srw,sti";

// One row per line reads as the table it is.
// clang-format off
constexpr CodecIdentity kJNG = {"JNG", "JPEG Network Graphics", "jng", true, nullptr, "image/x-mng", true};
constexpr CodecIdentity kMNG = {"MNG", "Multiple-image Network Graphics", "mng", true, nullptr, "video/x-mng", true};
constexpr CodecIdentity kXBM = {"XBM", "X11 Bitmap Format", "xbm", true, nullptr, "image/x-xbitmap", true};
constexpr CodecIdentity kXPM = {"XPM", "X11 Pixmap Format", "xpm", true, "^[ \\t]*/\\* XPM \\*/[ \\t]$", "image/x-xpixmap", true};
constexpr CodecIdentity kDDS = {"DDS", "DirectX Surface", "dds", true, nullptr, "image/x-dds", true};
constexpr CodecIdentity kEXR = {"EXR", "ILM OpenEXR", "exr", true, nullptr, "image/x-exr", true};
constexpr CodecIdentity kJ2K = {"J2K", "JPEG-2000 codestream", "j2k,j2c", true, nullptr, "image/j2k", true};
constexpr CodecIdentity kJP2 = {"JP2", "JPEG-2000 File Format", "jp2", true, nullptr, "image/jp2", true};
constexpr CodecIdentity kPICT = {"PICT", "Macintosh PICT", "pct,pict,pic", false, nullptr, "image/x-pict", true};
constexpr CodecIdentity kRAW = {"RAW", "RAW camera image", kRawExtensions, true, nullptr, "image/x-dcraw", true};
// clang-format on

}  // namespace

void PluginJNG_Init(Plugin *plugin, int) { fillIdentity<kJNG>(plugin); }
void PluginMNG_Init(Plugin *plugin, int) { fillIdentity<kMNG>(plugin); }
void PluginXBM_Init(Plugin *plugin, int) { fillIdentity<kXBM>(plugin); }
void PluginXPM_Init(Plugin *plugin, int) { fillIdentity<kXPM>(plugin); }
void PluginDDS_Init(Plugin *plugin, int) { fillIdentity<kDDS>(plugin); }
void PluginEXR_Init(Plugin *plugin, int) { fillIdentity<kEXR>(plugin); }
void PluginJ2K_Init(Plugin *plugin, int) { fillIdentity<kJ2K>(plugin); }
void PluginJP2_Init(Plugin *plugin, int) { fillIdentity<kJP2>(plugin); }
void PluginPICT_Init(Plugin *plugin, int) { fillIdentity<kPICT>(plugin); }
void PluginRAW_Init(Plugin *plugin, int) { fillIdentity<kRAW>(plugin); }
