// Identity rows of the codecs whose decoders are not built yet. Each init fills
// the identity only and leaves load and save empty; a codec's own file takes
// its row and its init from here when it is written.
#include "codecs/CodecIdentity.h"
#include "codecs/Codecs.h"

namespace {

constexpr char kRawExtensions[] =
    "3fr,arw,bay,bmq,cap,cine,cr2,crw,cs1,dc2,dcr,drf,dsc,dng,erf,fff,ia,iiq,k25,kc2,kdc,mdc,mef,"
    "mos,mrw,nef,nrw,orf,pef,ptx,pxn,qtk,raf,raw,rdc,rw2,rwl,rwz,sr2,srf,srw,sti";

constexpr CodecIdentity kJNG = {"JNG", "JPEG Network Graphics", "jng", true, nullptr, "image/x-mng", true};
constexpr CodecIdentity kKOALA = {"KOALA", "C64 Koala Graphics", "koa", true, nullptr, "image/x-koala", true};
constexpr CodecIdentity kIFF = {"IFF", "IFF Interleaved Bitmap", "iff,lbm", true, nullptr, "image/x-iff", true};
constexpr CodecIdentity kMNG = {"MNG", "Multiple-image Network Graphics", "mng", true, nullptr, "video/x-mng", true};
constexpr CodecIdentity kPCD = {"PCD", "Kodak PhotoCD", "pcd", true, nullptr, "image/x-photo-cd", true};
constexpr CodecIdentity kPCX = {"PCX", "Zsoft Paintbrush", "pcx", true, nullptr, "image/x-pcx", true};
constexpr CodecIdentity kRAS = {"RAS", "Sun Raster Image", "ras", true, nullptr, "image/x-cmu-raster", true};
constexpr CodecIdentity kWBMP = {"WBMP", "Wireless Bitmap", "wap,wbmp,wbm", true, nullptr, "image/vnd.wap.wbmp", true};
constexpr CodecIdentity kCUT = {"CUT", "Dr. Halo", "cut", true, nullptr, "image/x-cut", true};
constexpr CodecIdentity kXBM = {"XBM", "X11 Bitmap Format", "xbm", true, nullptr, "image/x-xbitmap", true};
constexpr CodecIdentity kXPM = {"XPM", "X11 Pixmap Format", "xpm", true, "^[ \\t]*/\\* XPM \\*/[ \\t]$", "image/x-xpixmap", true};
constexpr CodecIdentity kDDS = {"DDS", "DirectX Surface", "dds", true, nullptr, "image/x-dds", true};
constexpr CodecIdentity kSGI = {"SGI", "SGI Image Format", "sgi", true, nullptr, "image/x-sgi", true};
constexpr CodecIdentity kEXR = {"EXR", "ILM OpenEXR", "exr", true, nullptr, "image/x-exr", true};
constexpr CodecIdentity kJ2K = {"J2K", "JPEG-2000 codestream", "j2k,j2c", true, nullptr, "image/j2k", true};
constexpr CodecIdentity kJP2 = {"JP2", "JPEG-2000 File Format", "jp2", true, nullptr, "image/jp2", true};
constexpr CodecIdentity kPICT = {"PICT", "Macintosh PICT", "pct,pict,pic", false, nullptr, "image/x-pict", true};
constexpr CodecIdentity kRAW = {"RAW", "RAW camera image", kRawExtensions, true, nullptr, "image/x-dcraw", true};

}  // namespace

void PluginJNG_Init(Plugin *plugin, int) { fillIdentity<kJNG>(plugin); }
void PluginKOALA_Init(Plugin *plugin, int) { fillIdentity<kKOALA>(plugin); }
void PluginIFF_Init(Plugin *plugin, int) { fillIdentity<kIFF>(plugin); }
void PluginMNG_Init(Plugin *plugin, int) { fillIdentity<kMNG>(plugin); }
void PluginPCD_Init(Plugin *plugin, int) { fillIdentity<kPCD>(plugin); }
void PluginPCX_Init(Plugin *plugin, int) { fillIdentity<kPCX>(plugin); }
void PluginRAS_Init(Plugin *plugin, int) { fillIdentity<kRAS>(plugin); }
void PluginWBMP_Init(Plugin *plugin, int) { fillIdentity<kWBMP>(plugin); }
void PluginCUT_Init(Plugin *plugin, int) { fillIdentity<kCUT>(plugin); }
void PluginXBM_Init(Plugin *plugin, int) { fillIdentity<kXBM>(plugin); }
void PluginXPM_Init(Plugin *plugin, int) { fillIdentity<kXPM>(plugin); }
void PluginDDS_Init(Plugin *plugin, int) { fillIdentity<kDDS>(plugin); }
void PluginSGI_Init(Plugin *plugin, int) { fillIdentity<kSGI>(plugin); }
void PluginEXR_Init(Plugin *plugin, int) { fillIdentity<kEXR>(plugin); }
void PluginJ2K_Init(Plugin *plugin, int) { fillIdentity<kJ2K>(plugin); }
void PluginJP2_Init(Plugin *plugin, int) { fillIdentity<kJP2>(plugin); }
void PluginPICT_Init(Plugin *plugin, int) { fillIdentity<kPICT>(plugin); }
void PluginRAW_Init(Plugin *plugin, int) { fillIdentity<kRAW>(plugin); }
