// The built-in codec table: identities and registration order, which fixes
// the format identifiers 0 to 34.
#include "io/BuiltinCodecs.h"
#include "io/Registry.h"

#include <array>
#include <utility>

namespace {

struct Identity {
  const char *name;
  const char *description;
  const char *extensions;
  bool hasRegExpr;  // false: the slot stays empty
  const char *regExpr;
  const char *mime;
  bool hasExportType;
};

const char kRawExtensions[] =
    "3fr,arw,bay,bmq,cap,cine,cr2,crw,cs1,dc2,dcr,drf,dsc,dng,erf,fff,ia,iiq,k25,kc2,kdc,mdc,mef,"
    "mos,mrw,nef,nrw,orf,pef,ptx,pxn,qtk,raf,raw,rdc,rw2,rwl,rwz,sr2,srf,srw,sti";

const Identity kIdentities[ROW_COUNT] = {
    {"BMP", "Windows or OS/2 Bitmap", "bmp", true, "^BM", "image/bmp", true},
    {"ICO", "Windows Icon", "ico", true, nullptr, "image/vnd.microsoft.icon", true},
    {"JPEG", "JPEG - JFIF Compliant", "jpg,jif,jpeg,jpe", true, "^\xFF\xD8\xFF", "image/jpeg", true},
    {"JNG", "JPEG Network Graphics", "jng", true, nullptr, "image/x-mng", true},
    {"KOALA", "C64 Koala Graphics", "koa", true, nullptr, "image/x-koala", true},
    {"IFF", "IFF Interleaved Bitmap", "iff,lbm", true, nullptr, "image/x-iff", true},
    {"MNG", "Multiple-image Network Graphics", "mng", true, nullptr, "video/x-mng", true},
    {"PNM", "Portable Network Media", "pbm,pgm,ppm", true, nullptr, "image/kestrix-pnm", true},
    {"PCD", "Kodak PhotoCD", "pcd", true, nullptr, "image/x-photo-cd", true},
    {"PCX", "Zsoft Paintbrush", "pcx", true, nullptr, "image/x-pcx", true},
    {"PNG", "Portable Network Graphics", "png", true, "^.PNG\r", "image/png", true},
    {"RAS", "Sun Raster Image", "ras", true, nullptr, "image/x-cmu-raster", true},
    {"TARGA", "Truevision Targa", "tga,targa", true, nullptr, "image/x-tga", true},
    {"TIFF", "Tagged Image File Format", "tif,tiff", true, "^[MI][MI][\\x01*][\\x01*]", "image/tiff", true},
    {"WBMP", "Wireless Bitmap", "wap,wbmp,wbm", true, nullptr, "image/vnd.wap.wbmp", true},
    {"PSD", "Adobe Photoshop", "psd", false, nullptr, "image/vnd.adobe.photoshop", true},
    {"CUT", "Dr. Halo", "cut", true, nullptr, "image/x-cut", true},
    {"XBM", "X11 Bitmap Format", "xbm", true, nullptr, "image/x-xbitmap", true},
    {"XPM", "X11 Pixmap Format", "xpm", true, "^[ \\t]*/\\* XPM \\*/[ \\t]$", "image/x-xpixmap", true},
    {"DDS", "DirectX Surface", "dds", true, nullptr, "image/x-dds", true},
    {"GIF", "Graphics Interchange Format", "gif", true, "^GIF", "image/gif", true},
    {"HDR", "High Dynamic Range Image", "hdr", true, nullptr, "image/vnd.radiance", true},
    {"G3", "Raw fax format CCITT G.3", "g3", true, nullptr, "image/fax-g3", false},
    {"SGI", "SGI Image Format", "sgi", true, nullptr, "image/x-sgi", true},
    {"EXR", "ILM OpenEXR", "exr", true, nullptr, "image/x-exr", true},
    {"J2K", "JPEG-2000 codestream", "j2k,j2c", true, nullptr, "image/j2k", true},
    {"JP2", "JPEG-2000 File Format", "jp2", true, nullptr, "image/jp2", true},
    {"PFM", "Portable floatmap", "pfm", true, nullptr, "image/x-portable-floatmap", true},
    {"PICT", "Macintosh PICT", "pct,pict,pic", false, nullptr, "image/x-pict", true},
    {"RAW", "RAW camera image", kRawExtensions, true, nullptr, "image/x-dcraw", true},
};

// Text slots take no arguments, so each row gets its own instantiation.
template <int Row> const char *nameOf() { return kIdentities[Row].name; }
template <int Row> const char *descriptionOf() { return kIdentities[Row].description; }
template <int Row> const char *extensionsOf() { return kIdentities[Row].extensions; }
template <int Row> const char *regExprOf() { return kIdentities[Row].regExpr; }
template <int Row> const char *mimeOf() { return kIdentities[Row].mime; }

BOOL noExportBPP(int) { return FALSE; }
BOOL noExportType(KESTRIX_TYPE) { return FALSE; }

struct IdentitySlots {
  KX_FormatProc name, description, extensions, regExpr, mime;
};

template <int... Rows>
constexpr auto makeSlots(std::integer_sequence<int, Rows...>) {
  return std::array<IdentitySlots, sizeof...(Rows)>{
      {{nameOf<Rows>, descriptionOf<Rows>, extensionsOf<Rows>, regExprOf<Rows>, mimeOf<Rows>}...}};
}

}  // namespace

