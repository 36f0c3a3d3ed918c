// Init functions of the built-in codecs, one per codec file. PNM serves six
// registrations through one init.
#pragma once

#include "Kestrix.h"

// Declares the setup entry points behind one shared signature: the caller passes a Plugin table,
// which the init fills in place with function pointers. The return type is void, so an init cannot
// report failure through a result.
void PluginBMP_Init(Plugin *plugin, int format_id);
void PluginICO_Init(Plugin *plugin, int format_id);
void PluginJPEG_Init(Plugin *plugin, int format_id);
// Sets the identity and export-query slots and ignores format_id. Load and save are not written,
// so they read as empty only if the caller cleared the table first.
void PluginJNG_Init(Plugin *plugin, int format_id);
void PluginKOALA_Init(Plugin *plugin, int format_id);
void PluginIFF_Init(Plugin *plugin, int format_id);
void PluginMNG_Init(Plugin *plugin, int format_id);
void PluginPNM_Init(Plugin *plugin, int format_id);
void PluginPCD_Init(Plugin *plugin, int format_id);
void PluginPCX_Init(Plugin *plugin, int format_id);
void PluginPNG_Init(Plugin *plugin, int format_id);
void PluginRAS_Init(Plugin *plugin, int format_id);
void PluginTARGA_Init(Plugin *plugin, int format_id);
void PluginTIFF_Init(Plugin *plugin, int format_id);
void PluginWBMP_Init(Plugin *plugin, int format_id);
void PluginPSD_Init(Plugin *plugin, int format_id);
void PluginCUT_Init(Plugin *plugin, int format_id);
void PluginXBM_Init(Plugin *plugin, int format_id);
void PluginXPM_Init(Plugin *plugin, int format_id);
void PluginDDS_Init(Plugin *plugin, int format_id);
void PluginGIF_Init(Plugin *plugin, int format_id);
void PluginHDR_Init(Plugin *plugin, int format_id);
void PluginG3_Init(Plugin *plugin, int format_id);
void PluginSGI_Init(Plugin *plugin, int format_id);
void PluginEXR_Init(Plugin *plugin, int format_id);
void PluginJ2K_Init(Plugin *plugin, int format_id);
void PluginJP2_Init(Plugin *plugin, int format_id);
void PluginPFM_Init(Plugin *plugin, int format_id);
// Stores null in the regExpr slot itself, so test the slot before calling through it.
void PluginPICT_Init(Plugin *plugin, int format_id);
// Fills the regExpr slot with a function that returns null, so test the result too.
void PluginRAW_Init(Plugin *plugin, int format_id);
