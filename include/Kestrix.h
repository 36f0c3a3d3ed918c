/* Kestrix: in-process raster image library, flat C interface.
 *
 * Bitmaps are opaque KXBITMAP handles in the Windows DIB layout (bottom-up
 * rows padded to 4 bytes, B-G-R byte order for 24/32-bit pixels). Every
 * function accepts null handles and answers 0, null or FALSE for them.
 */
#ifndef KESTRIX_H
#define KESTRIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(KESTRIX_BUILDING)
#define KESTRIX_API __attribute__((visibility("default")))
#else
#define KESTRIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Base types ---------------------------------------------------------- */

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define KESTRIX_MAJOR_VERSION 3
#define KESTRIX_MINOR_VERSION 15
#define KESTRIX_RELEASE_SERIAL 3

#pragma pack(push, 1)
typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagRGBTRIPLE {
  BYTE rgbtBlue;
  BYTE rgbtGreen;
  BYTE rgbtRed;
} RGBTRIPLE;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  int32_t biWidth;
  int32_t biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO;
#pragma pack(pop)

/* Byte offsets of the colour channels inside 24/32-bit pixels. */
#define KX_RGBA_RED 2
#define KX_RGBA_GREEN 1
#define KX_RGBA_BLUE 0
#define KX_RGBA_ALPHA 3

/* Masks of the two 16-bit layouts. */
#define KX16BIT_565_RED_MASK 0xF800
#define KX16BIT_565_GREEN_MASK 0x07E0
#define KX16BIT_565_BLUE_MASK 0x001F
#define KX16BIT_555_RED_MASK 0x7C00
#define KX16BIT_555_GREEN_MASK 0x03E0
#define KX16BIT_555_BLUE_MASK 0x001F

/* ---- Handles --------------------------------------------------------------- */

typedef struct KXBITMAP KXBITMAP;
typedef struct KXMEMORY KXMEMORY;
typedef struct KXTAG KXTAG;
typedef struct KXMETADATAFIND KXMETADATAFIND;
typedef struct KXMULTIBITMAP KXMULTIBITMAP;

/* ---- Enumerations ---------------------------------------------------------- */

typedef int32_t KESTRIX_FORMAT;
enum {
  KXF_UNKNOWN = -1,
  KXF_BMP = 0,
  KXF_ICO = 1,
  KXF_JPEG = 2,
  KXF_JNG = 3,
  KXF_KOALA = 4,
  KXF_IFF = 5,
  KXF_LBM = KXF_IFF,
  KXF_MNG = 6,
  KXF_PBM = 7,
  KXF_PBMRAW = 8,
  KXF_PCD = 9,
  KXF_PCX = 10,
  KXF_PGM = 11,
  KXF_PGMRAW = 12,
  KXF_PNG = 13,
  KXF_PPM = 14,
  KXF_PPMRAW = 15,
  KXF_RAS = 16,
  KXF_TARGA = 17,
  KXF_TIFF = 18,
  KXF_WBMP = 19,
  KXF_PSD = 20,
  KXF_CUT = 21,
  KXF_XBM = 22,
  KXF_XPM = 23,
  KXF_DDS = 24,
  KXF_GIF = 25,
  KXF_HDR = 26,
  KXF_FAXG3 = 27,
  KXF_SGI = 28,
  KXF_EXR = 29,
  KXF_J2K = 30,
  KXF_JP2 = 31,
  KXF_PFM = 32,
  KXF_PICT = 33,
  KXF_RAW = 34
};

typedef int32_t KESTRIX_TYPE;
enum {
  KXT_UNKNOWN = 0,
  KXT_BITMAP = 1,
  KXT_UINT16 = 2,
  KXT_INT16 = 3,
  KXT_UINT32 = 4,
  KXT_INT32 = 5,
  KXT_FLOAT = 6,
  KXT_DOUBLE = 7,
  KXT_COMPLEX = 8,
  KXT_RGB16 = 9,
  KXT_RGBA16 = 10,
  KXT_RGBF = 11,
  KXT_RGBAF = 12
};

typedef int32_t KESTRIX_COLOR_TYPE;
enum {
  KXC_MINISWHITE = 0,
  KXC_MINISBLACK = 1,
  KXC_RGB = 2,
  KXC_PALETTE = 3,
  KXC_RGBALPHA = 4,
  KXC_CMYK = 5
};

/* Pixel records of the high-range types (samples in red-first order). */
#pragma pack(push, 1)
typedef struct tagKXRGB16 { WORD red, green, blue; } KXRGB16;
typedef struct tagKXRGBA16 { WORD red, green, blue, alpha; } KXRGBA16;
typedef struct tagKXRGBF { float red, green, blue; } KXRGBF;
typedef struct tagKXRGBAF { float red, green, blue, alpha; } KXRGBAF;
typedef struct tagKXCOMPLEX { double r, i; } KXCOMPLEX;
#pragma pack(pop)

/* ---- ICC profile ------------------------------------------------------------- */

#define KXICC_COLOR_IS_CMYK 0x01

typedef struct KXICCPROFILE {
  WORD flags;
  DWORD size;
  void *data;
} KXICCPROFILE;

/* ---- Streams ------------------------------------------------------------------- */

typedef void *kx_handle;
typedef unsigned (*KX_ReadProc)(void *buffer, unsigned size, unsigned count, void *handle);
typedef unsigned (*KX_WriteProc)(void *buffer, unsigned size, unsigned count, void *handle);
typedef int (*KX_SeekProc)(void *handle, long offset, int origin);
typedef long (*KX_TellProc)(void *handle);

typedef struct KestrixIO {
  KX_ReadProc read;
  KX_WriteProc write;
  KX_SeekProc seek;
  KX_TellProc tell;
} KestrixIO;

/* ---- Codec record ------------------------------------------------------------ */