void fillIdentity(Plugin *plugin, CodecIdentityRow row) {
  static const auto slots = makeSlots(std::make_integer_sequence<int, ROW_COUNT>());
  const IdentitySlots &s = slots[row];
  plugin->formatName = s.name;
  plugin->description = s.description;
  plugin->extensionList = s.extensions;
  plugin->regExpr = kIdentities[row].hasRegExpr ? s.regExpr : nullptr;
  plugin->mimeType = s.mime;
  plugin->supportsExportBPP = noExportBPP;
  plugin->supportsExportType = kIdentities[row].hasExportType ? noExportType : nullptr;
}

// Codecs with a decoder or encoder of their own.
void PluginBMP_Init(Plugin *plugin, int format_id);
void PluginJPEG_Init(Plugin *plugin, int format_id);
void PluginPNG_Init(Plugin *plugin, int format_id);
// Simple raster formats.
void PluginTARGA_Init(Plugin *plugin, int format_id);
void PluginPNM_Init(Plugin *plugin, int format_id);
void PluginPFM_Init(Plugin *plugin, int format_id);
void PluginHDR_Init(Plugin *plugin, int format_id);
void PluginPCX_Init(Plugin *plugin, int format_id);
void PluginSGI_Init(Plugin *plugin, int format_id);
void PluginRAS_Init(Plugin *plugin, int format_id);
void PluginWBMP_Init(Plugin *plugin, int format_id);

namespace {

struct Registration {
  PluginInitProc init;
  const char *format, *description, *extension, *regexpr;
};

const Registration kBuiltins[] = {
    {PluginBMP_Init, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_ICO>, nullptr, nullptr, nullptr, nullptr},
    {PluginJPEG_Init, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_JNG>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_KOALA>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_IFF>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_MNG>, nullptr, nullptr, nullptr, nullptr},
    {PluginPNM_Init, "PBM", "Portable Bitmap (ASCII)", "pbm", "^P1"},
    {PluginPNM_Init, "PBMRAW", "Portable Bitmap (RAW)", "pbm", "^P4"},
    {identityOnlyInit<ROW_PCD>, nullptr, nullptr, nullptr, nullptr},
    {PluginPCX_Init, nullptr, nullptr, nullptr, nullptr},
    {PluginPNM_Init, "PGM", "Portable Greymap (ASCII)", "pgm", "^P2"},
    {PluginPNM_Init, "PGMRAW", "Portable Greymap (RAW)", "pgm", "^P5"},
    {PluginPNG_Init, nullptr, nullptr, nullptr, nullptr},
    {PluginPNM_Init, "PPM", "Portable Pixelmap (ASCII)", "ppm", "^P3"},
    {PluginPNM_Init, "PPMRAW", "Portable Pixelmap (RAW)", "ppm", "^P6"},
    {PluginRAS_Init, nullptr, nullptr, nullptr, nullptr},
    {PluginTARGA_Init, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_TIFF>, nullptr, nullptr, nullptr, nullptr},
    {PluginWBMP_Init, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_PSD>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_CUT>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_XBM>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_XPM>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_DDS>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_GIF>, nullptr, nullptr, nullptr, nullptr},
    {PluginHDR_Init, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_G3>, nullptr, nullptr, nullptr, nullptr},
    {PluginSGI_Init, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_EXR>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_J2K>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_JP2>, nullptr, nullptr, nullptr, nullptr},
    {PluginPFM_Init, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_PICT>, nullptr, nullptr, nullptr, nullptr},
    {identityOnlyInit<ROW_RAW>, nullptr, nullptr, nullptr, nullptr},
};

static_assert(sizeof(kBuiltins) / sizeof(kBuiltins[0]) == 35, "35 built-in codecs");

}  // namespace

void registerBuiltinCodecs(PluginRegistry &registry) {
  for (const Registration &r : kBuiltins) {
    registerPlugin(registry, r.init, r.format, r.description, r.extension, r.regexpr);
  }
}
