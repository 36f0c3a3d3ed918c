// Registration of the built-in codecs.
#pragma once

struct PluginRegistry;

// Registers the 35 built-in codecs in identifier order.
void registerBuiltinCodecs(PluginRegistry &registry);