typedef const char *(*KX_FormatProc)(void);
typedef const char *(*KX_DescriptionProc)(void);
typedef const char *(*KX_ExtensionListProc)(void);
typedef const char *(*KX_RegExprProc)(void);
typedef void *(*KX_OpenProc)(KestrixIO *io, void *handle, BOOL read);
typedef void (*KX_CloseProc)(KestrixIO *io, void *handle, void *data);
typedef int (*KX_PageCountProc)(KestrixIO *io, void *handle, void *data);
typedef int (*KX_PageCapabilityProc)(KestrixIO *io, void *handle, void *data);
typedef KXBITMAP *(*KX_LoadProc)(KestrixIO *io, void *handle, int page, int flags, void *data);
typedef BOOL (*KX_SaveProc)(KestrixIO *io, KXBITMAP *dib, void *handle, int page, int flags,
                            void *data);
typedef BOOL (*KX_ValidateProc)(KestrixIO *io, void *handle);
typedef const char *(*KX_MimeProc)(void);
typedef BOOL (*KX_SupportsExportBPPProc)(int bpp);
typedef BOOL (*KX_SupportsExportTypeProc)(KESTRIX_TYPE type);
typedef BOOL (*KX_SupportsICCProfilesProc)(void);
typedef BOOL (*KX_SupportsNoPixelsProc)(void);

typedef struct Plugin {
  KX_FormatProc formatName;
  KX_DescriptionProc description;
  KX_ExtensionListProc extensionList;
  KX_RegExprProc regExpr;
  KX_OpenProc open;
  KX_CloseProc close;
  KX_PageCountProc pageCount;
  KX_PageCapabilityProc pageCapability;
  KX_LoadProc load;
  KX_SaveProc save;
  KX_ValidateProc validate;
  KX_MimeProc mimeType;
  KX_SupportsExportBPPProc supportsExportBPP;
  KX_SupportsExportTypeProc supportsExportType;
  KX_SupportsICCProfilesProc supportsICCProfiles;
  KX_SupportsNoPixelsProc supportsNoPixels;
} Plugin;

typedef void (*PluginInitProc)(Plugin *plugin, int format_id);

/* Load flag common to every codec that supports it: header, palette and
   metadata only. */
#define LOAD_NOPIXELS 0x8000

/* ---- Messages ------------------------------------------------------------------- */

typedef void (*KestrixMessageCallback)(KESTRIX_FORMAT fif, const char *message);
typedef void (*KestrixMessageCallbackStdCall)(KESTRIX_FORMAT fif, const char *message);

/* ---- Metadata ----------------------------------------------------------------- */

typedef int32_t KESTRIX_MDMODEL;
enum {
  KXMD_NODATA = -1,
  KXMD_COMMENTS = 0,
  KXMD_EXIF_MAIN = 1,
  KXMD_EXIF_EXIF = 2,
  KXMD_EXIF_GPS = 3,
  KXMD_EXIF_MAKERNOTE = 4,
  KXMD_EXIF_INTEROP = 5,
  KXMD_IPTC = 6,
  KXMD_XMP = 7,
  KXMD_GEOTIFF = 8,
  KXMD_ANIMATION = 9,
  KXMD_CUSTOM = 10,
  KXMD_EXIF_RAW = 11
};

typedef uint16_t KESTRIX_MDTYPE;
enum {
  KXDT_NOTYPE = 0,
  KXDT_BYTE = 1,
  KXDT_ASCII = 2,
  KXDT_SHORT = 3,
  KXDT_LONG = 4,
  KXDT_RATIONAL = 5,
  KXDT_SBYTE = 6,
  KXDT_UNDEFINED = 7,
  KXDT_SSHORT = 8,
  KXDT_SLONG = 9,
  KXDT_SRATIONAL = 10,
  KXDT_FLOAT = 11,
  KXDT_DOUBLE = 12,
  KXDT_IFD = 13,
  KXDT_PALETTE = 14,
  KXDT_LONG8 = 16,
  KXDT_SLONG8 = 17,
  KXDT_IFD8 = 18
};

/* ==== Start-up and shut-down ================================================== */

KESTRIX_API void Kestrix_Initialise(BOOL load_local_plugins_only);
KESTRIX_API void Kestrix_DeInitialise(void);

/* ==== Version, notice, byte order, messages ==================================== */

KESTRIX_API const char *Kestrix_GetVersion(void);
KESTRIX_API const char *Kestrix_GetCopyrightMessage(void);
KESTRIX_API BOOL Kestrix_IsLittleEndian(void);
KESTRIX_API void Kestrix_SetOutputMessage(KestrixMessageCallback omf);
KESTRIX_API void Kestrix_SetOutputMessageStdCall(KestrixMessageCallbackStdCall omf);
KESTRIX_API void Kestrix_OutputMessageProc(int fif, const char *fmt, ...);

/* ==== Bitmap allocation and information ======================================== */

KESTRIX_API KXBITMAP *Kestrix_AllocateHeaderT(BOOL header_only, KESTRIX_TYPE type, int width,
                                              int height, int bpp, unsigned red_mask,
                                              unsigned green_mask, unsigned blue_mask);
KESTRIX_API KXBITMAP *Kestrix_AllocateT(KESTRIX_TYPE type, int width, int height, int bpp,
                                        unsigned red_mask, unsigned green_mask,
                                        unsigned blue_mask);
KESTRIX_API KXBITMAP *Kestrix_Allocate(int width, int height, int bpp, unsigned red_mask,
                                       unsigned green_mask, unsigned blue_mask);
KESTRIX_API KXBITMAP *Kestrix_AllocateHeader(BOOL header_only, int width, int height, int bpp,
                                             unsigned red_mask, unsigned green_mask,
                                             unsigned blue_mask);
KESTRIX_API KXBITMAP *Kestrix_Clone(KXBITMAP *dib);
KESTRIX_API void Kestrix_Unload(KXBITMAP *dib);

KESTRIX_API BOOL Kestrix_HasPixels(KXBITMAP *dib);
KESTRIX_API KESTRIX_TYPE Kestrix_GetImageType(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetColorsUsed(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetBPP(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetWidth(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetHeight(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetLine(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetPitch(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetDIBSize(KXBITMAP *dib);
KESTRIX_API RGBQUAD *Kestrix_GetPalette(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetDotsPerMeterX(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetDotsPerMeterY(KXBITMAP *dib);
KESTRIX_API void Kestrix_SetDotsPerMeterX(KXBITMAP *dib, unsigned res);
KESTRIX_API void Kestrix_SetDotsPerMeterY(KXBITMAP *dib, unsigned res);
KESTRIX_API BITMAPINFOHEADER *Kestrix_GetInfoHeader(KXBITMAP *dib);
KESTRIX_API BITMAPINFO *Kestrix_GetInfo(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetRedMask(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetGreenMask(KXBITMAP *dib);
KESTRIX_API unsigned Kestrix_GetBlueMask(KXBITMAP *dib);

KESTRIX_API unsigned Kestrix_GetTransparencyCount(KXBITMAP *dib);
KESTRIX_API BYTE *Kestrix_GetTransparencyTable(KXBITMAP *dib);
KESTRIX_API void Kestrix_SetTransparent(KXBITMAP *dib, BOOL enabled);
KESTRIX_API void Kestrix_SetTransparencyTable(KXBITMAP *dib, BYTE *table, int count);
KESTRIX_API BOOL Kestrix_IsTransparent(KXBITMAP *dib);
KESTRIX_API void Kestrix_SetTransparentIndex(KXBITMAP *dib, int index);
KESTRIX_API int Kestrix_GetTransparentIndex(KXBITMAP *dib);

KESTRIX_API BOOL Kestrix_HasBackgroundColor(KXBITMAP *dib);
KESTRIX_API BOOL Kestrix_GetBackgroundColor(KXBITMAP *dib, RGBQUAD *bkcolor);
KESTRIX_API BOOL Kestrix_SetBackgroundColor(KXBITMAP *dib, RGBQUAD *bkcolor);

KESTRIX_API KXICCPROFILE *Kestrix_GetICCProfile(KXBITMAP *dib);
KESTRIX_API KXICCPROFILE *Kestrix_CreateICCProfile(KXBITMAP *dib, void *data, long size);
KESTRIX_API void Kestrix_DestroyICCProfile(KXBITMAP *dib);

KESTRIX_API KXBITMAP *Kestrix_GetThumbnail(KXBITMAP *dib);
KESTRIX_API BOOL Kestrix_SetThumbnail(KXBITMAP *dib, KXBITMAP *thumbnail);

/* ==== Pixel access and colour classification ==================================== */

KESTRIX_API BYTE *Kestrix_GetBits(KXBITMAP *dib);
KESTRIX_API BYTE *Kestrix_GetScanLine(KXBITMAP *dib, int scanline);
KESTRIX_API BOOL Kestrix_GetPixelIndex(KXBITMAP *dib, unsigned x, unsigned y, BYTE *value);
KESTRIX_API BOOL Kestrix_GetPixelColor(KXBITMAP *dib, unsigned x, unsigned y, RGBQUAD *value);
KESTRIX_API BOOL Kestrix_SetPixelIndex(KXBITMAP *dib, unsigned x, unsigned y, BYTE *value);
KESTRIX_API BOOL Kestrix_SetPixelColor(KXBITMAP *dib, unsigned x, unsigned y, RGBQUAD *value);
KESTRIX_API KESTRIX_COLOR_TYPE Kestrix_GetColorType(KXBITMAP *dib);

/* ==== Memory streams =============================================================== */

KESTRIX_API KXMEMORY *Kestrix_OpenMemory(BYTE *data, DWORD size_in_bytes);
KESTRIX_API void Kestrix_CloseMemory(KXMEMORY *stream);
KESTRIX_API BOOL Kestrix_AcquireMemory(KXMEMORY *stream, BYTE **data, DWORD *size_in_bytes);
KESTRIX_API unsigned Kestrix_ReadMemory(void *buffer, unsigned size, unsigned count,
                                        KXMEMORY *stream);
KESTRIX_API unsigned Kestrix_WriteMemory(const void *buffer, unsigned size, unsigned count,
                                         KXMEMORY *stream);
KESTRIX_API BOOL Kestrix_SeekMemory(KXMEMORY *stream, long offset, int origin);
KESTRIX_API long Kestrix_TellMemory(KXMEMORY *stream);
KESTRIX_API KXBITMAP *Kestrix_LoadFromMemory(KESTRIX_FORMAT fif, KXMEMORY *stream, int flags);
KESTRIX_API BOOL Kestrix_SaveToMemory(KESTRIX_FORMAT fif, KXBITMAP *dib, KXMEMORY *stream,
                                      int flags);
KESTRIX_API KESTRIX_FORMAT Kestrix_GetFileTypeFromMemory(KXMEMORY *stream, int size);

/* ==== Codec registry, identification, load and save ================================ */

KESTRIX_API KESTRIX_FORMAT Kestrix_RegisterLocalPlugin(PluginInitProc proc_address,
                                                       const char *format,
                                                       const char *description,
                                                       const char *extension,
                                                       const char *regexpr);
KESTRIX_API int Kestrix_GetKXFCount(void);
KESTRIX_API int Kestrix_SetPluginEnabled(KESTRIX_FORMAT fif, BOOL enable);
KESTRIX_API int Kestrix_IsPluginEnabled(KESTRIX_FORMAT fif);
KESTRIX_API KESTRIX_FORMAT Kestrix_GetKXFFromFormat(const char *format);
KESTRIX_API KESTRIX_FORMAT Kestrix_GetKXFFromMime(const char *mime);
KESTRIX_API const char *Kestrix_GetFormatFromKXF(KESTRIX_FORMAT fif);
KESTRIX_API const char *Kestrix_GetKXFExtensionList(KESTRIX_FORMAT fif);
KESTRIX_API const char *Kestrix_GetKXFDescription(KESTRIX_FORMAT fif);
KESTRIX_API const char *Kestrix_GetKXFRegExpr(KESTRIX_FORMAT fif);
KESTRIX_API const char *Kestrix_GetKXFMimeType(KESTRIX_FORMAT fif);
KESTRIX_API KESTRIX_FORMAT Kestrix_GetKXFFromFilename(const char *filename);
KESTRIX_API KESTRIX_FORMAT Kestrix_GetKXFFromFilenameU(const wchar_t *filename);
KESTRIX_API BOOL Kestrix_KXFSupportsReading(KESTRIX_FORMAT fif);
KESTRIX_API BOOL Kestrix_KXFSupportsWriting(KESTRIX_FORMAT fif);
KESTRIX_API BOOL Kestrix_KXFSupportsExportBPP(KESTRIX_FORMAT fif, int bpp);
KESTRIX_API BOOL Kestrix_KXFSupportsExportType(KESTRIX_FORMAT fif, KESTRIX_TYPE type);
KESTRIX_API BOOL Kestrix_KXFSupportsICCProfiles(KESTRIX_FORMAT fif);
KESTRIX_API BOOL Kestrix_KXFSupportsNoPixels(KESTRIX_FORMAT fif);
/* TRUE when the codec fills its open and pageCount slots: a file may hold several pages. */
KESTRIX_API BOOL Kestrix_KXFSupportsMultiPage(KESTRIX_FORMAT fif);

KESTRIX_API KESTRIX_FORMAT Kestrix_GetFileType(const char *filename, int size);
KESTRIX_API KESTRIX_FORMAT Kestrix_GetFileTypeU(const wchar_t *filename, int size);
KESTRIX_API KESTRIX_FORMAT Kestrix_GetFileTypeFromHandle(KestrixIO *io, void *handle, int size);

KESTRIX_API KXBITMAP *Kestrix_Load(KESTRIX_FORMAT fif, const char *filename, int flags);
KESTRIX_API KXBITMAP *Kestrix_LoadU(KESTRIX_FORMAT fif, const wchar_t *filename, int flags);
KESTRIX_API KXBITMAP *Kestrix_LoadFromHandle(KESTRIX_FORMAT fif, KestrixIO *io, void *handle,
                                             int flags);
KESTRIX_API BOOL Kestrix_Save(KESTRIX_FORMAT fif, KXBITMAP *dib, const char *filename, int flags);
KESTRIX_API BOOL Kestrix_SaveU(KESTRIX_FORMAT fif, KXBITMAP *dib, const wchar_t *filename,
                               int flags);
KESTRIX_API BOOL Kestrix_SaveToHandle(KESTRIX_FORMAT fif, KXBITMAP *dib, KestrixIO *io,
                                      void *handle, int flags);

/* ==== Tags and metadata ============================================================== */

KESTRIX_API KXTAG *Kestrix_CreateTag(void);
KESTRIX_API void Kestrix_DeleteTag(KXTAG *tag);
KESTRIX_API KXTAG *Kestrix_CloneTag(KXTAG *tag);

KESTRIX_API const char *Kestrix_GetTagKey(KXTAG *tag);
KESTRIX_API const char *Kestrix_GetTagDescription(KXTAG *tag);
KESTRIX_API WORD Kestrix_GetTagID(KXTAG *tag);
KESTRIX_API KESTRIX_MDTYPE Kestrix_GetTagType(KXTAG *tag);
KESTRIX_API DWORD Kestrix_GetTagCount(KXTAG *tag);
KESTRIX_API DWORD Kestrix_GetTagLength(KXTAG *tag);
KESTRIX_API const void *Kestrix_GetTagValue(KXTAG *tag);

KESTRIX_API BOOL Kestrix_SetTagKey(KXTAG *tag, const char *key);
KESTRIX_API BOOL Kestrix_SetTagDescription(KXTAG *tag, const char *description);
KESTRIX_API BOOL Kestrix_SetTagID(KXTAG *tag, WORD id);
KESTRIX_API BOOL Kestrix_SetTagType(KXTAG *tag, KESTRIX_MDTYPE type);
KESTRIX_API BOOL Kestrix_SetTagCount(KXTAG *tag, DWORD count);
KESTRIX_API BOOL Kestrix_SetTagLength(KXTAG *tag, DWORD length);
KESTRIX_API BOOL Kestrix_SetTagValue(KXTAG *tag, const void *value);

KESTRIX_API KXMETADATAFIND *Kestrix_FindFirstMetadata(KESTRIX_MDMODEL model, KXBITMAP *dib,
                                                      KXTAG **tag);
KESTRIX_API BOOL Kestrix_FindNextMetadata(KXMETADATAFIND *mdhandle, KXTAG **tag);
KESTRIX_API void Kestrix_FindCloseMetadata(KXMETADATAFIND *mdhandle);
KESTRIX_API BOOL Kestrix_SetMetadata(KESTRIX_MDMODEL model, KXBITMAP *dib, const char *key,
                                     KXTAG *tag);
KESTRIX_API BOOL Kestrix_GetMetadata(KESTRIX_MDMODEL model, KXBITMAP *dib, const char *key,
                                     KXTAG **tag);
KESTRIX_API unsigned Kestrix_GetMetadataCount(KESTRIX_MDMODEL model, KXBITMAP *dib);
KESTRIX_API BOOL Kestrix_CloneMetadata(KXBITMAP *dst, KXBITMAP *src);

/* ==== BMP load and save flags ==== */

#define BMP_DEFAULT 0
#define BMP_SAVE_RLE8 1 /* 8-bit bitmaps only; other depths are saved uncompressed */

/* ==== PNG load and save flags ==== */
#define PNG_LOAD_IGNORE_GAMMA 0x1     /* no gamma correction even with a gAMA chunk */
#define PNG_SAVE_ZLIB_LEVEL_MASK 0x0F /* 1 to 9: zlib level; other values: default */
#define PNG_SAVE_NO_COMPRESSION 0x100 /* zlib level 0 when the level bits are 0 */
#define PNG_SAVE_INTERLACED 0x200     /* Adam7 interlacing */

/* ==== JPEG load and save flags ==== */
#define JPEG_LOAD_ACCURATE_DCT 0x2
#define JPEG_LOAD_KEEP_CMYK 0x4
#define JPEG_LOAD_EXIF_ROTATE 0x8
/* Bits 16 to 31: wanted size in pixels; the decoder scales by 1/2, 1/4 or 1/8. */
#define JPEG_LOAD_SIZE_HINT(size) ((int)((unsigned)(size) << 16))
#define JPEG_SAVE_QUALITY_MASK 0x7F
#define JPEG_SAVE_QUALITY_100 0x80
#define JPEG_SAVE_QUALITY_75 0x100
#define JPEG_SAVE_QUALITY_50 0x200
#define JPEG_SAVE_QUALITY_25 0x400
#define JPEG_SAVE_QUALITY_10 0x800
#define JPEG_SAVE_CHROMA_411 0x1000
#define JPEG_SAVE_PROGRESSIVE 0x2000
#define JPEG_SAVE_CHROMA_420 0x4000
#define JPEG_SAVE_CHROMA_422 0x8000
#define JPEG_SAVE_CHROMA_444 0x10000
#define JPEG_SAVE_OPTIMIZE_HUFFMAN 0x20000
#define JPEG_SAVE_BARE 0x40000

/* ==== Simple raster format flags (TARGA, PNM, PCD) ==== */
#define TARGA_DEFAULT 0
#define TARGA_LOAD_AS_24BIT 1   /* 15/16-bit and 32-bit images load as 24-bit */
#define TARGA_SAVE_COMPRESSED 2 /* run-length encoded pixel data */
#define PNM_DEFAULT 0
#define PNM_SAVE_AS_TEXT 1 /* any non-zero flags: P1, P2 or P3 */
#define PCD_DEFAULT 0
#define PCD_LOAD_BASE_DIV16 2 /* 192 x 128 */
#define PCD_LOAD_BASE_DIV4 3  /* 384 x 256 */

/* ==== Bit-depth conversions ==== */

/* Each returns a new bitmap owned by the caller (metadata and resolution
   copied), or null for a null or header-only source or a refused type. */
KESTRIX_API KXBITMAP *Kestrix_ConvertTo4Bits(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertTo8Bits(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertToGreyscale(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertTo16Bits555(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertTo16Bits565(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertTo24Bits(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertTo32Bits(KXBITMAP *dib);

/* Line converters: width_in_pixels pixels from source to target. The palette
   of the 1/4/8-bit sources must hold every index the row uses. */
KESTRIX_API void Kestrix_ConvertLine1To4(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine8To4(BYTE *target, BYTE *source, int width_in_pixels,
                                         RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine16To4_555(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine16To4_565(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine24To4(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine32To4(BYTE *target, BYTE *source, int width_in_pixels);

KESTRIX_API void Kestrix_ConvertLine1To8(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine4To8(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine16To8_555(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine16To8_565(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine24To8(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine32To8(BYTE *target, BYTE *source, int width_in_pixels);

KESTRIX_API void Kestrix_ConvertLine1To16_555(BYTE *target, BYTE *source, int width_in_pixels,
                                              RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine4To16_555(BYTE *target, BYTE *source, int width_in_pixels,
                                              RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine8To16_555(BYTE *target, BYTE *source, int width_in_pixels,
                                              RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine16_565_To16_555(BYTE *target, BYTE *source,
                                                    int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine24To16_555(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine32To16_555(BYTE *target, BYTE *source, int width_in_pixels);

KESTRIX_API void Kestrix_ConvertLine1To16_565(BYTE *target, BYTE *source, int width_in_pixels,
                                              RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine4To16_565(BYTE *target, BYTE *source, int width_in_pixels,
                                              RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine8To16_565(BYTE *target, BYTE *source, int width_in_pixels,
                                              RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine16_555_To16_565(BYTE *target, BYTE *source,
                                                    int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine24To16_565(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine32To16_565(BYTE *target, BYTE *source, int width_in_pixels);

KESTRIX_API void Kestrix_ConvertLine1To24(BYTE *target, BYTE *source, int width_in_pixels,
                                          RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine4To24(BYTE *target, BYTE *source, int width_in_pixels,
                                          RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine8To24(BYTE *target, BYTE *source, int width_in_pixels,
                                          RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine16To24_555(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine16To24_565(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine32To24(BYTE *target, BYTE *source, int width_in_pixels);

KESTRIX_API void Kestrix_ConvertLine1To32(BYTE *target, BYTE *source, int width_in_pixels,
                                          RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine4To32(BYTE *target, BYTE *source, int width_in_pixels,
                                          RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine8To32(BYTE *target, BYTE *source, int width_in_pixels,
                                          RGBQUAD *palette);
KESTRIX_API void Kestrix_ConvertLine16To32_555(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine16To32_565(BYTE *target, BYTE *source, int width_in_pixels);
KESTRIX_API void Kestrix_ConvertLine24To32(BYTE *target, BYTE *source, int width_in_pixels);

/* ==== Pixel type conversions ==== */

/* Conversions between pixel types; each returns a new bitmap (carrying the
   source's metadata) or null. Impossible conversions in ConvertToType and
   ConvertToStandardType are reported through the message channel. */
KESTRIX_API KXBITMAP *Kestrix_ConvertToType(KXBITMAP *dib, KESTRIX_TYPE dst_type,
                                            BOOL scale_linear);
/* 8-bit greyscale: values rounded and clamped, or stretched over their range
   when scale_linear is set. */
KESTRIX_API KXBITMAP *Kestrix_ConvertToStandardType(KXBITMAP *dib, BOOL scale_linear);
KESTRIX_API KXBITMAP *Kestrix_ConvertToFloat(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertToUINT16(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertToRGB16(KXBITMAP *dib);
KESTRIX_API KXBITMAP *Kestrix_ConvertToRGBF(KXBITMAP *dib);

/* Raw pixel buffers: rows of pitch bytes, bottom-up unless topdown is set.
   ConvertToRawBits answers FALSE and writes nothing when the buffer, pitch
   or depth pair cannot be served. */
KESTRIX_API BOOL Kestrix_ConvertToRawBits(BYTE *bits, KXBITMAP *dib, int pitch, unsigned bpp,
                                          unsigned red_mask, unsigned green_mask,
                                          unsigned blue_mask, BOOL topdown);
KESTRIX_API KXBITMAP *Kestrix_ConvertFromRawBits(BYTE *bits, int width, int height, int pitch,
                                                 unsigned bpp, unsigned red_mask,
                                                 unsigned green_mask, unsigned blue_mask,
                                                 BOOL topdown);

/* ==== Rotation and flipping ==== */

/* Angles in degrees, positive turns the displayed picture counter-clockwise.
   bkcolor points to one pixel in the bitmap's own layout, or is null (zero). */
KESTRIX_API KXBITMAP *Kestrix_Rotate(KXBITMAP *dib, double angle, const void *bkcolor);
KESTRIX_API KXBITMAP *Kestrix_RotateClassic(KXBITMAP *dib, double angle);
KESTRIX_API KXBITMAP *Kestrix_RotateEx(KXBITMAP *dib, double angle, double x_shift,
                                       double y_shift, double x_origin, double y_origin,
                                       BOOL use_mask);
KESTRIX_API BOOL Kestrix_FlipHorizontal(KXBITMAP *dib);
KESTRIX_API BOOL Kestrix_FlipVertical(KXBITMAP *dib);

/* ==== Copy, paste and compositing ==== */

/* Rectangles are half-open, in picture coordinates (row 0 at the top). */
KESTRIX_API KXBITMAP *Kestrix_Copy(KXBITMAP *dib, int left, int top, int right, int bottom);
KESTRIX_API BOOL Kestrix_Paste(KXBITMAP *dst, KXBITMAP *src, int left, int top, int alpha);
KESTRIX_API KXBITMAP *Kestrix_Composite(KXBITMAP *fg, BOOL use_file_bkg, RGBQUAD *app_bkcolor,
                                        KXBITMAP *bg);
KESTRIX_API BOOL Kestrix_PreMultiplyWithAlpha(KXBITMAP *dib);

/* ==== Channels ==== */

typedef int32_t KESTRIX_COLOR_CHANNEL;
enum {
  KXCC_RGB = 0,
  KXCC_RED = 1,
  KXCC_GREEN = 2,
  KXCC_BLUE = 3,
  KXCC_ALPHA = 4,
  KXCC_BLACK = 5,
  KXCC_REAL = 6,
  KXCC_IMAG = 7,
  KXCC_MAG = 8,
  KXCC_PHASE = 9
};

KESTRIX_API KXBITMAP *Kestrix_GetChannel(KXBITMAP *dib, KESTRIX_COLOR_CHANNEL channel);
KESTRIX_API BOOL Kestrix_SetChannel(KXBITMAP *dst, KXBITMAP *src, KESTRIX_COLOR_CHANNEL channel);
KESTRIX_API KXBITMAP *Kestrix_GetComplexChannel(KXBITMAP *dib, KESTRIX_COLOR_CHANNEL channel);
KESTRIX_API BOOL Kestrix_SetComplexChannel(KXBITMAP *dst, KXBITMAP *src,
                                           KESTRIX_COLOR_CHANNEL channel);

/* ==== Tag text ==== */

/* A tag's value as text: interpreted for the Exif and GPS models, by value type for the
   others. The text stays valid until the next call on the same thread; make is ignored. */
KESTRIX_API const char *Kestrix_TagToString(KESTRIX_MDMODEL model, KXTAG *tag,
                                            const char *make);

/* ==== Exif, IPTC and XMP ==== */

/* ==== Lossless JPEG transforms ==== */
typedef int32_t KESTRIX_JPEG_OPERATION;
enum {
  KXJT_NONE = 0,
  KXJT_FLIP_HORIZONTAL = 1,
  KXJT_FLIP_VERTICAL = 2,
  KXJT_TRANSPOSE = 3,
  KXJT_TRANSVERSE = 4,
  KXJT_ROTATE_90 = 5,
  KXJT_ROTATE_180 = 6,
  KXJT_ROTATE_270 = 7
};
KESTRIX_API BOOL Kestrix_JPEGTransform(const char *src_file, const char *dst_file,
                                       KESTRIX_JPEG_OPERATION operation, BOOL perfect);
KESTRIX_API BOOL Kestrix_JPEGTransformU(const wchar_t *src_file, const wchar_t *dst_file,
                                        KESTRIX_JPEG_OPERATION operation, BOOL perfect);
KESTRIX_API BOOL Kestrix_JPEGCrop(const char *src_file, const char *dst_file, int left, int top,
                                  int right, int bottom);
KESTRIX_API BOOL Kestrix_JPEGCropU(const wchar_t *src_file, const wchar_t *dst_file, int left,
                                   int top, int right, int bottom);

/* ==== Tone mapping ==== */
typedef int32_t KESTRIX_TMO;
enum { KXTMO_DRAGO03 = 0, KXTMO_REINHARD05 = 1, KXTMO_FATTAL02 = 2 };
KESTRIX_API KXBITMAP *Kestrix_ToneMapping(KXBITMAP *dib, KESTRIX_TMO tmo, double first_param,
                                          double second_param);
KESTRIX_API KXBITMAP *Kestrix_TmoDrago03(KXBITMAP *dib, double gamma, double exposure);
KESTRIX_API KXBITMAP *Kestrix_TmoReinhard05(KXBITMAP *dib, double intensity, double contrast);
KESTRIX_API KXBITMAP *Kestrix_TmoReinhard05Ex(KXBITMAP *dib, double intensity, double contrast,
                                              double adaptation, double color_correction);
KESTRIX_API KXBITMAP *Kestrix_TmoFattal02(KXBITMAP *dib, double color_saturation,
                                          double attenuation);
/* Solves lap(u) = laplacian (a FLOAT image) on a zero-bordered grid; the
   result is normalised to 0..1. */
KESTRIX_API KXBITMAP *Kestrix_MultigridPoissonSolver(KXBITMAP *laplacian, int ncycle);

/* ==== Colour adjustment ==== */
KESTRIX_API BOOL Kestrix_AdjustCurve(KXBITMAP *dib, BYTE *lut, KESTRIX_COLOR_CHANNEL channel);
KESTRIX_API BOOL Kestrix_AdjustGamma(KXBITMAP *dib, double gamma);
KESTRIX_API BOOL Kestrix_AdjustBrightness(KXBITMAP *dib, double percentage);
KESTRIX_API BOOL Kestrix_AdjustContrast(KXBITMAP *dib, double percentage);
KESTRIX_API BOOL Kestrix_AdjustColors(KXBITMAP *dib, double brightness, double contrast,
                                      double gamma, BOOL invert);
KESTRIX_API int Kestrix_GetAdjustColorsLookupTable(BYTE *lut, double brightness, double contrast,
                                                   double gamma, BOOL invert);
KESTRIX_API BOOL Kestrix_Invert(KXBITMAP *dib);
KESTRIX_API BOOL Kestrix_GetHistogram(KXBITMAP *dib, DWORD *histogram,
                                      KESTRIX_COLOR_CHANNEL channel);
KESTRIX_API unsigned Kestrix_ApplyColorMapping(KXBITMAP *dib, RGBQUAD *src_colors,
                                               RGBQUAD *dst_colors, unsigned count,
                                               BOOL ignore_alpha, BOOL swap);
KESTRIX_API unsigned Kestrix_SwapColors(KXBITMAP *dib, RGBQUAD *color_a, RGBQUAD *color_b,
                                        BOOL ignore_alpha);
KESTRIX_API unsigned Kestrix_ApplyPaletteIndexMapping(KXBITMAP *dib, BYTE *src_indices,
                                                      BYTE *dst_indices, unsigned count,
                                                      BOOL swap);
KESTRIX_API unsigned Kestrix_SwapPaletteIndices(KXBITMAP *dib, BYTE *index_a, BYTE *index_b);

/* ==== Background fill and canvas ==== */
#define KXFILL_RGBA 1                /* the fourth byte is alpha, blended over the first pixel */
#define KXFILL_EXACT_PALETTE_MATCH 2 /* palettes: an equal entry, else the fourth byte as index */
#define KXFILL_ALPHA_IS_INDEX 4      /* 8 bits or fewer: the fourth byte is the index */
KESTRIX_API BOOL Kestrix_FillBackground(KXBITMAP *dib, const void *color, int options);
KESTRIX_API KXBITMAP *Kestrix_AllocateEx(int width, int height, int bpp, const RGBQUAD *color,
                                         int options, const RGBQUAD *palette, unsigned red_mask,
                                         unsigned green_mask, unsigned blue_mask);
KESTRIX_API KXBITMAP *Kestrix_AllocateExT(KESTRIX_TYPE type, int width, int height, int bpp,
                                          const void *color, int options, const RGBQUAD *palette,
                                          unsigned red_mask, unsigned green_mask,
                                          unsigned blue_mask);
/* Positive borders add, negative ones remove; the result must keep a picture. */
KESTRIX_API KXBITMAP *Kestrix_EnlargeCanvas(KXBITMAP *dib, int left, int top, int right,
                                            int bottom, const void *color, int options);
/* ==== Quantizers, dithering, rescaling, thumbnails ==== */

typedef int32_t KESTRIX_QUANTIZE;
enum {
  KXQ_WUQUANT = 0, /* variance-minimising box splitter on a 32x32x32 histogram */
  KXQ_NNQUANT = 1  /* self-organising network trained on every pixel */
};

typedef int32_t KESTRIX_DITHER;
enum {
  KXD_FS = 0,
  KXD_BAYER4x4 = 1,
  KXD_BAYER8x8 = 2,
  KXD_CLUSTER6x6 = 3,
  KXD_CLUSTER8x8 = 4,
  KXD_CLUSTER16x16 = 5,
  KXD_BAYER16x16 = 6
};

typedef int32_t KESTRIX_FILTER;
enum {
  KXFILTER_BOX = 0,
  KXFILTER_BICUBIC = 1, /* Mitchell-Netravali, B = C = 1/3 */
  KXFILTER_BILINEAR = 2,
  KXFILTER_BSPLINE = 3,
  KXFILTER_CATMULLROM = 4,
  KXFILTER_LANCZOS3 = 5
};

/* 24-bit sources only; an 8-bit result with at most palette_size (2..256)
   colours. reserve_palette holds reserve_size colours the palette must offer;
   a null reserve_palette reserves nothing. */
KESTRIX_API KXBITMAP *Kestrix_ColorQuantize(KXBITMAP *dib, KESTRIX_QUANTIZE quantize);
KESTRIX_API KXBITMAP *Kestrix_ColorQuantizeEx(KXBITMAP *dib, KESTRIX_QUANTIZE quantize,
                                              int palette_size, int reserve_size,
                                              RGBQUAD *reserve_palette);

/* 1-bit black (index 0) and white results from a grey reduction of the source. */
KESTRIX_API KXBITMAP *Kestrix_Threshold(KXBITMAP *dib, BYTE T);
KESTRIX_API KXBITMAP *Kestrix_Dither(KXBITMAP *dib, KESTRIX_DITHER algorithm);

/* Palettised and 4-bit sources come back quantized (or 32-bit when
   transparent), 16-bit ones as 24-bit, 1-bit ones as 8-bit grey. INT16, UINT32,
   INT32, DOUBLE and COMPLEX bitmaps are refused with a message. */
KESTRIX_API KXBITMAP *Kestrix_Rescale(KXBITMAP *dib, int dst_width, int dst_height,
                                      KESTRIX_FILTER filter);
/* Fits the source into max_pixel_size squared, never enlarging; with convert,
   high-range results become a standard bitmap. */
KESTRIX_API KXBITMAP *Kestrix_MakeThumbnail(KXBITMAP *dib, int max_pixel_size, BOOL convert);

/* ==== Multi-page documents ==== */

/* A multi-page file as an editable list of pages. Edits live in a page cache
   until the document is closed (file documents are then rewritten through a
   temporary file that replaces the source only when complete) or saved. */
KESTRIX_API KXMULTIBITMAP *Kestrix_OpenMultiBitmap(KESTRIX_FORMAT fif, const char *filename,
                                                   BOOL create_new, BOOL read_only,
                                                   BOOL keep_cache_in_memory, int flags);
KESTRIX_API KXMULTIBITMAP *Kestrix_OpenMultiBitmapFromHandle(KESTRIX_FORMAT fif, KestrixIO *io,
                                                             void *handle, int flags);
KESTRIX_API KXMULTIBITMAP *Kestrix_LoadMultiBitmapFromMemory(KESTRIX_FORMAT fif,
                                                             KXMEMORY *stream, int flags);
KESTRIX_API BOOL Kestrix_SaveMultiBitmapToHandle(KESTRIX_FORMAT fif, KXMULTIBITMAP *bitmap,
                                                 KestrixIO *io, void *handle, int flags);
KESTRIX_API BOOL Kestrix_SaveMultiBitmapToMemory(KESTRIX_FORMAT fif, KXMULTIBITMAP *bitmap,
                                                 KXMEMORY *stream, int flags);
KESTRIX_API BOOL Kestrix_CloseMultiBitmap(KXMULTIBITMAP *bitmap, int flags);
KESTRIX_API int Kestrix_GetPageCount(KXMULTIBITMAP *bitmap);
KESTRIX_API void Kestrix_AppendPage(KXMULTIBITMAP *bitmap, KXBITMAP *data);
KESTRIX_API void Kestrix_InsertPage(KXMULTIBITMAP *bitmap, int page, KXBITMAP *data);
KESTRIX_API void Kestrix_DeletePage(KXMULTIBITMAP *bitmap, int page);
KESTRIX_API BOOL Kestrix_MovePage(KXMULTIBITMAP *bitmap, int page, int before);
/* The page's bitmap, owned by the document until unlocked. */
KESTRIX_API KXBITMAP *Kestrix_LockPage(KXMULTIBITMAP *bitmap, int page);
KESTRIX_API void Kestrix_UnlockPage(KXMULTIBITMAP *bitmap, KXBITMAP *data, BOOL changed);
KESTRIX_API BOOL Kestrix_GetLockedPageNumbers(KXMULTIBITMAP *bitmap, int *pages, int *count);

/* ==== GIF load flags ==== */
#define GIF_DEFAULT 0
#define GIF_LOAD_AS_8BIT 1  /* always 8 bits with a 256-entry palette */
#define GIF_LOAD_COMPOSITE 2 /* the animation composed up to the page, 32 bits, logical screen */

/* ==== ICO load flags ==== */
#define ICO_DEFAULT 0
#define ICO_LOAD_MASK_AS_ALPHA 1 /* 32 bits, alpha from the AND mask */

/* ==== TIFF load and save flags ==== */
#define TIFF_DEFAULT 0
#define TIFF_LOAD_KEEP_CMYK 0x1    /* separated pixels stay CMYK, flagged KXICC_COLOR_IS_CMYK */
#define TIFF_SAVE_CMYK 0x1         /* 32-bit and KXT_RGBA16 bitmaps as separated CMYK */
#define TIFF_SAVE_PACKBITS 0x100
#define TIFF_SAVE_DEFLATE 0x200
#define TIFF_SAVE_ADOBE_DEFLATE 0x400
#define TIFF_SAVE_NONE 0x800
#define TIFF_SAVE_CCITT_G3 0x1000  /* 1-bit data only */
#define TIFF_SAVE_CCITT_G4 0x2000  /* 1-bit data only */
#define TIFF_SAVE_LZW 0x4000
#define TIFF_SAVE_JPEG 0x8000      /* 8-bit grey and 24-bit data; else LZW */
#define TIFF_SAVE_LOGLUV 0x10000   /* KXT_RGBF as SGI LogLuv */

/* ==== PSD load flags ==== */
#define PSD_DEFAULT 0
#define PSD_KEEP_CMYK 1 /* CMYK and multichannel keep their inks, flagged CMYK */
#define PSD_KEEP_LAB 2  /* Lab keeps L, a, b */

/* ==== Decode limits ==== */
/* Process-wide caps every decoder checks before it allocates for a file.
   0 means no limit. LOAD_NOPIXELS loads are not limited. */
typedef int32_t KESTRIX_LIMIT;
enum {
  KXLIMIT_PIXELS = 0, /* width x height of any image a decoder allocates; default 2^28 */
  KXLIMIT_MEMORY = 1  /* largest single buffer allocated on a file's word; default 2^32 bytes */
};
KESTRIX_API BOOL Kestrix_SetDecodeLimit(KESTRIX_LIMIT limit, unsigned long long value);
KESTRIX_API unsigned long long Kestrix_GetDecodeLimit(KESTRIX_LIMIT limit);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_H */
